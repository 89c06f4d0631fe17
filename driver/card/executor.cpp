// The frame executor plays the remote device at the far end of the channel.
#include "card/executor.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "card/card_state.h"
#include "transaction/transaction.h"

namespace vortan {

namespace {

// Frame positions.
constexpr int PosType = 2;
constexpr int PosAddress = 4;
constexpr int PosCount = 5;
constexpr int PosValueHigh = 6;
constexpr int PosValueLow = 7;
constexpr int ReadFrameLength = 6;
constexpr int WriteFrameLength = 8;

constexpr char DiWriteFrame[] = "DI ERROR";

struct Frame {
    std::int32_t type;
    std::int32_t address;
    std::int32_t count;
    std::int32_t valueHigh;
    std::int32_t valueLow;
};

Frame ReadFields(const ChannelArea& area) {
    const std::uint8_t* tx = area.TxBuffer;
    return {tx[PosType], tx[PosAddress], tx[PosCount], tx[PosValueHigh], tx[PosValueLow]};
}

void PutReplyWord(ChannelArea& area, int element, std::int32_t high, std::int32_t low) {
    area.RxBuffer[2 * element] = static_cast<std::uint8_t>(high);
    area.RxBuffer[2 * element + 1] = static_cast<std::uint8_t>(low);
}

void ReplyOk(ChannelArea& area) {
    area.RxLength = 2;
    area.RxBuffer[0] = 'o';
    area.RxBuffer[1] = 'k';
}

void ProbeReply(ChannelArea& area) {
    area.RxLength = 2;
    PutReplyWord(area, 0, 0, 0);
    TraceTransmit("Init Request ", area);
}

// True while the register operations reach the real card: with
// SimulateVortan on they return 0 without touching a port.
bool CardIsReal() { return Card.SimulateVortan == 0; }

// Sets the channel's gain code on the amplifier; the amplifier's gain is
// remembered only when the card took it.
std::int32_t ProgramGain(std::int32_t channel) {
    std::int32_t code = SetGain(Card.Gain[channel]);
    if (code == CardOk && CardIsReal()) Card.GainProgrammed = Card.Gain[channel];
    return code;
}

// Writes both halves of the digital outputs. An image half takes its new
// byte only when the card took it, so that the images always hold what the
// card was last given and a refused write never reaches the card later
// with another output's write. Returns the code of the write of half 1.
std::int32_t SetDigitalOutputs(std::uint16_t low, std::uint16_t high) {
    if (WriteDigitalOutputs(0, low) == CardOk) {
        Card.DigOutputLow = low;
        if (CardIsReal()) Card.CardDigOutputLow = low;
    }
    std::int32_t code = WriteDigitalOutputs(1, high);
    if (code == CardOk) {
        Card.DigOutputHigh = high;
        if (CardIsReal()) Card.CardDigOutputHigh = high;
    }
    return code;
}

// Writes a D/A channel; its image takes the value only when the card took it.
std::int32_t SetAnalogOutput(std::int32_t channel, std::int32_t high, std::int32_t low,
                             std::uint32_t value) {
    std::int32_t code = WriteAnalogOutput(channel, value);
    if (code == CardOk) {
        Card.AnaOutputHigh[channel] = high;
        Card.AnaOutputLow[channel] = low;
        if (CardIsReal()) {
            Card.CardAnaOutputHigh[channel] = high;
            Card.CardAnaOutputLow[channel] = low;
        }
    }
    return code;
}

// The simulation switches are read anew by every command 18. While
// SimulateVortan is on, frames change the images alone; when it goes off,
// the images are set back to what the real card holds, so that a read
// answers the card and the next single-output write starts from the card's
// outputs, not from outputs that were only simulated.
void FollowSimulationSwitch() {
    std::int32_t simulated = CardIsReal() ? 0 : 1;
    if (simulated == Card.ImagesSimulated) return;
    Card.ImagesSimulated = simulated;
    if (simulated != 0) return;  // the images start as the card stands
    Card.DigOutputLow = Card.CardDigOutputLow;
    Card.DigOutputHigh = Card.CardDigOutputHigh;
    for (int ch = 0; ch < 2; ++ch) {
        Card.AnaOutputHigh[ch] = Card.CardAnaOutputHigh[ch];
        Card.AnaOutputLow[ch] = Card.CardAnaOutputLow[ch];
    }
}

// Resets the counter and the outputs; returns 0 when the card took every
// reset, else the code of the first that failed.
[[gnu::noinline]] std::int32_t InitialiseCard() {
    Card.GainProgrammed = -1;
    std::int32_t result = LoadCounter(0, 0x7FFF);
    for (int ch = 0; ch < AnalogChannels; ++ch) Card.AnaInputReady[ch] = 0;
    // The output images follow the card's outputs to 0 where the card took
    // the 0, so that a read answers what the card holds and the next
    // single-output write starts from it.
    // SetDigitalOutputs gives the code of half 1; half 0 fails alike (the
    // guards are the same).
    std::int32_t codes[] = {SetDigitalOutputs(0, 0), SetAnalogOutput(0, 0, 0, 0),
                            SetAnalogOutput(1, 0, 0, 0)};
    for (std::int32_t code : codes) {
        if (result == CardOk) result = code;
    }
    // The channels without a D/A are images alone: they are reset with the
    // card, so only when the card took every reset. A reset that failed
    // ends the InitUnit with a failure, and a failed request changes no
    // image.
    if (result == CardOk) {
        for (int ch = 2; ch < AnalogChannels; ++ch) {
            Card.AnaOutputLow[ch] = 0;
            Card.AnaOutputHigh[ch] = 0;
        }
    }
    return result;
}

// The simulation counter counts on past 2^31 by wrapping, as a 32-bit
// register would, instead of overflowing a signed number: the sum is made in
// 64 bits and cut to 32 on purpose.
void AdvanceTestCounter(std::uint32_t step) {
    std::uint64_t next = std::uint64_t{static_cast<std::uint32_t>(Card.TestCounter)} + step;
    Card.TestCounter = static_cast<std::int32_t>(static_cast<std::uint32_t>(next));
}

int ReplyElements(std::int32_t count) { return std::min<std::int32_t>(count, MaxReplyElements); }

void ReadDigitalInputFrame(ChannelArea& area) {
    area.RxLength = 2;
    if (Card.SimulateDigInputs != 0) {
        PutReplyWord(area, 0, Card.TestCounter >> 8, Card.TestCounter);
    } else {
        std::uint8_t low = 0;
        std::uint8_t high = 0;
        Card.LastCardResult = ReadDigitalInputWord(&low, &high);
        PutReplyWord(area, 0, high, low);
    }
    TraceTransmit("DIGITAL INPUT Read Request ", area);
}

void ReadDigitalOutputFrame(ChannelArea& area) {
    area.RxLength = 2;
    AdvanceTestCounter(1);
    if (Card.SimulateDigOutputs != 0) {
        AdvanceTestCounter(1);
        SetDigitalOutputs(static_cast<std::uint16_t>(Card.TestCounter & 0xFF),
                          static_cast<std::uint16_t>((Card.TestCounter >> 8) & 0xFF));
    }
    PutReplyWord(area, 0, Card.DigOutputHigh, Card.DigOutputLow);
    TraceTransmit("DIGITAL OUTPUT Read Request ", area);
}

[[gnu::noinline]] void ReadAnalogInputFrame(ChannelArea& area) {
    Frame f = ReadFields(area);
    int elements = ReplyElements(f.count);
    area.RxLength = static_cast<std::uint16_t>(2 * elements);
    std::int32_t result = CardOk;
    for (int i = 0; i < elements; ++i) {
        std::int32_t channel = f.address + i;
        if (channel >= AnalogChannels) {
            // No such channel on the card: the element answers 0.
            PutReplyWord(area, i, 0, 0);
            continue;
        }
        if (Card.AnaInputReady[channel] == 0) {
            SelectChannel(channel);
            ProgramGain(channel);
            SetMode(1);
            Card.AnaInputReady[channel] = 1;
        }
        SelectChannel(channel);
        // The amplifier must hold this channel's own gain. A gain code the
        // card refuses (outside 0 to 4) leaves another channel's gain there:
        // such an element is not converted and the read fails.
        // (GainProgrammed is -1 while unknown, which a configured -1 must
        // not match.)
        std::int32_t gain = CardOk;
        if (CardIsReal() && (Card.GainProgrammed < 0 || Card.GainProgrammed != Card.Gain[channel])) {
            gain = ProgramGain(channel);
        }
        if (gain != CardOk) {
            if (result == CardOk) result = gain;
            PutReplyWord(area, i, 0, 0);
            continue;
        }
        std::uint8_t sample[2] = {0, 0};
        std::int32_t code = ConvertAnalogInput(sample);
        if (result == CardOk) result = code;
        PutReplyWord(area, i, sample[1], sample[0]);
    }
    // A conversion that failed (or was not made) is no sample: the first
    // failure code turns the transaction into the retry path, a read that
    // converted every element clears it.
    Card.LastCardResult = result;
    TraceTransmit("ANALOG INPUT Read Request ", area);
}

[[gnu::noinline]] void ReadAnalogOutputFrame(ChannelArea& area) {
    Frame f = ReadFields(area);
    int elements = ReplyElements(f.count);
    area.RxLength = static_cast<std::uint16_t>(2 * elements);
    for (int i = 0; i < elements; ++i) {
        std::int32_t channel = f.address + i;
        if (channel >= AnalogChannels) {
            PutReplyWord(area, i, 0, 0);
        } else {
            PutReplyWord(area, i, Card.AnaOutputHigh[channel], Card.AnaOutputLow[channel]);
        }
    }
    TraceTransmit("ANALOG OUTPUT Read Request ", area);
    if (Card.SimulateAnaOutputs == 0) return;

    // A ramp on D/A channel 0 and, for two elements, the falling ramp on 1.
    AdvanceTestCounter(2);
    if (static_cast<std::uint32_t>(Card.TestCounter) > 3999) Card.TestCounter = 0;
    // Each element answers what its D/A channel holds afterwards: the ramp
    // value when the D/A took it, else the value it kept.
    std::int32_t v = Card.TestCounter;
    SetAnalogOutput(0, (v >> 8) & 0xFF, v & 0xFF,
                    static_cast<std::uint32_t>(SignedWordFromBytes((v >> 8) & 0xFF, v & 0xFF)));
    PutReplyWord(area, 0, Card.AnaOutputHigh[0], Card.AnaOutputLow[0]);
    if (f.count == 2) {
        std::int32_t w = 4000 - Card.TestCounter;
        SetAnalogOutput(1, (w >> 8) & 0xFF, w & 0xFF, static_cast<std::uint32_t>(w));
        PutReplyWord(area, 1, Card.AnaOutputHigh[1], Card.AnaOutputLow[1]);
    }
}

[[gnu::noinline]] void ReadCounterFrame(ChannelArea& area) {
    area.RxLength = 2;
    if (Card.SimulateDigOutputs != 0 || Card.SimulateAnaOutputs != 0) {
        PutReplyWord(area, 0, Card.TestCounter >> 8, Card.TestCounter);
        char label[48];
        std::snprintf(label, sizeof label, "------ TESTCOUNTER [%d] ------ ",
                      static_cast<int>(Card.TestCounter));
        TraceTransmit(label, area);
    } else {
        std::int32_t count = 0;
        Card.LastCardResult = ReadCounter(&count);
        PutReplyWord(area, 0, count >> 8, count);
        TraceTransmit("COUNTER Read Request ", area);
    }
}

// The paths other than the digital input read are kept out of line: the
// registers and the stack that they need then cost the most frequent frame
// nothing.
void ReadFrame(ChannelArea& area) {
    if (area.TxLength < ReadFrameLength) return;  // no data type in the frame
    switch (area.TxBuffer[PosType]) {
        case TypeDI: ReadDigitalInputFrame(area); break;
        case TypeDO: ReadDigitalOutputFrame(area); break;
        case TypeAI: ReadAnalogInputFrame(area); break;
        case TypeAO: ReadAnalogOutputFrame(area); break;
        case TypeCN: ReadCounterFrame(area); break;
        default: break;
    }
}

// Digital inputs cannot be written: the write is answered, traced, and the
// request ends with a data type error.
void WriteDigitalInputFrame(ChannelArea& area, RequestBlock* request) {
    ReplyOk(area);
    request->DriverError = ErrBadDataType;
    TraceTransmit("DIGITAL INPUT: Error Write Request", area);
}

void WriteDigitalOutputFrame(ChannelArea& area, const Frame& f) {
    std::int32_t output = f.address;
    bool on = f.valueLow == 1;
    auto word = static_cast<std::uint16_t>((Card.DigOutputHigh << 8) | Card.DigOutputLow);
    if (output < 16) {
        auto bit = static_cast<std::uint16_t>(1u << output);
        word = on ? static_cast<std::uint16_t>(word | bit) : static_cast<std::uint16_t>(word & ~bit);
    }
    Card.LastCardResult = SetDigitalOutputs(static_cast<std::uint16_t>(word & 0xFF),
                                            static_cast<std::uint16_t>(word >> 8));
    ReplyOk(area);
    TraceTransmit("DIGITAL OUTPUT: Write Request ", area);
}

void WriteAnalogOutputFrame(ChannelArea& area, const Frame& f) {
    std::int32_t channel = f.address;
    // A write frame carries one value: element 0 takes it, and a count above
    // 1 adds nothing.
    if (f.count > 0 && channel < AnalogChannels) {
        std::int32_t v = WordFromBytes(f.valueHigh, f.valueLow);
        if (channel == 0 || channel == 1) {
            // A value the D/A cannot take fails the write and leaves the
            // image as the D/A holds it (submission refuses it already).
            Card.LastCardResult = v <= 4095 ? SetAnalogOutput(channel, f.valueHigh, f.valueLow,
                                                              static_cast<std::uint32_t>(v))
                                            : CardBadGainOrValue;
        } else {
            // Channels without a D/A: the image alone keeps the value.
            Card.AnaOutputHigh[channel] = f.valueHigh;
            Card.AnaOutputLow[channel] = f.valueLow;
        }
    }
    ReplyOk(area);
    TraceTransmit("ANALOG OUTPUT: Write Request", area);
}

[[gnu::noinline]] void WriteFrame(ChannelArea& area, RequestBlock* request) {
    if (area.TxLength == WriteFrameLength && std::memcmp(area.TxBuffer, DiWriteFrame, 8) == 0) {
        WriteDigitalInputFrame(area, request);
        return;
    }
    if (area.TxLength < WriteFrameLength) return;  // no data type in the frame
    Frame f = ReadFields(area);
    switch (f.type) {
        case TypeDI: WriteDigitalInputFrame(area, request); break;
        case TypeDO: WriteDigitalOutputFrame(area, f); break;
        case TypeAI:
            ReplyOk(area);
            TraceTransmit("ANALOG INPUT: Error Write Request", area);
            break;
        case TypeAO: WriteAnalogOutputFrame(area, f); break;
        case TypeCN:
            // A counter that was not loaded is a failed write, like any
            // other output write the card did not take.
            Card.LastCardResult = LoadCounter(0, WordFromBytes(f.valueHigh, f.valueLow));
            ReplyOk(area);
            TraceTransmit("COUNTER: Write Request ", area);
            break;
        default: break;
    }
}

}  // namespace

std::int32_t WordFromBytes(std::int32_t high, std::int32_t low) { return high * 256 + low; }

std::int32_t SignedWordFromBytes(std::int32_t high, std::int32_t low) {
    std::int32_t v = high * 256 + low;
    return v > 32768 ? v - 65536 : v;
}

void ExecuteFrame(ChannelArea& area, RequestBlock* request) {
    // Every frame is judged by its own card accesses: a code that an earlier
    // frame left must not fail this one.
    Card.LastCardResult = CardOk;
    FollowSimulationSwitch();
    switch (request->Command) {
        case CmdInitUnit:
            // A unit is set up only when the card took its reset: a card out
            // of reach fails the probe, which then takes the retry path.
            Card.LastCardResult = InitialiseCard();
            ProbeReply(area);
            break;
        case CmdProbeUnit: ProbeReply(area); break;
        case CmdRead: ReadFrame(area); break;
        case CmdWrite: WriteFrame(area, request); break;
        default: break;
    }
}

}  // namespace vortan
