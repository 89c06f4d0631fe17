// Calls through the host's service entry. Without an attached entry every
// call gives its default and calls nothing. The calls of every transaction
// (timers armed and stopped, timing values) are defined in module.h; here
// are the entry itself and the calls made when a channel opens and closes.
#include "entry/module.h"

namespace vortan {

HostServiceFn* HostService = nullptr;

namespace {

// The timer ids whose deletion came while no entry was attached (a channel
// closed while detached), in the order they came. They are deleted through
// the next entry attached, before anything else goes through it: a timer
// the host still holds for a closed channel would otherwise expire into the
// next channel opened in its slot. No channel opens while detached, so a
// close records at most its own two ids before the next Attach.
constexpr int PendingDeleteCapacity = 2 * MaxChannels;
std::int16_t PendingDeletes[PendingDeleteCapacity];
int PendingDeleteCount = 0;

}  // namespace

void AttachHostService(HostServiceFn* entry) {
    HostService = entry;
    if (entry == nullptr) return;
    for (int i = 0; i < PendingDeleteCount; ++i) {
        entry(ServiceDeleteTimer, PendingDeletes[i], 0);
    }
    PendingDeleteCount = 0;
}

void ForgetPendingTimerDeletes() { PendingDeleteCount = 0; }

std::int16_t CreateTimer(std::int16_t channel, TimerCallbackFn* callback) {
    if (HostService == nullptr) return -1;
    return static_cast<std::int16_t>(HostService(ServiceCreateTimer, channel, ToArg32(callback)));
}

void DeleteTimer(std::int16_t timer) {
    if (HostService != nullptr) {
        HostService(ServiceDeleteTimer, timer, 0);
    } else if (PendingDeleteCount < PendingDeleteCapacity) {
        PendingDeletes[PendingDeleteCount++] = timer;
    }
}

}  // namespace vortan
