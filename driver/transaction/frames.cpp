// Request frames and reply decoding.
#include <algorithm>
#include <cstring>

#include "entry/module.h"
#include "transaction/transaction.h"
#include "vortan/bravik.h"

namespace vortan {

namespace {

struct Prefix {
    std::uint8_t first;
    std::uint8_t second;
};

// Read and probe prefixes by data type 1..5. DO and AO reads use the digit
// zero as their second character.
constexpr Prefix ReadPrefix[6] = {{0, 0}, {'D', 'I'}, {'D', '0'}, {'A', 'I'}, {'A', '0'},
                                  {'C', 'N'}};
constexpr Prefix WritePrefix[6] = {{0, 0}, {0, 0}, {'D', 'O'}, {'A', 'I'}, {'A', 'O'},
                                   {'C', 'N'}};
constexpr char DiWriteFrame[] = "DI ERROR";

bool KnownType(std::int32_t type) { return type >= TypeDI && type <= TypeCN; }

std::uint8_t* PutFields(std::uint8_t* p, const RequestBlock* request) {
    *p++ = static_cast<std::uint8_t>(request->DataType);
    *p++ = request->Qualifier;
    *p++ = static_cast<std::uint8_t>(request->Address);
    *p++ = static_cast<std::uint8_t>(request->Count);
    return p;
}

std::uint8_t* PutReadFrame(std::uint8_t* p, const RequestBlock* request) {
    if (KnownType(request->DataType)) {
        const Prefix& prefix = ReadPrefix[request->DataType];
        *p++ = prefix.first;
        *p++ = prefix.second;
    }
    return PutFields(p, request);
}

std::uint8_t* PutWriteFrame(std::uint8_t* p, const RequestBlock* request) {
    if (request->DataType == TypeDI) {
        std::memcpy(p, DiWriteFrame, 8);
        return p + 8;
    }
    if (!KnownType(request->DataType)) return p;
    const Prefix& prefix = WritePrefix[request->DataType];
    *p++ = prefix.first;
    *p++ = prefix.second;
    p = PutFields(p, request);
    std::uint16_t value;
    std::memcpy(&value, request->Params.get(), 2);
    return PutWordBigEndian(p, value);
}

// Sets the frame's length and queues its request for the reply.
bool FrameBuilt(ChannelArea& area, RequestBlock* request, const std::uint8_t* end) {
    area.TxLength = static_cast<std::uint16_t>(end - area.TxBuffer);
    QueuePut(&area.ReplyQueue, request);
    return true;
}

// A write the card already took is completed as done instead of framed
// again: the cycle goes on as after a refused request. Out of line, so that
// the reads' path keeps its registers.
[[gnu::noinline]] bool FrameWrite(ChannelArea& area, RequestBlock* request) {
    if (CompleteIfPerformed(area, request)) return false;
    return FrameBuilt(area, request, PutWriteFrame(area.TxBuffer, request));
}

}  // namespace

std::uint8_t* PutWordBigEndian(std::uint8_t* position, std::uint16_t value) {
    position[0] = static_cast<std::uint8_t>(value >> 8);
    position[1] = static_cast<std::uint8_t>(value);
    return position + 2;
}

bool BuildRequestFrame(ChannelArea& area) {
    RequestBlock* request = QueueGet(&area.SendQueue);
    if (request == nullptr) {
        area.State = StateIdle;
        return false;
    }
    std::uint8_t* start = area.TxBuffer;
    std::uint8_t* end;
    switch (request->Command) {
        case CmdInitUnit:
        case CmdProbeUnit:
            request->DataType = TypeDI;
            request->Address = 0;
            request->Count = 16;
            request->Qualifier = 0;
            request->ElementBits = 1;
            end = PutReadFrame(start, request);
            break;
        case CmdRead: end = PutReadFrame(start, request); break;
        case CmdWrite: return FrameWrite(area, request);
        default:
            CompleteWithError(request, ErrNotHandled);
            return false;
    }
    return FrameBuilt(area, request, end);
}

void SwapBytePairs(const std::uint8_t* source, std::uint8_t* destination, std::int32_t count) {
    if (count <= 1) return;
    for (std::int32_t i = 0; i + 1 < count; i += 2) {
        destination[i] = source[i + 1];
        destination[i + 1] = source[i];
    }
}

void DecodeReply(ChannelArea& area) {
    RequestBlock* request = QueueGet(&area.ReplyQueue);
    if (request == nullptr) return;
    if (UnitEntry* unit = UnitRow(area, request->Unit)) unit->TimeoutCount = 0;
    switch (request->Command) {
        case CmdInitUnit:
        case CmdRead:
        case CmdProbeUnit: {
            std::int32_t bytes = static_cast<std::int32_t>(request->Count) *
                                 static_cast<std::int32_t>(request->ElementBits) / 8;
            // Submission refuses a read whose bytes its reply cannot carry
            // whole; the copy stays inside the reply, the receive buffer and
            // the data bytes in front of the retry counter all the same.
            bytes = std::min({bytes, static_cast<std::int32_t>(area.RxLength),
                              static_cast<std::int32_t>(FrameBufferSize),
                              static_cast<std::int32_t>(DataBytes)});
            SwapBytePairs(area.RxBuffer, static_cast<std::uint8_t*>(request->Params.get()),
                          bytes);
            break;
        }
        case CmdWrite: break;
        default:
            CountEvent(area.Stats, CounterRejected);
            request->DriverError = ErrNotHandled;
            break;
    }
    CompleteRequest(request);
}

}  // namespace vortan
