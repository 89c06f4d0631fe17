// The module's static data and the operations of the host boundary.
#pragma once

#include <cstdint>

#include "entry/records.h"

namespace vortan {

struct ChannelArea;

extern DriverInfoBlock DriverInfo;

inline constexpr int DataTypeRows = 7;
const DataTypeEntry* DataTypeTable();

// The shipped map holds the end row alone; the spare rows let an integrator
// (or a test) add translations in front of it.
inline constexpr int ErrorMapCapacity = 16;
extern ErrorMapRow ErrorMap[ErrorMapCapacity];

inline constexpr std::int16_t MaxChannels = 1;
extern ChannelArea* ChannelSlots[MaxChannels];

// The open channel at a (signed) index, or null.
inline ChannelArea* OpenChannelAt(std::int32_t index) {
    if (index < 0 || index >= MaxChannels) return nullptr;
    return ChannelSlots[index];
}

// Everything of the completion but the callback: status from the driver
// error, error report, timing, Busy 0.
void FinishRequest(RequestBlock* request);
// FinishRequest, then the request's Completion callback.
void CompleteRequest(RequestBlock* request);

// Ends a request that is refused or given up with `error`: the driver error
// set, then CompleteRequest.
inline void CompleteWithError(RequestBlock* request, std::uint32_t error) {
    request->DriverError = error;
    CompleteRequest(request);
}

// Host service entry (codes: ServiceCode). Without an attached entry every
// call gives its default and calls nothing. The calls that every transaction makes (timers
// armed and stopped, timing values) are defined here, so that they cost no
// call of their own.
extern HostServiceFn* HostService;

// A pointer of the module's own data or code as a 32-bit argument.
template <class T>
std::int32_t ToArg32(T* p) {
    return static_cast<std::int32_t>(Ptr32<T>::toRaw(p));
}

// Attaches the entry (null detaches); an entry deletes first the timers
// whose deletion came while none was attached.
void AttachHostService(HostServiceFn* entry);
std::int16_t CreateTimer(std::int16_t channel, TimerCallbackFn* callback);
// Without an entry the id is kept and deleted through the next one.
void DeleteTimer(std::int16_t timer);
// Drops the ids kept for deletion (the module's reset to its state at load).
void ForgetPendingTimerDeletes();

inline void ArmTimer(std::int16_t timer, std::int16_t time) {
    if (HostService != nullptr) HostService(ServiceArmTimer, timer, time);
}

inline void StopTimer(std::int16_t timer) {
    if (HostService != nullptr) HostService(ServiceStopTimer, timer, 0);
}

inline std::uint32_t StartTiming() {
    if (HostService == nullptr) return 0;
    return static_cast<std::uint32_t>(HostService(ServiceStartTiming, 0, 0));
}

inline std::uint32_t EndTiming(std::uint32_t timing) {
    if (HostService == nullptr) return 0;
    return static_cast<std::uint32_t>(
        HostService(ServiceEndTiming, 0, static_cast<std::int32_t>(timing)));
}

void GetTypeInfo(RequestBlock* request);
void FormatAddress(RequestBlock* request);

// Restores every piece of static module data to its state at load.
void ResetModuleState();

}  // namespace vortan
