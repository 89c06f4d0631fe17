// ReportError: the host's report of a driver error without a host status.
#include <cstdio>
#include <string>

#include "bravik/bravik_host.h"
#include "vortan/bravik.h"
#include "vortan/driver.h"

namespace bravik {

namespace {
// Counts reports even while Echo is off, but not those taken by an override.
int Reports = 0;
// Turning this off silences the writer as well as stderr.
bool Echo = true;
LineWriter Writer;
}

int ReportErrorCount() { return Reports; }
void ResetReportErrors() { Reports = 0; }
void SetReportErrorEcho(bool echo) { Echo = echo; }
void SetReportErrorWriter(LineWriter writer) { Writer = std::move(writer); }

}  // namespace bravik

extern "C" void BRAVIK_CALL ReportError(vortan::RequestBlock* request) {
    if (auto* o = bravik::Override) return o->reportError(request);
    ++bravik::Reports;
    if (!bravik::Echo) return;
    // The fixed text takes 62 characters and four 32-bit numbers at most 43, so the line fits
    // without being cut.
    char line[160];
    std::snprintf(line, sizeof line,
                  "host: request command %d channel %d unit %d ended with driver error %u",
                  static_cast<int>(request->Command), static_cast<int>(request->Channel),
                  static_cast<int>(request->Unit), static_cast<unsigned>(request->DriverError));
    if (bravik::Writer) {
        // The writer gets the line without a newline; only the stderr path adds one.
        bravik::Writer(line);
        return;
    }
    std::fprintf(stderr, "%s\n", line);
}
