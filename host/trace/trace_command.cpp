/*
 * Both commands load the whole trace first and stop with 2 when that fails. Showing goes over the
 * records twice: once to gather the configuration reads under a heading, once in file order
 * through the filter. Replaying hands the trace to Replay and passes its exit code on unchanged.
 */
#include "trace/trace_command.h"

#include <cstring>

#include "trace/describe.h"
#include "trace/replay.h"

namespace vtrace {

namespace {

// When both filters are given, both must hold. The unit is not a field of the record but is
// decoded from the request blob, so a record without one never matches a unit filter. ReadRequest
// gets a bare pointer with no length, so the size test has to come first; the parser also lets an
// empty request blob through.
bool Matches(const Record& r, std::optional<int> unit, std::optional<std::uint32_t> request) {
    if (request && r.request != *request) return false;
    if (unit) {
        const Blob* b = r.blob(tf::BlobRequest);
        if (b == nullptr || b->bytes.size() != 61) return false;
        if (ReadRequest(b->bytes.data()).unit != *unit) return false;
    }
    return true;
}

}  // namespace

int Show(const std::string& path, std::optional<int> unit, std::optional<std::uint32_t> request,
         std::ostream& out, std::ostream& err) {
    Trace t;
    std::string error;
    if (!Load(path, t, error)) {
        err << "vortan-host: " << error << '\n';
        return 2;
    }
    const auto& h = t.header;
    // strnlen stops at the end of the array, so a version that fills the field without a
    // terminating zero is still read within bounds.
    std::string version(h.ModuleVersion, strnlen(h.ModuleVersion, sizeof h.ModuleVersion));
    out << "trace of vortan " << version << ", " << BuildName(h) << " build, format "
        << h.Version << ", " << t.records.size() << " records, size limit " << h.SizeLimit
        << " bytes\n";
    // The configuration the module read (command 18), first.
    std::int32_t base = CardBase(t);
    bool any = false;
    for (const Record& r : t.records) {
        if (r.type == tf::RecHostCall && r.host.Operation == tf::OpGetConfigValue) {
            if (!any) out << "configuration read:\n";
            any = true;
            std::string line = Describe(r, base);
            // 15 is the length of "GetConfigValue " with its blank, so only what Describe writes
            // after the name is printed. A change to that wording in Describe must be made here
            // too.
            out << "  " << line.substr(line.find("GetConfigValue ") + 15) << '\n';
        }
    }
    bool filtered = unit.has_value() || request.has_value();
    // With a filter, a matching Driver call or completion is shown with what
    // happened inside it.
    int depth = 0;  // nesting inside a shown call
    for (const Record& r : t.records) {
        bool opens = r.type == tf::RecDriverCall || r.type == tf::RecCompletion;
        // Monitor and timer records do not open a level, so their ends must not close one.
        bool closes = r.type == tf::RecDriverReturn || (r.type == tf::RecCallbackEnd && r.of == tf::RecCompletion);
        // `show` is settled before `depth` changes. A matching call is therefore printed at depth
        // 0, and its return is still printed at depth 1, just before the depth drops back to 0.
        bool show = !filtered || depth > 0 || (opens && Matches(r, unit, request)) ||
                    r.type == tf::RecLost || r.type == tf::RecEnd;
        if (show) out << Describe(r, base) << '\n';
        if (filtered) {
            // Inside a shown call every opening record counts, matching or not. A completion for
            // another unit raises the depth from 1 to 2 and its end lowers it to 1, so the outer
            // call stays shown up to its own return.
            if (opens && (depth > 0 || Matches(r, unit, request))) ++depth;
            if (closes && depth > 0) --depth;
        }
    }
    if (!t.complete) out << t.cut << '\n';
    return 0;
}

int ReplayCommand(const std::string& path, std::ostream& out, std::ostream& err) {
    Trace t;
    std::string error;
    if (!Load(path, t, error)) {
        err << "vortan-host: " << error << '\n';
        return 2;
    }
    // Only a successful replay reports on `out`; other results go to `err` with the program's
    // prefix. A newline is added when the report does not end in one.
    ReplayResult r = Replay(t);
    (r.exitCode == 0 ? out : err) << (r.exitCode == 0 ? "" : "vortan-host: ") << r.report
                                  << (r.report.empty() || r.report.back() != '\n' ? "\n" : "");
    return r.exitCode;
}

}  // namespace vtrace
