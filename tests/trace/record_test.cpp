// Recordings made with the trace build of the module (linked whole in place
// of the release build): the stream host's random host actions and a part of
// the soak, written to the build tree for the replay tests, and the check
// that recording changes nothing the module does.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "channel_fixture.h"
#include "platform/trace_recorder.h"
#include "stream_host.h"

namespace {

using namespace vortan;

std::string TracePath(const char* name) { return std::string(VORTAN_TRACE_DIR) + "/" + name; }

void RecordStream(const char* name, std::uint32_t seed, long actions) {
    streamhost::Begin();
    ASSERT_TRUE(vortan::trace::Start(TracePath(name).c_str(), 0, true));
    streamhost::Source source(seed);
    for (long i = 0; i < actions; ++i) ASSERT_TRUE(streamhost::Step(source));
    streamhost::Finish();
    vortan::trace::Stop();
    EXPECT_EQ(vortan::trace::Lost(), 0u);
}

TEST(TraceRecord, StreamHost) { RecordStream("stream.vtr", 391u, 4000); }

// The soak's own seed for a bounded part of its million actions.
TEST(TraceRecord, SoakPart) { RecordStream("soak.vtr", 20261216u, 30000); }

// A writer that falls behind (held here, as by a slow disk): once the ring
// is full records are dropped, never half written, the host's thread goes
// on, and the file says how many were lost where.
TEST(TraceRecord, LossyWhenTheWriterFallsBehind) {
    streamhost::Begin();
    ASSERT_TRUE(vortan::trace::Start(TracePath("lossy.vtr").c_str()));
    vortan::trace::HoldWriter(true);
    streamhost::Source source(20261216u);
    long i = 0;
    for (; i < 200000 && vortan::trace::Lost() == 0; ++i) ASSERT_TRUE(streamhost::Step(source));
    vortan::trace::HoldWriter(false);
    for (long j = 0; j < 2000; ++j) ASSERT_TRUE(streamhost::Step(source));
    streamhost::Finish();
    vortan::trace::Stop();
    EXPECT_GT(vortan::trace::Lost(), 0u) << i << " actions";
}

// A size limit ends the file with its end record, and the replay says so.
TEST(TraceRecord, SizeLimit) {
    streamhost::Begin();
    ASSERT_TRUE(vortan::trace::Start(TracePath("limited.vtr").c_str(), 64 * 1024));
    streamhost::Source source(7u);
    for (long i = 0; i < 3000; ++i) ASSERT_TRUE(streamhost::Step(source));
    streamhost::Finish();
    vortan::trace::Stop();
}

// A scenario on the test host: every port access and every completion with
// its bytes, as the host saw them.
class Scenario : public testhost::ChannelFixture {
public:
    void TestBody() override {}
    std::vector<std::string> run() {
        SetUp();
        std::vector<std::string> seen;
        auto note = [&](RequestBlock* r) {
            std::string s(reinterpret_cast<const char*>(r) + 12, 49);
            s.append(reinterpret_cast<const char*>(Data(r)), 258);
            seen.push_back(s);
        };
        SetTraceMode(0);
        RequestBlock* read = Read(TypeDI, 0, 16);
        Data(read)[0] = 0;
        read->ElementBits = 1;
        Receive();
        RequestBlock* write = Write(TypeDO, 3, 1);
        Receive();
        RequestBlock* ao = Write(TypeAO, 0, 2048);
        // No reply: the request is sent again after its wait, then given up.
        for (int i = 0; i < 8; ++i) {
            if (Armed(timeoutTimer)) Fire(timeoutTimer);
            if (Armed(cycleTimer)) Fire(cycleTimer);
        }
        Receive();
        RequestBlock* ai = Read(TypeAI, 0, 4);
        Receive();
        for (RequestBlock* r : {read, write, ao, ai}) note(r);
        for (RequestBlock* r : completions) seen.push_back("completion " + std::to_string(r->Command));
        for (const auto& a : ports.log) {
            seen.push_back(std::string(1, static_cast<char>(a.kind)) + std::to_string(a.port) + "=" +
                           std::to_string(a.value));
        }
        for (const auto& m : monitorCalls) seen.push_back(m.label + std::string(m.frame.begin(), m.frame.end()));
        seen.insert(seen.end(), messages.begin(), messages.end());
        TearDown();
        return seen;
    }
};

TEST(TraceRecord, RecordingChangesNothingTheModuleDoes) {
    std::vector<std::string> without = Scenario().run();
    ASSERT_TRUE(vortan::trace::Start(TracePath("scenario.vtr").c_str()));
    std::vector<std::string> with = Scenario().run();
    vortan::trace::Stop();
    ASSERT_FALSE(without.empty());
    EXPECT_EQ(without, with);
}

}  // namespace
