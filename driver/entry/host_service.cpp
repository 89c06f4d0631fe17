// Calls through the host's service entry. Without an attached entry every
// call gives its default and calls nothing. The calls of every transaction
// (timers armed and stopped, timing values) are defined in module.h; here
// are the entry itself and the calls made when a channel opens and closes.
#include "entry/module.h"

namespace vortan {

HostServiceFn* HostService = nullptr;

void AttachHostService(HostServiceFn* entry) { HostService = entry; }

std::int16_t CreateTimer(std::int16_t channel, TimerCallbackFn* callback) {
    if (HostService == nullptr) return -1;
    return static_cast<std::int16_t>(HostService(ServiceCreateTimer, channel, ToArg32(callback)));
}

void DeleteTimer(std::int16_t timer) {
    if (HostService != nullptr) HostService(ServiceDeleteTimer, timer, 0);
}

}  // namespace vortan
