// libFuzzer target: request frames of any bytes and length through the
// frame executor on the virtual card, a few frames per input so that the
// card state carries from one to the next. After every frame: the reply
// stays inside the 500-byte RxBuffer, nothing but the reply changes in the
// channel memory, the card record keeps the members the executor does not
// own, and the images hold bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bravik/bravik_host.h"
#include "bravik/low_arena.h"
#include "fuzz_input.h"
#include "testing/test_access.h"
#include "vcard/virtual_card.h"
#include "vortan/driver.h"

using namespace vortan;

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "frame executor: %s\n", what);
    std::abort();
}

ChannelArea* Area = nullptr;
long MonitorCalls = 0;

void VORTAN_CALL Monitor(const char* label, const std::uint8_t* buffer, std::uint16_t length) {
    if (label == nullptr || std::strlen(label) > 64) Fail("monitor label");
    if (buffer != Area->TxBuffer && buffer != Area->RxBuffer) Fail("monitor frame outside the buffers");
    if (length > FrameBufferSize) Fail("monitor frame longer than its buffer");
    ++MonitorCalls;
}

// The members of the card record that the executor does not write.
struct Fixed {
    std::int32_t IoAddress, BoardIndex, BoardBase[2], BoardStatus[2], HardwareHandle, Loaded;
    std::int32_t Sim[5], Debug, Gain[AnalogChannels];
};

Fixed Snapshot() {
    Fixed f{};
    f.IoAddress = Card.IoAddress;
    f.BoardIndex = Card.BoardIndex;
    std::memcpy(f.BoardBase, Card.BoardBase, sizeof f.BoardBase);
    std::memcpy(f.BoardStatus, Card.BoardStatus, sizeof f.BoardStatus);
    f.HardwareHandle = Card.HardwareHandle;
    f.Loaded = Card.HardwareLoaded;
    f.Sim[0] = Card.SimulateDigInputs;
    f.Sim[1] = Card.SimulateDigOutputs;
    f.Sim[2] = Card.SimulateAnaInputs;
    f.Sim[3] = Card.SimulateAnaOutputs;
    f.Sim[4] = Card.SimulateVortan;
    f.Debug = Card.Debug;
    std::memcpy(f.Gain, Card.Gain, sizeof f.Gain);
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in{data, size};
    ResetModuleState();
    bravik::Arena::instance().reset();

    vcard::CardConfig config;
    config.base = 0x220;
    config.conversionPolls = in.u8();  // above 200 every conversion fails
    config.inputPattern = in.u16();
    vcard::VirtualCard card(config, [] { return 1000.0; });
    bravik::SetPortBackend(&card);
    card.load(0x220, 16);

    std::uint8_t flags = in.u8();
    Card.SimulateDigInputs = flags & 1;
    Card.SimulateDigOutputs = flags >> 1 & 1;
    Card.SimulateAnaOutputs = flags >> 2 & 1;
    Card.SimulateVortan = (flags >> 3 & 7) == 7;
    Card.HardwareLoaded = (flags >> 3 & 7) != 6;  // as a channel that loaded the card
    if (flags & 0x40) SetupBoard(0, 0x220);
    if (flags & 0x80) SetupBoard(static_cast<std::int32_t>(in.u8() % 3), 0x200 + 2 * in.u8());
    for (auto& g : Card.Gain) {
        std::uint8_t v = in.u8();
        g = v < 200 ? v % 5 : static_cast<std::int32_t>(static_cast<std::int8_t>(v));
    }
    Card.TestCounter = static_cast<std::int16_t>(in.u16()) * (in.u8() % 3);
    Card.DigOutputLow = in.u8();
    Card.DigOutputHigh = in.u8();

    Area = static_cast<ChannelArea*>(bravik::Arena::instance().alloc(sizeof(ChannelArea)));
    Area->Monitor.set(&Monitor);
    Area->TraceMode = in.u8() % 4;
    auto* request = static_cast<RequestBlock*>(bravik::Arena::instance().alloc(sizeof(RequestBlock)));

    for (int frame = 0; frame < 8 && in.n > 0; ++frame) {
        static const std::int8_t commands[] = {CmdRead, CmdWrite, CmdInitUnit, CmdProbeUnit};
        std::uint8_t c = in.u8();
        request->Command = c < 250 ? commands[c % 4] : static_cast<std::int8_t>(in.u8());
        std::size_t bytes = in.u8() % 16;
        if (bytes > 12) bytes = FrameBufferSize;
        for (std::size_t i = 0; i < bytes; ++i) Area->TxBuffer[i] = in.u8();
        Area->TxLength = static_cast<std::uint16_t>(in.u16() % (FrameBufferSize + 1));

        Fixed before = Snapshot();
        static ChannelArea copy;
        std::memcpy(&copy, Area, sizeof copy);
        ExecuteFrame(*Area, request);

        if (Area->RxLength > FrameBufferSize) Fail("RxLength beyond the RxBuffer");
        if (Area->RxLength % 2 != 0) Fail("a reply of an odd number of bytes");
        Fixed after = Snapshot();
        if (std::memcmp(&before, &after, sizeof before) != 0) {
            Fail("the executor changed a member of the card record it does not own");
        }
        // Only the reply may change in the channel memory.
        std::memcpy(copy.RxBuffer, Area->RxBuffer, sizeof copy.RxBuffer);
        copy.RxLength = Area->RxLength;
        if (std::memcmp(&copy, Area, sizeof copy) != 0) {
            Fail("the executor changed the channel memory outside the reply");
        }
        if (Card.DigOutputLow > 255 || Card.DigOutputHigh > 255) Fail("a digital image above 255");
        for (int ch = 0; ch < AnalogChannels; ++ch) {
            if (Card.AnaOutputHigh[ch] < 0 || Card.AnaOutputHigh[ch] > 255 ||
                Card.AnaOutputLow[ch] < 0 || Card.AnaOutputLow[ch] > 255) {
                Fail("an analog image outside 0..255");
            }
            if (Card.AnaInputReady[ch] != 0 && Card.AnaInputReady[ch] != 1) Fail("AnaInputReady");
        }
    }
    bravik::SetPortBackend(nullptr);
    return 0;
}
