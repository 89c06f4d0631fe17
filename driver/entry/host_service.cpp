// Calls through the host's service entry: timers and timing values. Without
// an attached entry every call gives its default and calls nothing.
#include "entry/module.h"

namespace vortan {

namespace {

HostServiceFn* HostService = nullptr;

enum ServiceCode : std::int32_t {
    ServiceCreateTimer = 0,
    ServiceArmTimer = 1,
    ServiceStopTimer = 2,
    ServiceDeleteTimer = 3,
    ServiceStartTiming = 4,
    ServiceEndTiming = 5,
};

}  // namespace

void AttachHostService(HostServiceFn* entry) { HostService = entry; }

std::int16_t CreateTimer(std::int16_t channel, TimerCallbackFn* callback) {
    if (HostService == nullptr) return -1;
    return static_cast<std::int16_t>(HostService(ServiceCreateTimer, channel, ToArg32(callback)));
}

void ArmTimer(std::int16_t timer, std::int16_t time) {
    if (HostService != nullptr) HostService(ServiceArmTimer, timer, time);
}

void StopTimer(std::int16_t timer) {
    if (HostService != nullptr) HostService(ServiceStopTimer, timer, 0);
}

void DeleteTimer(std::int16_t timer) {
    if (HostService != nullptr) HostService(ServiceDeleteTimer, timer, 0);
}

std::uint32_t StartTiming() {
    if (HostService == nullptr) return 0;
    return static_cast<std::uint32_t>(HostService(ServiceStartTiming, 0, 0));
}

std::uint32_t EndTiming(std::uint32_t timing) {
    if (HostService == nullptr) return 0;
    return static_cast<std::uint32_t>(
        HostService(ServiceEndTiming, 0, static_cast<std::int32_t>(timing)));
}

}  // namespace vortan
