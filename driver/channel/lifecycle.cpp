// The channel and unit lifecycle: commands 1, 2, 3, 7, 10, 11, 12 and 14.
#include "channel/lifecycle.h"

#include <initializer_list>
#include <cstring>

#include "card/card_state.h"
#include "entry/module.h"
#include "platform/message.h"
#include "transaction/transaction.h"
#include "vortan/bravik.h"

namespace vortan {

const char LabelTotalCmds[] = "Total Cmds";
const char LabelTotalReq[] = "Total Req";

void OpenChannel(RequestBlock* request) {
    ShowDebugMessage("OpenChannel...");
    auto* params = static_cast<OpenChannelParams*>(request->Params.get());
    std::int16_t slot = -1;
    for (std::int16_t i = 0; i < MaxChannels; ++i) {
        if (ChannelSlots[i] == nullptr) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        request->DriverError = ErrNoFreeChannel;
    } else {
        ChannelArea* area = params->Area.get();
        area->Units = params->Units;
        area->UnitCount = params->UnitCount;
        area->ChannelIndex = slot;
        area->RxLength = 0;
        request->Channel = slot;
        request->DriverError = 0;

        area->TimeoutTimer = CreateTimer(slot, &ReplyTimeout);
        area->CycleTimer = CreateTimer(slot, &TransmitCycle);
        if (area->TimeoutTimer == -1 || area->CycleTimer == -1) {
            request->DriverError = ErrTimerCreate;
        } else {
            ChannelSlots[slot] = area;
            if (Card.SimulateVortan == 0) {
                Card.HardwareHandle = LoadHardware(0, 0, 0, 0, 0, Card.IoAddress, 16);
                if (Card.HardwareHandle == -1) {
                    ShowMessage("Error LoadHardware [%d]\nChannel=%d IOAddr=0x%x",
                                static_cast<int>(Card.HardwareHandle),
                                static_cast<int>(area->ChannelIndex),
                                static_cast<unsigned>(Card.IoAddress));
                    request->DriverError = ErrHardware;
                    // The host is told the open failed, so no channel stays
                    // open: the slot and the timers are given up and the
                    // host can open again once the card is reachable.
                    DeleteTimer(area->TimeoutTimer);
                    DeleteTimer(area->CycleTimer);
                    ChannelSlots[slot] = nullptr;
                } else {
                    Card.HardwareLoaded = 1;
                    Card.HardwareBase = Card.IoAddress;
                    // Another program may have set the amplifier while the
                    // card was not ours: its gain is not known until this
                    // channel writes one.
                    Card.GainProgrammed = -1;
                    if (Card.Debug != 0) {
                        ShowMessage("OpenChannel   ok\nChannel=%d IOAddr=0x%x",
                                    static_cast<int>(area->ChannelIndex),
                                    static_cast<unsigned>(Card.IoAddress));
                    }
                }
            }
        }
        area->Stats.Labels[0].set(LabelTotalCmds);
        area->Stats.Labels[1].set(LabelTotalReq);
    }
    if (request->DriverError != 0) {
        // The name is the host's text; it is printed with a bound so that an
        // unterminated or overlong name cannot run past the message.
        ShowMessage("Error 0x%lx on opening '%.*s'",
                    static_cast<unsigned long>(request->DriverError), MessageBufferSize,
                    params->ChannelName);
    }
    CompleteRequest(request);
}

void InitChannel(RequestBlock* request) {
    ShowDebugMessage("InitChannel...");
    request->DriverError = 0;
    CompleteRequest(request);
}

namespace {

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::uint8_t UnitAddressFromText(const char* text) {
    // Decimal, as the host writes it: leading white space, an optional sign,
    // the digits up to the first other character, 0 when there are none.
    // Only the low 8 bits count, so the number is kept modulo 256 as it is
    // read: every length of text gives the same address in every build.
    const char* p = text;
    while (IsSpace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    std::uint8_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = static_cast<std::uint8_t>(value * 10u + static_cast<unsigned>(*p - '0'));
    }
    // 256 - value is the negation modulo 256 (value is at most 255, so the
    // subtraction never wraps).
    return negative ? static_cast<std::uint8_t>(256u - value) : value;
}

}  // namespace

void InitUnit(RequestBlock* request, ChannelArea& area) {
    ShowDebugMessage("InitUnit...");
    auto* params = static_cast<unsigned char*>(request->Params.get());
    Ptr32<const char> text;
    std::memcpy(&text, params + InitUnitAddressTextOffset, sizeof text);
    // A unit without an address text names no unit: nothing is read.
    if (text.isNull()) {
        CompleteWithError(request, ErrNotHandled);
        return;
    }
    // A request refused for want of the host's service entry claims no
    // row: the unit stays as unregistered as it was.
    if (HostService == nullptr) {
        CompleteWithError(request, ErrTimerCreate);
        return;
    }
    std::uint8_t address = UnitAddressFromText(text.get());

    UnitEntry* units = area.Units.get();
    for (std::int16_t row = 0; row < area.UnitCount; ++row) {
        UnitEntry& entry = units[row];
        if (entry.InUse == 0) {
            entry.InUse = 1;
            entry.UnitAddress = address;
        }
        if (entry.UnitAddress == address) {
            entry.TimeoutCount = 0;
            request->Unit = row;
            SubmitRequest(request, area);
            return;
        }
    }
    CompleteWithError(request, ErrNoUnitRow);
}

void Cancel(RequestBlock* request, ChannelArea& area) {
    request->Busy = 0;
    if (QueueRemove(&area.SendQueue, request) != 0) {
        ForgetPerformedWrite(area, request);
        return;
    }
    if (QueueRemove(&area.ReplyQueue, request) != 0) return;
    request->DriverError = ErrNotQueued;
}

void ReleaseUnit(RequestBlock* request, ChannelArea& area) {
    UnitEntry* row = UnitRow(area, request->Unit);
    if (row != nullptr && row->InUse != 0) {
        row->InUse = 0;
    } else {
        request->DriverError = ErrUnitNotClaimed;
    }
    CompleteRequest(request);
}

namespace {

void TakeBack(BravikQueue* queue) {
    while (RequestBlock* queued = QueueGet(queue)) {
        queued->Busy = 0;
        queued->Status = StatusAborted;
    }
}

// Hands every queued request back to the host, in queue order: Busy 0 and
// Status 8194, not completed. A write that the card already took cannot be
// taken back: it is completed as done, as its Receive would have, so that a
// host does not send it again (a counter would be reloaded twice). That is
// the write whose reply waits for the Receive, and the write that its reply
// timeout put back into the SendQueue after its frame was performed.
void TakeBackQueued(ChannelArea& area) {
    while (RequestBlock* queued = QueueGet(&area.SendQueue)) {
        if (CompleteIfPerformed(area, queued)) continue;
        queued->Busy = 0;
        queued->Status = StatusAborted;
    }
    RequestBlock* waiting = QueuePeek(&area.ReplyQueue);
    if (waiting != nullptr && waiting->Command == CmdWrite &&
        static_cast<std::int16_t>(area.RxLength) > 0 && Card.LastCardResult == CardOk) {
        DecodeReply(area);
    }
    TakeBack(&area.ReplyQueue);
}

}  // namespace

void Abort(RequestBlock* request, ChannelArea& area) {
    TakeBackQueued(area);
    CompleteRequest(request);
}

void CloseChannel(RequestBlock* request, ChannelArea& area) {
    // The host's memory is no longer used after the close: a request still
    // queued would otherwise stay Busy for ever.
    TakeBackQueued(area);
    if (area.TimeoutTimer != -1) DeleteTimer(area.TimeoutTimer);
    if (area.CycleTimer != -1) DeleteTimer(area.CycleTimer);
    // Only the handle that this channel's open loaded is freed, whatever the
    // simulation switch says now.
    if (Card.HardwareLoaded != 0) {
        FreeHardware(Card.HardwareHandle);
        Card.HardwareLoaded = 0;
    }
    ChannelSlots[request->Channel] = nullptr;
    // The memory is left as a new channel starts, so that a host that opens
    // the channel again on it gets a working channel; the counters, the
    // trace mode and the monitor stay as the host left them.
    area.State = StateIdle;
    area.TraceError = 0;
    area.RxLength = 0;
    area.TxLength = 0;
    CompleteRequest(request);
}

void GetStatistics(RequestBlock* request, ChannelArea& area) {
    std::memcpy(request->Params.get(), &area.Stats, sizeof(Statistics));
    if (request->Unit != 0) {
        for (int i = 0; i < CounterCount; ++i) area.Stats.Counters[i] = 0;
    }
    CompleteRequest(request);
}

}  // namespace vortan
