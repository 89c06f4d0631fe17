// Opening and closing the channel, units, cancel, abort and statistics.
#pragma once

#include <cstddef>
#include <cstdint>

#include "channel/channel_area.h"
#include "entry/records.h"

namespace vortan {

#pragma pack(push, 1)

struct OpenChannelParams {
    std::int16_t UnitCount;
    Ptr32<ChannelArea> Area;
    Ptr32<UnitEntry> Units;
    std::uint8_t Reserved[2];
    char ChannelName[1];  // NUL-terminated text that runs on past the record's fixed part
};

#pragma pack(pop)

static_assert(offsetof(OpenChannelParams, UnitCount) == 0);
static_assert(offsetof(OpenChannelParams, Area) == 2);
static_assert(offsetof(OpenChannelParams, Units) == 6);
static_assert(offsetof(OpenChannelParams, Reserved) == 10);
static_assert(offsetof(OpenChannelParams, ChannelName) == 12);

inline constexpr std::size_t InitUnitAddressTextOffset = 14;

void OpenChannel(RequestBlock* request);
void InitChannel(RequestBlock* request);
void InitUnit(RequestBlock* request, ChannelArea& area);
void Cancel(RequestBlock* request, ChannelArea& area);
void ReleaseUnit(RequestBlock* request, ChannelArea& area);
void Abort(RequestBlock* request, ChannelArea& area);
void CloseChannel(RequestBlock* request, ChannelArea& area);
void GetStatistics(RequestBlock* request, ChannelArea& area);

}  // namespace vortan
