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
ChannelArea* OpenChannelAt(std::int32_t index);

// Everything of the completion but the callback: status from the driver
// error, error report, timing, Busy 0.
void FinishRequest(RequestBlock* request);
// FinishRequest, then the request's Completion callback.
void CompleteRequest(RequestBlock* request);

// Host service entry.
void AttachHostService(HostServiceFn* entry);
std::int16_t CreateTimer(std::int16_t channel, TimerCallbackFn* callback);
void ArmTimer(std::int16_t timer, std::int16_t time);
void StopTimer(std::int16_t timer);
void DeleteTimer(std::int16_t timer);
std::uint32_t StartTiming();
std::uint32_t EndTiming(std::uint32_t timing);

void GetTypeInfo(RequestBlock* request);
void FormatAddress(RequestBlock* request);

// Restores every piece of static module data to its state at load.
void ResetModuleState();

}  // namespace vortan

extern "C" VORTAN_EXPORT std::int32_t VORTAN_CALL Driver(vortan::RequestBlock* request);
