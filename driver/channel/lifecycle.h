// Opening and closing the channel, units, cancel, abort and statistics.
#pragma once

#include <cstddef>
#include <cstdint>

#include "channel/channel_area.h"
#include "vortan/driver.h"

namespace vortan {

void OpenChannel(RequestBlock* request);
void InitChannel(RequestBlock* request);
void InitUnit(RequestBlock* request, ChannelArea& area);
void Cancel(RequestBlock* request, ChannelArea& area);
void ReleaseUnit(RequestBlock* request, ChannelArea& area);
void Abort(RequestBlock* request, ChannelArea& area);
void CloseChannel(RequestBlock* request, ChannelArea& area);
void GetStatistics(RequestBlock* request, ChannelArea& area);

}  // namespace vortan
