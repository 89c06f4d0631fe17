// The soak: a million host actions from a seeded random stream through the
// same decoder as the command-stream fuzzer, with every invariant checked
// after each action, then the books balanced and the resident memory
// compared with what it was after the first hundred thousand actions.
#include <gtest/gtest.h>

#include <cstdlib>

#include "stream_host.h"

#if defined(__SANITIZE_ADDRESS__)
#define SOAK_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SOAK_UNDER_ASAN 1
#endif
#endif

namespace {

long Actions() {
    if (const char* n = std::getenv("VORTAN_SOAK_ACTIONS")) return std::atol(n);
    return 1000000;
}

TEST(Soak, AMillionHostActions) {
    const long total = Actions();
    streamhost::Begin();
    streamhost::Source source(20261216u);
    std::size_t residentAfterWarmUp = 0;
    for (long i = 0; i < total; ++i) {
        ASSERT_TRUE(streamhost::Step(source));
        if (i + 1 == total / 10) residentAfterWarmUp = streamhost::ResidentBytes();
    }
    streamhost::Finish();
    const streamhost::Totals& t = streamhost::Counts();
    EXPECT_EQ(t.submitted, t.completed + t.takenBack);
    EXPECT_GT(t.submitted, total / 20);
    EXPECT_GT(t.completed, 0);
    EXPECT_GT(t.takenBack, 0);
    EXPECT_GT(t.givenUp, 0);
    EXPECT_GT(t.monitorCalls, 0);
    EXPECT_GT(t.statisticsChecks, 0);
    std::size_t residentAtEnd = streamhost::ResidentBytes();
    std::printf("soak: %ld actions, %ld requests kept by the module: %ld completed, %ld taken "
                "back (%ld given up); %ld completed at once; %ld monitor calls; %ld messages; "
                "resident %zu KiB after %ld actions, %zu KiB at the end\n",
                t.actions, t.submitted, t.completed, t.takenBack, t.givenUp, t.atOnce,
                t.monitorCalls, t.messages, residentAfterWarmUp / 1024, total / 10,
                residentAtEnd / 1024);
#if !defined(SOAK_UNDER_ASAN)
    // AddressSanitizer's quarantine holds freed memory for a while, so the
    // comparison is made only without it. A page or two of slack covers
    // the allocator's bookkeeping.
    EXPECT_LE(residentAtEnd, residentAfterWarmUp + 64 * 1024);
#endif
}

// Hosts that start up in different orders (some open the channel before the
// card is configured) and run a while each, every one with its own seed.
TEST(Soak, HostLifetimes) {
    const long each = Actions() / 10;
    long submitted = 0, givenUp = 0, completed = 0;
    for (std::uint32_t run = 0; run < 10; ++run) {
        streamhost::Begin();
        streamhost::Source source(20261216u + 7919u * (run + 1));
        for (long i = 0; i < each; ++i) ASSERT_TRUE(streamhost::Step(source)) << "run " << run;
        streamhost::Finish();
        const streamhost::Totals& t = streamhost::Counts();
        EXPECT_EQ(t.submitted, t.completed + t.takenBack) << "run " << run;
        submitted += t.submitted;
        completed += t.completed;
        givenUp += t.givenUp;
    }
    EXPECT_GT(submitted, 0);
    EXPECT_GT(completed, 0);
    EXPECT_GT(givenUp, 0);
}

}  // namespace
