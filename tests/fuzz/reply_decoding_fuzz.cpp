// libFuzzer target: reply decoding with any RxBuffer, RxLength, Count and
// ElementBits. The data buffer is exactly 258 bytes in the low arena, so
// AddressSanitizer sees a write beyond it; the retry counter in bytes 256
// and 257 must stay as it was; the copy stays within the reply, the
// RxBuffer and the 256 data bytes, and exchanges each byte pair; the
// request is completed once and leaves the ReplyQueue.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bravik/bravik_host.h"
#include "bravik/low_arena.h"
#include "fuzz_input.h"
#include "testing/test_access.h"
#include "vortan/bravik.h"
#include "vortan/driver.h"

using namespace vortan;

namespace {

[[noreturn]] void Fail(const char* what) {
    // The abort is what makes libFuzzer count the input as a failure and keep it; a plain return
    // would let a broken rule pass.
    std::fprintf(stderr, "reply decoding: %s\n", what);
    std::abort();
}

int Completions = 0;
void VORTAN_CALL Completion(RequestBlock*) { ++Completions; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in{data, size};
    ResetModuleState();
    bravik::Arena& arena = bravik::Arena::instance();
    arena.reset();
    bravik::ResetReportErrors();
    bravik::SetReportErrorEcho(false);

    auto* area = static_cast<ChannelArea*>(arena.alloc(sizeof(ChannelArea)));
    auto* units = static_cast<UnitEntry*>(arena.alloc(sizeof(UnitEntry) * 4));
    area->Units.set(units);
    area->UnitCount = 4;
    auto* request = static_cast<RequestBlock*>(arena.alloc(sizeof(RequestBlock)));
    auto* buffer = static_cast<std::uint8_t*>(arena.alloc(258));

    static const std::int8_t commands[] = {CmdRead, CmdInitUnit, CmdProbeUnit, CmdWrite};
    std::uint8_t c = in.u8();
    // 240 of the 256 byte values pick one of the four listed commands; the other 16 take the next
    // byte as the command, so codes outside the list get tried too.
    request->Command = c < 240 ? commands[c % 4] : static_cast<std::int8_t>(in.u8());
    request->Count = static_cast<std::int16_t>(in.u16());
    request->ElementBits = static_cast<std::int16_t>(in.u16());
    // The byte is sign-extended, so units run from -128 to 127 while the table has rows 0 to 3.
    request->Unit = static_cast<std::int16_t>(static_cast<std::int8_t>(in.u8()));
    request->Params.set(buffer);
    request->Completion.set(&Completion);
    for (int i = 0; i < 258; ++i) buffer[i] = in.u8();
    std::uint8_t before[258];
    std::memcpy(before, buffer, sizeof before);

    area->RxLength = in.u16();
    std::size_t rxBytes = std::min<std::size_t>(in.n, FrameBufferSize);
    for (std::size_t i = 0; i < rxBytes; ++i) area->RxBuffer[i] = in.u8();
    std::uint8_t rx[FrameBufferSize];
    std::memcpy(rx, area->RxBuffer, sizeof rx);

    QueuePut(&area->ReplyQueue, request);
    Completions = 0;
    std::int32_t rejectedBefore = area->Stats.Counters[CounterRejected];
    DecodeReply(*area);

    if (Completions != 1) Fail("the request was not completed exactly once");
    if (QueuePeek(&area->ReplyQueue) != nullptr) Fail("the request stayed in the ReplyQueue");
    if (std::memcmp(rx, area->RxBuffer, sizeof rx) != 0) Fail("the RxBuffer changed");
    if (buffer[256] != before[256] || buffer[257] != before[257]) {
        Fail("the retry counter behind the 256 data bytes was overwritten");
    }
    bool copies = request->Command == CmdRead || request->Command == CmdInitUnit ||
                  request->Command == CmdProbeUnit;
    std::int32_t bytes = 0;
    if (copies) {
        // Both factors are 16-bit values, so the product is at most 2^30 in size and fits 32 bits.
        // A Count of 16 with 1 bit gives 2 bytes; 3 elements of 16 bits give 6.
        bytes = static_cast<std::int32_t>(request->Count) * request->ElementBits / 8;
        bytes = std::min<std::int32_t>({bytes, area->RxLength, FrameBufferSize, 256});
        // A negative Count or width makes the product negative, which stands for nothing copied.
        if (bytes < 0) bytes = 0;
        // Bytes are exchanged in pairs, so an odd last byte is not copied: 5 becomes 4.
        bytes &= ~1;
    } else if (request->Command != CmdWrite) {
        if (request->DriverError != ErrNotHandled) Fail("a rejected reply without driver error 15");
        if (area->Stats.Counters[CounterRejected] != rejectedBefore + 1) Fail("counter 2");
    }
    for (std::int32_t i = 0; i < 256; ++i) {
        // i ^ 1 swaps the neighbours of a pair: byte 0 comes from rx[1] and byte 1 from rx[0]. As
        // bytes is even, the partner stays within the copied part. With bytes at 0, as for a write
        // or a rejected reply, the whole buffer must be unchanged.
        std::uint8_t expect = i < bytes ? rx[i ^ 1] : before[i];
        if (buffer[i] != expect) Fail("a data byte differs from the exchanged reply");
    }
    return 0;
}
