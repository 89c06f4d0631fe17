// ReportError: the host's report of a driver error without a host status.
#include <cstdio>

#include "bravik/bravik_host.h"
#include "vortan/bravik.h"
#include "vortan/driver.h"

namespace bravik {

namespace {
int Reports = 0;
bool Echo = true;
}

int ReportErrorCount() { return Reports; }
void ResetReportErrors() { Reports = 0; }
void SetReportErrorEcho(bool echo) { Echo = echo; }

}  // namespace bravik

extern "C" void BRAVIK_CALL ReportError(vortan::RequestBlock* request) {
    ++bravik::Reports;
    if (!bravik::Echo) return;
    std::fprintf(stderr, "host: request command %d channel %d unit %d ended with driver error %u\n",
                 static_cast<int>(request->Command), static_cast<int>(request->Channel),
                 static_cast<int>(request->Unit), static_cast<unsigned>(request->DriverError));
}
