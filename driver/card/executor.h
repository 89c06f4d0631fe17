// The frame executor: performs a request frame on the card, or simulates
// it, and writes the reply frame.
#pragma once

#include <cstdint>

#include "channel/channel_area.h"
#include "vortan/driver.h"

namespace vortan {

// Elements that fit in the 500-byte reply buffer.
inline constexpr int MaxReplyElements = FrameBufferSize / 2;

void ExecuteFrame(ChannelArea& area, RequestBlock* request);

std::int32_t WordFromBytes(std::int32_t high, std::int32_t low);
std::int32_t SignedWordFromBytes(std::int32_t high, std::int32_t low);

}  // namespace vortan
