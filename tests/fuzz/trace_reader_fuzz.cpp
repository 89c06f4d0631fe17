// libFuzzer target: any bytes as a trace file. The reader either refuses
// them with a reason or reads records that lie inside the input, in order,
// a whole file ending with its end record and a cut one saying where it
// ends; every record it returns can be described for people (trace show).
// Every trace that is read is then replayed on the module (trace replay):
// the replay takes the file's addresses, callbacks and blobs as outside
// input too, and ends with 0, 1 or 2 and a report, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/test_access.h"
#include "trace/describe.h"
#include "trace/replay.h"
#include "trace/trace_file.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "trace reader: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vtrace::Trace trace;
    std::string error;
    if (!vtrace::Parse(data, size, trace, error)) {
        if (error.empty()) Fail("a refusal without a reason");
        return 0;
    }
    if (!error.empty()) Fail("a reason given for a trace that was read");
    if (trace.complete == trace.cut.empty()) {
    } else {
        Fail("a trace is either whole or says where it is cut");
    }
    if (trace.complete && (trace.records.empty() || trace.records.back().type != vortan::tracefile::RecEnd)) {
        Fail("a whole trace without its end record");
    }
    std::uint64_t last = 0;
    std::size_t index = 0;
    std::int32_t base = vtrace::CardBase(trace);
    for (const vtrace::Record& r : trace.records) {
        if (r.index != ++index) Fail("records out of order");
        if (r.offset < last || r.offset + sizeof(vortan::tracefile::RecordHeader) > size) {
            Fail("a record outside the input");
        }
        last = r.offset;
        for (const vtrace::Blob& b : r.blobs) {
            if (b.bytes.size() > size) Fail("a blob larger than the input");
        }
        if (vtrace::Describe(r, base).empty()) Fail("a record without a description");
    }
    // The replay is linear in the records; the input's size bounds them.
    vtrace::ReplayResult result = vtrace::Replay(trace, [] { vortan::ResetModuleState(); });
    if (result.exitCode < 0 || result.exitCode > 2) Fail("a replay ending with another code than 0, 1 or 2");
    if (result.report.empty()) Fail("a replay without a report");
    return 0;
}
