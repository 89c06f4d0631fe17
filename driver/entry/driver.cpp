// The exported entry: command dispatch and the one completion routine.
#include <cstdio>
#include <cstring>

#include "channel/channel_area.h"
#include "channel/lifecycle.h"
#include "config/card_config.h"
#include "entry/module.h"
#include "platform/trace_hooks.h"
#include "transaction/transaction.h"
#include "vortan/bravik.h"

namespace vortan {

namespace {

// The status of a failed request: its ErrorMap row's, else 8200 with a
// report to the host library.
[[gnu::noinline]] void TranslateError(RequestBlock* request) {
    for (const ErrorMapRow& row : ErrorMap) {
        if (row.Code == 0xFFFFFFFFu) break;
        if (row.Code == request->DriverError) {
            request->Status = row.HostStatus;
            break;
        }
    }
    if (request->Status == 0) {
        request->Status = StatusUntranslated;
        ReportError(request);
    }
}

// Every completion runs this; it is expanded into both of its callers so
// that a completion costs one call less.
[[gnu::always_inline]] inline void Finish(RequestBlock* request) {
    request->Status = 0;
    request->SubStatus = 0;
    if (request->DriverError != 0) TranslateError(request);
    request->Timing = EndTiming(request->Timing);
    request->Busy = 0;
}

}  // namespace

void FinishRequest(RequestBlock* request) { Finish(request); }

void CompleteRequest(RequestBlock* request) {
    Finish(request);
    if (CompletionFn* completion = request->Completion.get()) {
        VORTAN_TRACED_COMPLETION(completion, request);
    }
}

namespace {

bool NeverCompleted(std::int8_t command) {
    return command == CmdCancel || command == CmdReceive || command == CmdSetMonitor;
}

bool ValidDataType(std::int32_t type) {
    return type >= 0 && type < DataTypeRows && !DataTypeTable()[type].Name.isNull();
}

void GetDriverInfoCommand(RequestBlock* request) {
    auto* out = static_cast<unsigned char*>(request->Params.get());
    std::uint32_t address = Ptr32<DriverInfoBlock>::toRaw(&DriverInfo);
    std::memcpy(out, &address, 4);
    CompleteRequest(request);
}

void AttachCommand(RequestBlock* request) {
    auto* params = static_cast<AttachParams*>(request->Params.get());
    AttachHostService(params->HostService.get());
    if (HostService != nullptr) {
        for (ChannelArea* area : ChannelSlots) {
            if (area != nullptr) ResumeAfterAttach(*area);
        }
    }
    CompleteRequest(request);
}

void InitCardCommand(RequestBlock* request) {
    auto* params = static_cast<InitCardParams*>(request->Params.get());
    std::int16_t ok = initCard(params->CardName.get(), params->BoardCount, params->PortCount,
                               params->Boards.get(), params->Ports.get());
    request->Status = ok ? 0 : 1;
}

void ChannelCommand(RequestBlock* request) {
    request->Timing = StartTiming();
    ChannelArea* area = OpenChannelAt(request->Channel);
    if (area == nullptr) {
        request->DriverError = ErrChannelNotOpen;
        // Cancel, Receive and SetMonitor are never completed: a Cancel names
        // a request that may already have been completed, a Receive has no
        // completion of its own, and the Completion field of a SetMonitor
        // holds the monitor. They get the error without the callback.
        if (NeverCompleted(request->Command)) {
            FinishRequest(request);
        } else {
            CompleteRequest(request);
        }
        return;
    }
    switch (request->Command) {
        case CmdInitChannel: InitChannel(request); break;
        case CmdInitUnit: InitUnit(request, *area); break;
        case CmdRead:
        case CmdWrite:
        case CmdProbeUnit:
        case CmdReadAlt:
        case CmdWriteAlt: SubmitRequest(request, *area); break;
        case CmdCancel: Cancel(request, *area); break;
        case CmdReceive:
            ReceiveReply(*area);
            request->Busy = 0;
            break;
        case CmdGetTypeInfo: GetTypeInfo(request); break;
        case CmdReleaseUnit: ReleaseUnit(request, *area); break;
        case CmdAbort: Abort(request, *area); break;
        case CmdCloseChannel: CloseChannel(request, *area); break;
        case CmdGetStatistics: GetStatistics(request, *area); break;
        case CmdSetMonitor:
            SetMonitor(request, *area);
            request->Busy = 0;
            break;
        default:
            CompleteWithError(request, ErrNotHandled);
            break;
    }
}

}  // namespace

void GetTypeInfo(RequestBlock* request) {
    auto* out = static_cast<unsigned char*>(request->Params.get());
    auto put = [out](int word, std::int16_t value) { std::memcpy(out + 2 * word, &value, 2); };
    if (!ValidDataType(request->DataType)) {
        request->DriverError = ErrBadDataType;
        put(0, 1);
        put(1, 1);
    } else {
        std::int16_t bits = request->ElementBits;
        // The largest block a read of this type and width is served with
        // (the submission's rules): the 16 points of the digital or counter
        // word in elements that fill it exactly, or the 16 analog channels
        // in 16-bit elements; 0 where no block of that width is served.
        std::int16_t perBlock = 0;
        if (request->DataType == TypeAI || request->DataType == TypeAO) {
            if (bits == 16) perBlock = 16;
        } else if (bits > 0 && bits <= 16 && 16 % bits == 0) {
            perBlock = static_cast<std::int16_t>(16 / bits);
        }
        put(0, bits);
        put(1, perBlock);
        put(2, perBlock);
    }
    CompleteRequest(request);
}

void FormatAddress(RequestBlock* request) {
    if (!ValidDataType(request->DataType)) {
        request->DriverError = ErrBadDataType;
    } else {
        const DataTypeEntry& row = DataTypeTable()[request->DataType];
        std::int32_t number = request->Address;
        if (row.AddressDivisor != request->ElementBits && row.AddressDivisor != 0) {
            number /= row.AddressDivisor;
        }
        // "%s%u" with a two-letter name and a 32-bit number needs 13 bytes.
        char text[16];
        std::snprintf(text, sizeof text, "%s%u", row.Name.get(), static_cast<unsigned>(number));
        std::memcpy(request->Params.get(), text, std::strlen(text) + 1);
    }
    CompleteRequest(request);
}

}  // namespace vortan

using namespace vortan;

extern "C" std::int32_t VORTAN_CALL Driver(RequestBlock* request) {
    if (!(DriverInfo.KeepWriteStatus == 1 && request->Command == CmdWrite)) {
        request->DriverError = 0;
        request->Status = 0;
        request->SubStatus = 0;
    }
    request->Busy = 1;
    switch (request->Command) {
        case CmdAttach: AttachCommand(request); return 0;
        case CmdOpenChannel: OpenChannel(request); return 0;
        case CmdFormatAddress: FormatAddress(request); return 0;
        case CmdGetDriverInfo: GetDriverInfoCommand(request); return 0;
        case CmdInitCard: InitCardCommand(request); return 0;
        case CmdNoOperation: return 0;
        case CmdPing: return 1;
        default: ChannelCommand(request); return 0;
    }
}
