// Replays of recorded traces on the release build of the module: the
// recordings of the trace build (stream host, soak, test-host scenario,
// size limit), the traces kept as regression inputs (the demo, the
// self-test, the Win32 DLL under Wine in both conventions), and traces
// changed on purpose: a port read altered, a file cut short, damaged and
// foreign files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/test_access.h"
#include "trace/replay.h"
#include "trace/trace_file.h"

namespace {

namespace tf = vortan::tracefile;

std::vector<std::uint8_t> Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Outcome {
    bool parsed = false;
    std::string error;
    vtrace::Trace trace;
    vtrace::ReplayResult result;
};

Outcome ReplayBytes(const std::vector<std::uint8_t>& bytes) {
    Outcome o;
    o.parsed = vtrace::Parse(bytes.data(), bytes.size(), o.trace, o.error);
    if (o.parsed) o.result = vtrace::Replay(o.trace, [] { vortan::ResetModuleState(); });
    return o;
}

std::string Built(const char* name) { return std::string(VORTAN_TRACE_DIR) + "/" + name; }

// Every recording replays with no divergence, whatever build made it.
class WholeTrace : public ::testing::TestWithParam<std::string> {};

TEST_P(WholeTrace, ReplaysWithNoDivergence) {
    std::vector<std::uint8_t> bytes = Bytes(GetParam());
    ASSERT_FALSE(bytes.empty()) << GetParam();
    Outcome o = ReplayBytes(bytes);
    ASSERT_TRUE(o.parsed) << o.error;
    EXPECT_EQ(o.result.exitCode, 0) << o.result.report;
    EXPECT_EQ(o.result.report.find("divergence at"), std::string::npos) << o.result.report;
    EXPECT_GT(o.trace.records.size(), 10u);
}

INSTANTIATE_TEST_SUITE_P(Recorded, WholeTrace,
                         ::testing::Values(Built("stream.vtr"), Built("soak.vtr"), Built("scenario.vtr"),
                                           Built("limited.vtr")));

std::vector<std::string> KeptTraces() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(VORTAN_TRACE_INPUTS)) {
        if (e.path().extension() == ".vtr") out.push_back(e.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

INSTANTIATE_TEST_SUITE_P(Kept, WholeTrace, ::testing::ValuesIn(KeptTraces()));

TEST(TraceReplay, SizeLimitIsSaid) {
    Outcome o = ReplayBytes(Bytes(Built("limited.vtr")));
    ASSERT_TRUE(o.parsed) << o.error;
    EXPECT_TRUE(o.trace.complete);
    EXPECT_EQ(o.trace.records.back().reason, tf::EndSizeLimit);
    EXPECT_NE(o.result.report.find("size limit"), std::string::npos) << o.result.report;
}

TEST(TraceReplay, LostRecordsAreSaid) {
    Outcome o = ReplayBytes(Bytes(Built("lossy.vtr")));
    ASSERT_TRUE(o.parsed) << o.error;
    EXPECT_EQ(o.result.exitCode, 0) << o.result.report;
    EXPECT_NE(o.result.report.find("lost"), std::string::npos) << o.result.report;
}

// The offset of the payload of the n-th record of a type (1 = first).
std::size_t PayloadOf(const vtrace::Trace& t, std::uint16_t type, std::uint8_t op, int n) {
    for (const auto& r : t.records) {
        if (r.type == type && (type != tf::RecHostCall || r.host.Operation == op) && --n == 0) {
            return static_cast<std::size_t>(r.offset) + sizeof(tf::RecordHeader);
        }
    }
    return 0;
}

// One port read answered differently: the replay stops at the request that
// read it and names it.
TEST(TraceReplay, AlteredPortReadDivergesAtItsRequest) {
    std::vector<std::uint8_t> bytes = Bytes(Built("scenario.vtr"));
    Outcome plain = ReplayBytes(bytes);
    ASSERT_TRUE(plain.parsed) << plain.error;
    ASSERT_EQ(plain.result.exitCode, 0) << plain.result.report;
    // The digital input read of the scenario's first Read: the low byte.
    std::size_t at = PayloadOf(plain.trace, tf::RecHostCall, tf::OpPortIn, 1);
    ASSERT_NE(at, 0u);
    bytes[at + offsetof(tf::HostCallPayload, Result)] ^= 0x5A;
    Outcome o = ReplayBytes(bytes);
    ASSERT_TRUE(o.parsed) << o.error;
    EXPECT_EQ(o.result.exitCode, 1) << o.result.report;
    EXPECT_NE(o.result.report.find("divergence at record #"), std::string::npos) << o.result.report;
    EXPECT_NE(o.result.report.find("4 Read"), std::string::npos) << o.result.report;
    EXPECT_NE(o.result.report.find("recorded"), std::string::npos) << o.result.report;
}

// A request whose Params points where nothing can be laid out: the trace
// is refused, the module never runs on it.
TEST(TraceReplay, RefusesAPointerItCannotLayOut) {
    std::vector<std::uint8_t> bytes = Bytes(Built("scenario.vtr"));
    Outcome plain = ReplayBytes(bytes);
    ASSERT_TRUE(plain.parsed) << plain.error;
    std::size_t at = PayloadOf(plain.trace, tf::RecDriverCall, 0, 1);
    ASSERT_NE(at, 0u);
    std::size_t params = at + sizeof(tf::DriverCallPayload) + sizeof(tf::BlobHeader) + 22;
    for (int i = 0; i < 4; ++i) bytes[params + static_cast<std::size_t>(i)] = 0xFF;
    Outcome o = ReplayBytes(bytes);
    ASSERT_TRUE(o.parsed) << o.error;
    EXPECT_EQ(o.result.exitCode, 2) << o.result.report;
    EXPECT_NE(o.result.report.find("cannot be laid out"), std::string::npos) << o.result.report;
}

// A trace cut anywhere replays up to its end and says where it ends.
TEST(TraceReplay, CutShortReplaysToItsEnd) {
    std::vector<std::uint8_t> bytes = Bytes(Built("stream.vtr"));
    ASSERT_GT(bytes.size(), 4096u);
    for (std::size_t cut : {bytes.size() / 3, bytes.size() / 2 + 7, bytes.size() - 1}) {
        std::vector<std::uint8_t> part(bytes.begin(), bytes.begin() + static_cast<long>(cut));
        Outcome o = ReplayBytes(part);
        ASSERT_TRUE(o.parsed) << o.error;
        EXPECT_FALSE(o.trace.complete);
        EXPECT_NE(o.trace.cut.find("cut short"), std::string::npos) << o.trace.cut;
        EXPECT_EQ(o.result.exitCode, 0) << o.result.report;
        EXPECT_NE(o.result.report.find("ends"), std::string::npos) << o.result.report;
    }
}

// Files that are no trace, or a damaged one, are refused with the reason.
TEST(TraceReplay, RefusesForeignAndDamagedFiles) {
    std::vector<std::uint8_t> good = Bytes(Built("scenario.vtr"));
    ASSERT_GT(good.size(), 200u);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* says;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}, "not a vortan trace"});
    cases.push_back({"text", {'h', 'e', 'l', 'l', 'o', '\n'}, "not a vortan trace"});
    auto v = good;
    v[8] = 9;
    cases.push_back({"other version", v, "format version 9"});
    v = good;
    v[12] = 7;  // convention
    cases.push_back({"unknown build", v, "no known build"});
    v = good;
    v[sizeof(tf::FileHeader)] = 0x77;  // first record's type
    cases.push_back({"bad record type", v, "damaged"});
    v = good;
    v.insert(v.end(), {1, 2, 3});
    cases.push_back({"bytes after the end", v, "follow its end record"});
    v = good;
    // The first record's payload length one larger: its payload no longer
    // holds what its type says.
    v[sizeof(tf::FileHeader) + 4] = static_cast<std::uint8_t>(v[sizeof(tf::FileHeader) + 4] + 1);
    cases.push_back({"wrong length", v, "damaged"});
    for (const Case& c : cases) {
        vtrace::Trace t;
        std::string error;
        EXPECT_FALSE(vtrace::Parse(c.bytes.data(), c.bytes.size(), t, error)) << c.name;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
    }
}

}  // namespace
