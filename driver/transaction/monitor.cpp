// The monitor trace: frames offered to the host's monitor callback.
#include "entry/module.h"
#include "platform/trace_hooks.h"
#include "transaction/transaction.h"
#include "vortan/bravik.h"

namespace vortan {

namespace {

enum TraceModes : std::uint8_t { TraceAll = 0, TraceAllButReads = 1, TraceOnError = 2 };

// The current command (the head of the ReplyQueue; a read when the queue is
// empty) matters in trace mode 1 only, so only that mode looks at the queue.
bool ShouldTrace(ChannelArea& area) {
    switch (area.TraceMode) {
        case TraceAll: return true;
        case TraceAllButReads: {
            RequestBlock* head = QueuePeek(&area.ReplyQueue);
            return head != nullptr && head->Command != CmdRead;
        }
        case TraceOnError: return area.TraceError != 0;
        default: return false;
    }
}

}  // namespace

void SetMonitor(RequestBlock* request, ChannelArea& area) {
    area.Monitor.setRaw(request->Completion.raw());
    area.TraceMode = static_cast<std::uint8_t>(request->Unit);
}

void TraceTransmitToMonitor(const char* label, ChannelArea& area) {
    if (!ShouldTrace(area)) return;
    VORTAN_TRACED_MONITOR(area.Monitor.get(), label, area.TxBuffer, area.TxLength);
}

void TraceReceiveToMonitor(const char* label, ChannelArea& area) {
    if (!ShouldTrace(area)) return;
    if (area.TraceMode == TraceOnError && area.TraceError != 0) {
        TraceTransmitToMonitor("ERROR: Transmit", area);
    }
    VORTAN_TRACED_MONITOR(area.Monitor.get(), label, area.RxBuffer, area.RxLength);
}

}  // namespace vortan
