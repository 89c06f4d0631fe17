// Recordings made with the trace build of the module (linked whole in place
// of the release build): the stream host's random host actions and a part of
// the soak, written to the build tree for the replay tests, and the check
// that recording changes nothing the module does.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "channel_fixture.h"
#include "platform/trace_recorder.h"
#include "stream_host.h"
#include "vortan/trace.h"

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

// A disk that stops answering (here a pipe nobody reads): the end of the
// recording does not wait for it past its bound, writes nothing beside the
// writer that is still inside its write, and no new recording starts while
// that writer runs. The file it leaves is cut after its last whole record,
// with no end record.
TEST(TraceRecord, AWriterStuckOnItsDiskKeepsItsFile) {
    namespace tf = vortan::tracefile;
    std::string path = TracePath("stuck.fifo");
    unlink(path.c_str());
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    fcntl(reader, F_SETPIPE_SZ, 4096);  // the smallest pipe: a few records fill it
    streamhost::Begin();
    ASSERT_TRUE(vortan::trace::Start(path.c_str()));
    streamhost::Source source(391u);
    // Far more than the pipe holds: the writer blocks inside a write.
    for (long i = 0; i < 2000; ++i) ASSERT_TRUE(streamhost::Step(source));
    streamhost::Finish();
    auto stop = std::async(std::launch::async, [] { vortan::trace::Stop(); });
    bool stopped = stop.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(stopped) << "the end of the recording waited for the disk";
    if (stopped) {
        EXPECT_FALSE(vortan::trace::Start(TracePath("second.vtr").c_str()))
            << "a new recording started while the old writer still runs";
    }
    // The disk answers again: read the file to its end (the writer closes it).
    fcntl(reader, F_SETFL, 0);
    std::vector<unsigned char> bytes;
    unsigned char chunk[65536];
    for (ssize_t n; (n = read(reader, chunk, sizeof chunk)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
    close(reader);
    stop.wait();
    unlink(path.c_str());
    // Whole records only, the last one not the end record.
    ASSERT_GE(bytes.size(), sizeof(tf::FileHeader));
    std::size_t at = sizeof(tf::FileHeader);
    std::uint16_t last = 0;
    while (at + sizeof(tf::RecordHeader) <= bytes.size()) {
        tf::RecordHeader h;
        std::memcpy(&h, bytes.data() + at, sizeof h);
        ASSERT_GE(h.Type, tf::RecDriverCall) << "at byte " << at;
        ASSERT_LE(h.Type, tf::RecEnd) << "at byte " << at;
        at += sizeof h + h.Length;
        last = h.Type;
    }
    EXPECT_EQ(at, bytes.size()) << "the file ends inside a record";
    EXPECT_NE(last, tf::RecEnd);
    // Once that writer has stopped, recording starts again.
    bool started = false;
    for (int i = 0; i < 500 && !started; ++i) {
        started = vortan::trace::Start(TracePath("second.vtr").c_str());
        if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(started);
    vortan::trace::Stop();
}

}  // namespace
