// The transaction cycle: one transaction at a time per channel, guarded by a
// reply timer with retries.
#include <cstring>

#include "card/card_state.h"
#include "card/executor.h"
#include "entry/module.h"
#include "transaction/transaction.h"
#include "vortan/bravik.h"

namespace vortan {

namespace {

unsigned char* RetryCounterBytes(const RequestBlock* request) {
    return static_cast<unsigned char*>(request->Params.get()) + RetryCounterOffset;
}

// The channel that a timer callback's value names, or null when it names no
// open channel (a late expiry after a close, or a stray value).
ChannelArea* TimerChannel(std::int32_t value) {
    return OpenChannelAt(static_cast<std::int16_t>(value));
}

// The points of the card: 16 digital inputs, 16 digital outputs, 16
// analog input channels, analog output channels 0 to 15 (D/A 0 and 1 and
// the images of the others) and one counter.
constexpr std::int32_t CardPoints = 16;

// 0 <= value <= highest, in one comparison. Every check of a host's
// number (an address, a count, a width) is made with this or with the
// number bounded first, never with a sum or product of two of them that
// could leave the 32-bit range.
constexpr bool UpTo(std::int32_t value, std::int32_t highest) {
    return static_cast<std::uint32_t>(value) <= static_cast<std::uint32_t>(highest);
}

// Count x bits == 16 for elements that fill one 16-bit word exactly. Both
// are the request's 16-bit fields, so their product is exact in 32 bits
// (at most 2^30 in size); a positive count with the product 16 has a
// positive width.
constexpr bool FillsWord(std::int16_t count, std::int16_t bits) {
    return count > 0 && std::int32_t{count} * std::int32_t{bits} == 16;
}

// Whether a read of the card's data types asks for exactly what its reply
// delivers whole, from a point the card has:
// - DI and DO: the reply is the one word of the 16 points, point n at bit n;
//   the read names one of the 16 points and asks for the whole word
//   (Count x ElementBits = 16: 16 one-bit elements, two bytes, one word).
// - CN: the one word of the counter, point 0.
// - AI and AO: one 16-bit word per element, channels Address to
//   Address + Count - 1, every one of them a channel of the card.
// A read of another data type gets no reply and ends through its reply
// timer, as designed; it is held to the frame's bytes and the data buffer.
bool ReadIsServed(const RequestBlock* request) {
    std::int32_t address = request->Address;
    std::int16_t count = request->Count;
    std::int16_t bits = request->ElementBits;
    switch (request->DataType) {
        case TypeDI:
        case TypeDO: return UpTo(address, CardPoints - 1) && FillsWord(count, bits);
        case TypeCN: return address == 0 && FillsWord(count, bits);
        case TypeAI:
        case TypeAO:
            // Channels address to address + count - 1: the count is bounded
            // first, so that the last channel is found without a sum (an
            // address near 2^31 plus a count wrapped to a negative number
            // and passed).
            return bits == 16 && count > 0 && count <= CardPoints &&
                   UpTo(address, CardPoints - count);
        default:
            // The count bounded to 0..255 first, the width a 16-bit field:
            // the product stays far inside 32 bits.
            return UpTo(address, MaxFrameAddress) && UpTo(count, MaxFrameCount) &&
                   count * bits / 8 <= DataBytes;
    }
}

// The driver error a write must be refused with before anything is queued,
// or 0. A write frame carries exactly one 16-bit value: a write is served
// when it carries one element (Count 1) of at most 16 bits to a point the
// card has. Inputs cannot be written (25). A digital output takes a one-bit
// element or a wider one whose low byte says on (1) or off; a D/A channel
// and the counter take a 16-bit element, a D/A no value above 4095.
std::uint32_t WriteRefusal(const RequestBlock* request) {
    std::int32_t address = request->Address;
    std::int32_t bits = request->ElementBits;
    bool one = request->Count == 1;
    switch (request->DataType) {
        case TypeDI:
        case TypeAI: return ErrBadDataType;
        case TypeDO:
            return one && bits > 0 && bits <= 16 &&
                           UpTo(address, CardPoints - 1)
                       ? ErrNone
                       : ErrNotHandled;
        case TypeAO:
            if (!one || bits != 16 || !UpTo(address, CardPoints - 1)) {
                return ErrNotHandled;
            }
            // A D/A channel takes 0 to 4095; a larger value could only be
            // kept in the image, which would then answer a value the D/A
            // never took.
            return address <= 1 && FirstDataWord(request) > MaxDaValue ? ErrNotHandled : ErrNone;
        case TypeCN: return one && bits == 16 && address == 0 ? ErrNone : ErrNotHandled;
        default:
            return UpTo(address, MaxFrameAddress) && UpTo(request->Count, MaxFrameCount)
                       ? ErrNone
                       : ErrNotHandled;
    }
}

}  // namespace

namespace {

RequestBlock* PerformedWrites[MaxChannels] = {};

RequestBlock** PerformedWriteOf(const ChannelArea& area) {
    std::int16_t slot = area.ChannelIndex;
    if (slot < 0 || slot >= MaxChannels) return nullptr;
    return &PerformedWrites[slot];
}

}  // namespace

void RecordPerformedWrite(ChannelArea& area, RequestBlock* request) {
    if (RequestBlock** record = PerformedWriteOf(area)) *record = request;
}

bool CompleteIfPerformed(ChannelArea& area, RequestBlock* request) {
    RequestBlock** record = PerformedWriteOf(area);
    if (record == nullptr || *record != request) return false;
    *record = nullptr;
    if (UnitEntry* unit = UnitRow(area, request->Unit)) unit->TimeoutCount = 0;
    CompleteRequest(request);
    return true;
}

void ForgetPerformedWrite(ChannelArea& area, const RequestBlock* request) {
    RequestBlock** record = PerformedWriteOf(area);
    if (record != nullptr && *record == request) *record = nullptr;
}

void ForgetPerformedWrites() {
    for (RequestBlock*& record : PerformedWrites) record = nullptr;
}

std::int16_t GetRetryCounter(const RequestBlock* request) {
    std::int16_t v;
    std::memcpy(&v, RetryCounterBytes(request), 2);
    return v;
}

std::uint16_t FirstDataWord(const RequestBlock* request) {
    std::uint16_t v;
    std::memcpy(&v, request->Params.get(), 2);
    return v;
}

void SetRetryCounter(RequestBlock* request, std::int16_t value) {
    std::memcpy(RetryCounterBytes(request), &value, 2);
}

void SubmitRequest(RequestBlock* request, ChannelArea& area) {
    UnitEntry* unit = UnitRow(area, request->Unit);
    if (unit == nullptr || unit->InUse == 0) {
        CompleteWithError(request, ErrUnitNotClaimed);
        return;
    }
    // A success delivers every element a read asks for, or writes every
    // element a write carries, at the points it names: a point, width or
    // count that the card or the frame cannot serve is refused here, before
    // anything is queued or sent.
    std::uint32_t refusal = ErrNone;
    if (request->Command == CmdRead) {
        if (!ReadIsServed(request)) refusal = ErrNotHandled;
    } else if (request->Command == CmdWrite) {
        refusal = WriteRefusal(request);
    }
    if (refusal != ErrNone) {
        CompleteWithError(request, refusal);
        return;
    }
    // Without the host's service entry no reply timer can be armed: a
    // request whose reply never came would stay Busy for ever.
    if (HostService == nullptr) {
        CompleteWithError(request, ErrTimerCreate);
        return;
    }
    SetRetryCounter(request, DriverInfo.RetryCount);
    QueuePut(&area.SendQueue, request);
    if (area.State == StateIdle) ScheduleCycle(area);
}

namespace {

// The transmit cycle on an open channel that waits for it (State 1).
[[gnu::always_inline]] inline void RunCycle(ChannelArea* area) {
    // No reply of an earlier transaction survives a cycle: a Receive finds
    // only the reply of the frame this cycle performs, or none.
    area->RxLength = 0;
    RequestBlock* request = QueuePeek(&area->SendQueue);
    if (request == nullptr) {
        area->State = StateIdle;  // nothing is queued
    } else if (HostService == nullptr) {
        // Without the host's service entry no reply timer can be armed: a
        // frame sent now would leave its request waiting for ever. The
        // queue waits as it stands, idle, until an Attach with an entry
        // starts it again.
        area->State = StateIdle;
    } else if (BuildRequestFrame(*area)) {
        area->State = StateRunning;
        ExecuteFrame(*area, request);
        ArmTimer(area->TimeoutTimer, DriverInfo.ReplyWait);
    } else if (QueueCount(&area->SendQueue) > 0) {
        // The request was refused; the next one waits for the cycle timer.
        area->State = StateScheduled;
        ArmTimer(area->CycleTimer, DriverInfo.CycleDelay);
    } else {
        area->State = StateIdle;
    }
}

}  // namespace

void ScheduleCycle(ChannelArea& area) {
    area.State = StateScheduled;
    if (DriverInfo.CycleDelay > 0) {
        ArmTimer(area.CycleTimer, DriverInfo.CycleDelay);
    } else {
        // What TransmitCycle would do for this channel's index: the area is
        // the open channel's own.
        RunCycle(&area);
    }
}

void VORTAN_CALL TransmitCycle(std::int32_t channel) {
    ChannelArea* area = TimerChannel(channel);
    // The cycle runs only when it was scheduled: a CycleTimer expiry that
    // arrives while a transaction runs must not frame a second request.
    if (area == nullptr || area->State != StateScheduled) return;
    RunCycle(area);
}

void ResumeAfterAttach(ChannelArea& area) {
    switch (area.State) {
        case StateRunning:
            // The running request's wait was armed through the entry before;
            // it starts again through this one, so that it ends whatever
            // became of the old entry's timers.
            ArmTimer(area.TimeoutTimer, DriverInfo.ReplyWait);
            break;
        case StateScheduled:
            // No wait runs: an expiry the reply timer still holds (a Receive
            // while detached could not stop it) is stopped before the next
            // frame arms the same id, so that it cannot time that frame's
            // request out early.
            StopTimer(area.TimeoutTimer);
            ArmTimer(area.CycleTimer, DriverInfo.CycleDelay);
            break;
        default:
            StopTimer(area.TimeoutTimer);
            if (QueueCount(&area.SendQueue) > 0) ScheduleCycle(area);
            break;
    }
}

void ReceiveReply(ChannelArea& area) {
    area.TraceError = 0;
    if (static_cast<std::int16_t>(area.RxLength) > 0 && Card.LastCardResult == 0) {
        StopTimer(area.TimeoutTimer);
        TraceReceive("Receive", area);
        DecodeReply(area);
        ScheduleCycle(area);
    }
}

void VORTAN_CALL ReplyTimeout(std::int32_t channel) {
    ChannelArea* area = TimerChannel(channel);
    if (area == nullptr) return;
    if (RequestBlock* request = QueueGet(&area->ReplyQueue)) {
        std::int16_t retries = GetRetryCounter(request);
        if (retries > 0) {
            CountEvent(area->Stats, CounterRetries);
            SetRetryCounter(request, static_cast<std::int16_t>(retries - 1));
            // A write whose frame the card performed with a good result was
            // carried out, only its Receive did not come in time: the retry
            // must not load it again, and an Abort or close must not hand it
            // back as not done. The retry counter cannot tell (a failed
            // write is retried as well), so the fact is recorded here.
            if (request->Command == CmdWrite && static_cast<std::int16_t>(area->RxLength) > 0 &&
                Card.LastCardResult == CardOk) {
                RecordPerformedWrite(*area, request);
            }
            QueueReturn(&area->SendQueue, request);
        } else {
            // The trace keeps the channel's code; the request gets its own
            // unit's: 23 only when that unit keeps timing out.
            std::uint32_t ownError = ErrTimeout;
            if (area->TraceError == 0) area->TraceError = ErrTimeout;
            if (UnitEntry* unit = UnitRow(*area, request->Unit)) {
                std::uint16_t before = unit->TimeoutCount;
                unit->TimeoutCount = static_cast<std::uint16_t>(before + 1);
                if (before > 3) {
                    area->TraceError = ErrUnitTimeouts;
                    ownError = ErrUnitTimeouts;
                }
            }
            CountEvent(area->Stats, CounterGivenUp);
            TraceReceive("Timeout", *area);
            // The request is in no queue any more: hand it back to the host.
            CompleteWithError(request, ownError);
        }
    }
    ScheduleCycle(*area);
}

}  // namespace vortan
