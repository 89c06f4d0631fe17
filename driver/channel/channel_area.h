// The channel's work area in host memory, its statistics block and the rows
// of the host's unit table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "entry/records.h"
#include "platform/bravik.h"
#include "platform/ptr32.h"

namespace vortan {

inline constexpr int CounterCount = 24;
inline constexpr int LabelCount = 20;
inline constexpr int FrameBufferSize = 500;

// Counter indexes.
inline constexpr int CounterGivenUp = 0;
inline constexpr int CounterRetries = 1;
inline constexpr int CounterRejected = 2;

// Channel states.
inline constexpr std::int32_t StateIdle = 0;
inline constexpr std::int32_t StateScheduled = 1;
inline constexpr std::int32_t StateRunning = 2;

#pragma pack(push, 1)

struct Statistics {
    std::int32_t Counters[CounterCount];
    Ptr32<const char> Labels[LabelCount];
};

struct UnitEntry {
    std::uint8_t UnitAddress;
    std::uint8_t InUse;
    std::uint16_t TimeoutCount;
};

struct ChannelArea {
    std::uint8_t TraceMode;
    Ptr32<MonitorFn> Monitor;
    Statistics Stats;
    std::int16_t UnitCount;
    Ptr32<UnitEntry> Units;
    std::int16_t ChannelIndex;
    std::int32_t State;
    BravikQueue SendQueue;
    BravikQueue ReplyQueue;
    std::int16_t TimeoutTimer;
    std::int16_t CycleTimer;
    std::int16_t TraceError;
    std::uint8_t TxBuffer[FrameBufferSize];
    std::uint16_t TxLength;
    std::uint8_t RxBuffer[FrameBufferSize];
    std::uint16_t RxLength;
};

#pragma pack(pop)

static_assert(offsetof(Statistics, Counters) == 0);
static_assert(offsetof(Statistics, Labels) == 96);
static_assert(sizeof(Statistics) == 176);

static_assert(offsetof(UnitEntry, UnitAddress) == 0);
static_assert(offsetof(UnitEntry, InUse) == 1);
static_assert(offsetof(UnitEntry, TimeoutCount) == 2);
static_assert(sizeof(UnitEntry) == 4);

static_assert(offsetof(ChannelArea, TraceMode) == 0);
static_assert(offsetof(ChannelArea, Monitor) == 1);
static_assert(offsetof(ChannelArea, Stats) == 5);
static_assert(offsetof(ChannelArea, UnitCount) == 181);
static_assert(offsetof(ChannelArea, Units) == 183);
static_assert(offsetof(ChannelArea, ChannelIndex) == 187);
static_assert(offsetof(ChannelArea, State) == 189);
static_assert(offsetof(ChannelArea, SendQueue) == 193);
static_assert(offsetof(ChannelArea, ReplyQueue) == 203);
static_assert(offsetof(ChannelArea, TimeoutTimer) == 213);
static_assert(offsetof(ChannelArea, CycleTimer) == 215);
static_assert(offsetof(ChannelArea, TraceError) == 217);
static_assert(offsetof(ChannelArea, TxBuffer) == 219);
static_assert(offsetof(ChannelArea, TxLength) == 719);
static_assert(offsetof(ChannelArea, RxBuffer) == 721);
static_assert(offsetof(ChannelArea, RxLength) == 1221);
static_assert(sizeof(ChannelArea) == 1223);

// The labels of counters 0 and 1.
extern const char LabelTotalCmds[];
extern const char LabelTotalReq[];

// Counts one event. The counters wrap past 2^32 events like the host's
// 32-bit registers, whatever a reopened channel's memory already held.
inline void CountEvent(Statistics& stats, int counter) {
    stats.Counters[counter] =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(stats.Counters[counter]) + 1u);
}

// The unit row of a request, or null when the index is outside the table.
inline UnitEntry* UnitRow(ChannelArea& area, std::int16_t unit) {
    if (unit < 0 || unit >= area.UnitCount) return nullptr;
    return area.Units.get() + unit;
}

}  // namespace vortan
