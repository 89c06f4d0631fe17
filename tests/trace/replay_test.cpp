// Replays of recorded traces on the release build of the module: the
// recordings of the trace build (stream host, soak, test-host scenario,
// size limit), the traces kept as regression inputs (the demo, the
// self-test, the Win32 DLL under Wine in both conventions), and traces
// changed on purpose: a port read altered, a file cut short, damaged and
// foreign files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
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

// A trace changed where the replay reads memory or calls code on the file's
// word: each is refused (exit 2) with the reason, and the replay never calls
// data as code nor reads past a blob or past the module's memory.
TEST(TraceReplay, RefusesRecordsThatWouldLeadItAstray) {
    std::vector<std::uint8_t> bytes = Bytes(std::string(VORTAN_TRACE_INPUTS) + "/selftest.vtr");
    vtrace::Trace good;
    std::string error;
    ASSERT_TRUE(vtrace::Parse(bytes.data(), bytes.size(), good, error)) << error;
    // The return of the first command 16, and the recorded address of the
    // driver information block it handed out.
    std::size_t infoReturn = 0;
    std::uint32_t info = 0;
    for (std::size_t i = 0; i + 1 < good.records.size() && infoReturn == 0; ++i) {
        const auto& r = good.records[i];
        if (r.type != tf::RecDriverCall || r.command != vortan::CmdGetDriverInfo) continue;
        for (std::size_t k = i + 1; k < good.records.size(); ++k) {
            const auto& ret = good.records[k];
            if (ret.type != tf::RecDriverReturn || ret.request != r.request) continue;
            const vtrace::Blob* b = ret.blob(tf::BlobModuleData);
            if (b != nullptr) {
                infoReturn = k;
                info = b->address;
            }
            break;
        }
    }
    ASSERT_NE(infoReturn, 0u) << "the self-test asks for the driver information block";
    auto firstAfter = [&](std::size_t from, auto&& pred) {
        for (std::size_t i = from; i < good.records.size(); ++i) {
            if (pred(good.records[i])) return i;
        }
        return std::size_t{0};
    };
    // A timer expiry delivered right after that return, between two host
    // actions, naming an address of the file's choice.
    auto expiryNaming = [&](vtrace::Trace& t, std::uint32_t callback) {
        vtrace::Record e;
        e.type = tf::RecTimer;
        e.index = t.records[infoReturn].index + 1;
        e.timeNs = t.records[infoReturn].timeNs;
        e.callback = callback;
        t.records.insert(t.records.begin() + static_cast<long>(infoReturn) + 1, e);
    };
    auto blobIn = [](vtrace::Record& r, std::uint8_t kind) -> vtrace::Blob* {
        for (auto& b : r.blobs) {
            if (b.kind == kind && !b.bytes.empty()) return &b;
        }
        return nullptr;
    };
    std::size_t areaAt = firstAfter(0, [](const vtrace::Record& r) {
        const vtrace::Blob* b = r.type == tf::RecDriverReturn ? r.blob(tf::BlobArea) : nullptr;
        return b != nullptr && !b->bytes.empty();
    });
    ASSERT_NE(areaAt, 0u);

    struct Case {
        const char* name;
        std::function<void(vtrace::Trace&)> damage;
        const char* says;
    };
    const Case cases[] = {
        {"a timer expiry naming the driver information block",
         [&](vtrace::Trace& t) { expiryNaming(t, info); }, "never gave to CreateTimer"},
        {"a timer expiry naming an address never handed over",
         [&](vtrace::Trace& t) { expiryNaming(t, 0x12345678); }, "never gave to CreateTimer"},
        {"a channel area cut to 120 bytes",
         [&](vtrace::Trace& t) {
             vtrace::Blob* b = blobIn(t.records[areaAt], tf::BlobArea);
             b->bytes = std::vector<std::uint8_t>(b->bytes.begin(), b->bytes.begin() + 120);
         },
         "too few"},
        {"a driver information block of 1 MiB",
         [&](vtrace::Trace& t) {
             // The true block, then more: a replay that believed the
             // length would read on past the module's block.
             vtrace::Blob* b = blobIn(t.records[infoReturn], tf::BlobModuleData);
             b->bytes.resize(1u << 20, 0);
         },
         "only command 16's driver information block"},
        {"module memory after another command",
         [&](vtrace::Trace& t) {
             t.records[areaAt].blobs.push_back({tf::BlobModuleData, info, std::vector<std::uint8_t>(64, 0)});
         },
         "only command 16's driver information block"},
    };
    for (const Case& c : cases) {
        vtrace::Trace t = good;
        c.damage(t);
        vtrace::ReplayResult r = vtrace::Replay(t, [] { vortan::ResetModuleState(); });
        EXPECT_EQ(r.exitCode, 2) << c.name << ": " << r.report;
        EXPECT_NE(r.report.find(c.says), std::string::npos) << c.name << ": " << r.report;
        EXPECT_NE(r.report.find("cannot be replayed"), std::string::npos) << c.name << ": " << r.report;
    }
}

// Inputs the trace reader's fuzzer found, each once a crash of the replay:
// they are refused (exit 2) with the reason.
TEST(TraceReplay, RefusesWhatTheFuzzerFound) {
    struct Case {
        const char* file;
        const char* says;
    };
    const Case cases[] = {
        // A QueueGet answered with memory whose completion field holds
        // bytes of the file: the module would have called them as code.
        {"queue-hands-out-a-request-never-handed-over", "was never handed over with a request"},
        // A Driver call whose request bytes are missing: the module ran
        // whatever lay at that address (an Attach whose service entry was
        // bytes of the file).
        {"driver-call-without-its-request", "does not hold the 61 bytes of its request"},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> bytes = Bytes(std::string(VORTAN_TRACE_CRASHES) + "/" + c.file);
        ASSERT_FALSE(bytes.empty()) << c.file;
        Outcome o = ReplayBytes(bytes);
        ASSERT_TRUE(o.parsed) << c.file << ": " << o.error;
        EXPECT_EQ(o.result.exitCode, 2) << c.file << ": " << o.result.report;
        EXPECT_NE(o.result.report.find(c.says), std::string::npos) << c.file << ": " << o.result.report;
    }
}

}  // namespace
