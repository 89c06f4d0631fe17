// Forced into every source of the trace build (vortan-trace.dll, the native
// library vortan_trace) and of no other: the module's calls into the host
// library go to the recorder's wrappers, and its export Driver becomes the
// recorder's inner entry, so that the module's own sources stay as they are.
// The recorder (trace_recorder.cpp) undoes these names for itself.
#pragma once

#define Driver VortanTraceModuleDriver
#define LoadHardware VortanTraceLoadHardware
#define FreeHardware VortanTraceFreeHardware
#define ReportError VortanTraceReportError
#define QueuePut VortanTraceQueuePut
#define QueueGet VortanTraceQueueGet
#define QueueRemove VortanTraceQueueRemove
#define QueueCount VortanTraceQueueCount
#define QueuePeek VortanTraceQueuePeek
#define QueueReturn VortanTraceQueueReturn
#define PortIn VortanTracePortIn
#define PortOut VortanTracePortOut
#define GetConfigValue VortanTraceGetConfigValue
