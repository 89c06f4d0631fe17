// The transaction engine: submission, the transmit cycle, the receive
// command, the reply timeout, the frames and the monitor trace.
#pragma once

#include <cstdint>

#include "channel/channel_area.h"
#include "vortan/driver.h"

namespace vortan {

inline constexpr int RetryCounterOffset = 256;
inline constexpr int DataBytes = 256;
// The highest address the one address byte of a frame can carry.
inline constexpr std::int32_t MaxFrameAddress = 255;
// The largest count the frame's count byte carries.
inline constexpr std::int16_t MaxFrameCount = 255;
// The largest value a D/A channel takes.
inline constexpr std::uint16_t MaxDaValue = 4095;

std::int16_t GetRetryCounter(const RequestBlock* request);
// The first 16-bit word of the request's data buffer (a write's value).
std::uint16_t FirstDataWord(const RequestBlock* request);
void SetRetryCounter(RequestBlock* request, std::int16_t value);

// A write whose frame the card performed with a good result (its reply was
// there) and that its reply timeout put back into the SendQueue: the card
// took it, so it is never framed again nor taken back. Recorded per channel
// slot when the retry puts it back.
void RecordPerformedWrite(ChannelArea& area, RequestBlock* request);
// When `request` is the channel's performed write: forgets the record,
// completes it as done (as the Receive of its reply would have) and
// answers true.
bool CompleteIfPerformed(ChannelArea& area, RequestBlock* request);
// Forgets the record when it names `request` (the request left the module
// otherwise: Cancel).
void ForgetPerformedWrite(ChannelArea& area, const RequestBlock* request);
// Forgets every record (the module's reset to its state at load).
void ForgetPerformedWrites();

void SubmitRequest(RequestBlock* request, ChannelArea& area);
void ScheduleCycle(ChannelArea& area);
void VORTAN_CALL TransmitCycle(std::int32_t channel);
void ReceiveReply(ChannelArea& area);
// After an Attach with an entry: requests that waited while no entry was
// attached move on, and the wait of a running request is armed again.
void ResumeAfterAttach(ChannelArea& area);
void VORTAN_CALL ReplyTimeout(std::int32_t channel);

bool BuildRequestFrame(ChannelArea& area);
std::uint8_t* PutWordBigEndian(std::uint8_t* position, std::uint16_t value);
void DecodeReply(ChannelArea& area);
void SwapBytePairs(const std::uint8_t* source, std::uint8_t* destination, std::int32_t count);

void SetMonitor(RequestBlock* request, ChannelArea& area);
// The trace of a frame, with a monitor set (the trace mode decides).
void TraceTransmitToMonitor(const char* label, ChannelArea& area);
void TraceReceiveToMonitor(const char* label, ChannelArea& area);
// Without a monitor nothing is traced: checked here, so that a channel
// without a monitor pays no call.
inline void TraceTransmit(const char* label, ChannelArea& area) {
    if (!area.Monitor.isNull()) TraceTransmitToMonitor(label, area);
}
inline void TraceReceive(const char* label, ChannelArea& area) {
    if (!area.Monitor.isNull()) TraceReceiveToMonitor(label, area);
}

}  // namespace vortan
