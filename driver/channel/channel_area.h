// The module's operations on the channel's work area: counting events and
// finding a request's unit row. The records (ChannelArea, Statistics,
// UnitEntry) are in vortan/driver.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vortan/driver.h"

namespace vortan {

// The labels of counters 0 and 1.
extern const char LabelTotalCmds[];
extern const char LabelTotalReq[];

// Counts one event. The counters wrap past 2^32 events like the host's
// 32-bit registers, whatever a reopened channel's memory already held: the
// sum is made in 64 bits and cut to 32 on purpose.
inline void CountEvent(Statistics& stats, int counter) {
    std::uint64_t next = std::uint64_t{static_cast<std::uint32_t>(stats.Counters[counter])} + 1u;
    stats.Counters[counter] = static_cast<std::int32_t>(static_cast<std::uint32_t>(next));
}

// The unit row of a request, or null when the index is outside the table.
inline UnitEntry* UnitRow(ChannelArea& area, std::int16_t unit) {
    if (unit < 0 || unit >= area.UnitCount) return nullptr;
    return area.Units.get() + unit;
}

}  // namespace vortan
