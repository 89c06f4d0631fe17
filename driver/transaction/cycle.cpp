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

// True when the reply of a read carries every byte the read asks for
// (Count elements of ElementBits bits) and the data buffer holds them in
// front of the retry counter. DI, DO and CN reads are answered with one
// word; AI and AO reads with one word per element, at most
// MaxReplyElements. A read of an unknown data type gets no reply at all and
// ends through its reply timer, so only the data buffer bounds it here.
bool ReplyCarriesRead(const RequestBlock* request) {
    std::int32_t bytes = static_cast<std::int32_t>(request->Count) *
                         static_cast<std::int32_t>(request->ElementBits) / 8;
    if (bytes > DataBytes) return false;
    switch (request->DataType) {
        case TypeDI:
        case TypeDO:
        case TypeCN: return bytes <= 2;
        case TypeAI:
        case TypeAO: return request->Count <= MaxReplyElements && bytes <= 2 * request->Count;
        default: return true;
    }
}

}  // namespace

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
        request->DriverError = ErrUnitNotClaimed;
        CompleteRequest(request);
        return;
    }
    // The frame carries the address and the count in one byte each: an
    // address or count it cannot carry is refused here rather than framed
    // as another point or another number of elements.
    bool readOrWrite = request->Command == CmdRead || request->Command == CmdWrite;
    if (readOrWrite && (request->Address < 0 || request->Address > MaxFrameAddress ||
                        request->Count < 0 || request->Count > MaxFrameCount)) {
        request->DriverError = ErrNotHandled;
        CompleteRequest(request);
        return;
    }
    // A read is answered as a success only with every element it asks for:
    // one whose bytes its reply or the data buffer cannot carry whole is
    // refused here rather than answered in part.
    if (request->Command == CmdRead && !ReplyCarriesRead(request)) {
        request->DriverError = ErrNotHandled;
        CompleteRequest(request);
        return;
    }
    // A D/A channel takes 0 to 4095; a larger value could only be kept in
    // the image, which would then answer a value the D/A never took.
    if (request->Command == CmdWrite && request->DataType == TypeAO && request->Count > 0 &&
        (request->Address == 0 || request->Address == 1) && FirstDataWord(request) > MaxDaValue) {
        request->DriverError = ErrNotHandled;
        CompleteRequest(request);
        return;
    }
    // Without the host's service entry no reply timer can be armed: a
    // request whose reply never came would stay Busy for ever.
    if (HostService == nullptr) {
        request->DriverError = ErrTimerCreate;
        CompleteRequest(request);
        return;
    }
    SetRetryCounter(request, DriverInfo.RetryCount);
    QueuePut(&area.SendQueue, request);
    if (area.State == StateIdle) ScheduleCycle(area);
}

void ScheduleCycle(ChannelArea& area) {
    area.State = StateScheduled;
    if (DriverInfo.CycleDelay > 0) {
        ArmTimer(area.CycleTimer, DriverInfo.CycleDelay);
    } else {
        TransmitCycle(area.ChannelIndex);
    }
}

void VORTAN_CALL TransmitCycle(std::int32_t channel) {
    ChannelArea* area = TimerChannel(channel);
    // The cycle runs only when it was scheduled: a CycleTimer expiry that
    // arrives while a transaction runs must not frame a second request.
    if (area == nullptr || area->State != StateScheduled) return;
    // No reply of an earlier transaction survives a cycle: a Receive finds
    // only the reply of the frame this cycle performs, or none.
    area->RxLength = 0;
    RequestBlock* request = QueuePeek(&area->SendQueue);
    if (request == nullptr) {
        area->State = StateIdle;  // nothing is queued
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
            request->DriverError = ownError;
            CompleteRequest(request);
        }
    }
    ScheduleCycle(*area);
}

}  // namespace vortan
