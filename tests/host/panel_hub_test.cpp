// The panel's hub between the web server's thread and the module's loop,
// and its token: what a viewer is told must match what the loop did.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "panel/hub.h"
#include "panel/web_server.h"

namespace {

using vhost::PanelCommand;
using vhost::PanelHub;

PanelCommand Write(int address) {
    PanelCommand c;
    c.kind = PanelCommand::Write;
    c.type = 2;
    c.address = address;
    c.value = 1;
    return c;
}

// Posts a command whose answer arrives in `outcome`.
bool Post(PanelHub& hub, PanelCommand c, std::future<nlohmann::json>& outcome) {
    // A promise can only be moved; behind a shared_ptr the lambda holding it can be copied, and
    // the promise outlives this function until the answer comes.
    auto promise = std::make_shared<std::promise<nlohmann::json>>();
    outcome = promise->get_future();
    // A promise takes one value and a second set_value throws, so a command may be answered only
    // once.
    c.done = [promise](nlohmann::json j) { promise->set_value(std::move(j)); };
    return hub.post(std::move(c));
}

TEST(PanelHub, CommandsReachTheLoopInOrderAndTheirOutcomeReachesTheViewer) {
    PanelHub hub;
    std::future<nlohmann::json> first, second;
    ASSERT_TRUE(Post(hub, Write(3), first));
    ASSERT_TRUE(Post(hub, Write(4), second));
    auto taken = hub.take();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].address, 3);
    EXPECT_EQ(taken[1].address, 4);
    EXPECT_TRUE(hub.take().empty());
    // Each viewer gets its own command's outcome.
    std::thread loop([&] {
        // Answered in reverse, so outcomes handed out by queue order instead of by command would
        // come out swapped.
        taken[1].answer({{"ok", false}, {"error", "four"}});
        taken[0].answer({{"ok", true}});
    });
    // The default differs from what is expected, so a missing key fails the check; get() waits for
    // the loop thread.
    EXPECT_EQ(first.get().value("ok", false), true);
    EXPECT_EQ(second.get().value("error", ""), "four");
    loop.join();
}

TEST(PanelHub, StopAnswersWhatIsQueuedAsNotCarriedOutAndRefusesMore) {
    PanelHub hub;
    std::future<nlohmann::json> queued, later;
    ASSERT_TRUE(Post(hub, Write(1), queued));
    hub.stop();
    // No loop runs here, so get() returns only because stop() itself answers the queued command.
    auto answer = queued.get();
    EXPECT_FALSE(answer.value("ok", true));
    EXPECT_NE(answer.value("error", "").find("not carried out"), std::string::npos);
    EXPECT_FALSE(Post(hub, Write(2), later));
    EXPECT_TRUE(hub.take().empty());
    EXPECT_FALSE(hub.addViewer(10));
}

TEST(PanelHub, AViewerGetsEveryLineAfterTheLastItSawAndTheNewestState) {
    PanelHub hub;
    // The viewer's place is kept by the caller: news() moves both numbers on, and passing them
    // again asks for what came later.
    std::uint64_t seenState = 0, seenLog = 0;
    hub.log({{"kind", "a"}});
    hub.publish("{\"n\":1}");
    hub.log({{"kind", "b"}});
    hub.publish("{\"n\":2}");
    std::string state;
    std::vector<std::string> lines;
    ASSERT_TRUE(hub.news(seenState, seenLog, state, lines));
    // A newer state replaces the older one, so n 1 is skipped, while both log lines are delivered.
    EXPECT_EQ(state, "{\"n\":2}");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("\"a\""), std::string::npos);
    EXPECT_NE(lines[1].find("\"b\""), std::string::npos);
    // Nothing new: nothing repeated.
    state.clear();
    lines.clear();
    ASSERT_TRUE(hub.news(seenState, seenLog, state, lines));
    EXPECT_TRUE(state.empty());
    EXPECT_TRUE(lines.empty());
    // A viewer that fell far behind gets the lines still kept, the newest last.
    for (std::size_t i = 0; i < PanelHub::LogKept + 50; ++i) hub.log({{"i", i}});
    ASSERT_TRUE(hub.news(seenState, seenLog, state, lines));
    // The new lines carry i from 0 to LogKept + 49; the first 50 of them have been pushed out.
    ASSERT_EQ(lines.size(), PanelHub::LogKept);
    EXPECT_NE(lines.back().find("\"i\":" + std::to_string(PanelHub::LogKept + 49)), std::string::npos);
}

TEST(PanelHub, TheWebServerIsToldOfNewsAndOfTheStop) {
    PanelHub hub;
    std::atomic<int> told{0};
    hub.onNews([&] { ++told; });
    hub.publish("{}");
    hub.log({{"kind", "a"}});
    EXPECT_EQ(told.load(), 2);
    std::uint64_t seenState = 0, seenLog = 0;
    std::string state;
    std::vector<std::string> lines;
    EXPECT_TRUE(hub.news(seenState, seenLog, state, lines));
    EXPECT_EQ(state, "{}");
    hub.stop();
    // The stop is announced too, so a server that asks again on each call learns from the false of
    // news() that it is over.
    EXPECT_EQ(told.load(), 3);
    EXPECT_FALSE(hub.news(seenState, seenLog, state, lines));
    // The callback refers to told, which is destroyed before hub, so it is detached while both
    // still exist.
    hub.onNews(nullptr);
}

TEST(PanelHub, ViewersAreLimited) {
    PanelHub hub;
    EXPECT_TRUE(hub.addViewer(2));
    EXPECT_TRUE(hub.addViewer(2));
    EXPECT_FALSE(hub.addViewer(2));
    // The refused third viewer must not have been counted: were the count 3, removing one would
    // leave 2 and the next would be refused as well.
    hub.removeViewer();
    EXPECT_TRUE(hub.addViewer(2));
    EXPECT_EQ(hub.viewers(), 2);
}

TEST(PanelToken, RandomHexOf128BitsComparedWhole) {
    std::string a = vhost::MakePanelToken(), b = vhost::MakePanelToken();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
    EXPECT_TRUE(vhost::SameToken(a, a));
    // Where one digit is altered, 0 becomes 1 and anything else becomes 0, so the altered token
    // can never equal the real one by chance.
    struct Case {
        std::string given;
        const char* why;
    } cases[] = {
        {"", "empty"},
        {a.substr(0, 31), "a prefix"},
        {a + "0", "longer"},
        {std::string(1, a[0] == '0' ? '1' : '0') + a.substr(1), "first digit differs"},
        {a.substr(0, 31) + (a[31] == '0' ? "1" : "0"), "last digit differs"},
        {b, "another token"},
    };
    for (const auto& c : cases) EXPECT_FALSE(vhost::SameToken(c.given, a)) << c.why;
    EXPECT_FALSE(vhost::SameToken("", "")) << "an empty token never matches";
}

}  // namespace
