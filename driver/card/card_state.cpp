// Register-level access to the ACL-812PG through the host's port operations.
#include "card/card_state.h"

#include "vortan/bravik.h"

namespace vortan {

namespace {

// Load-time values: everything 0 except the board status.
constexpr CardStateRecord MakeCardAtLoad() {
    CardStateRecord c{};
    c.BoardStatus[0] = BoardNotSetUp;
    c.BoardStatus[1] = BoardNotSetUp;
    c.GainProgrammed = -1;
    return c;
}
constexpr CardStateRecord CardAtLoad = MakeCardAtLoad();

}  // namespace

CardStateRecord Card = CardAtLoad;

void ResetCardState() { Card = CardAtLoad; }

namespace {

void Out(std::int32_t offset, std::int32_t value) {
    PortOut(Card.HardwareHandle, Card.BoardBase[Card.BoardIndex] + offset, value);
}

std::uint8_t In(std::int32_t offset) {
    return PortIn(Card.HardwareHandle, Card.BoardBase[Card.BoardIndex] + offset);
}

// The guards of every operation but SetupBoard: simulation, and a board
// that is set up and reachable through a loaded handle, whose ports are the
// ones the handle was loaded for (a channel opened before the card was
// configured holds a handle for another address). Returns true with the
// code to give when the operation must stop.
bool Guarded(std::int32_t& code) {
    if (Card.SimulateVortan != 0) {
        code = CardOk;
        return true;
    }
    if (Card.HardwareLoaded == 0 || Card.BoardStatus[Card.BoardIndex] == BoardNotSetUp ||
        Card.BoardBase[Card.BoardIndex] != Card.HardwareBase) {
        code = CardNotSetUp;
        return true;
    }
    return false;
}

}  // namespace

std::int32_t SetupBoard(std::int32_t index, std::int32_t address) {
    if (index != 0 && index != 1) return CardBadBoardIndex;
    if (address > 0x3F0 || address < 0x200 || (address & 1) != 0) {
        Card.BoardStatus[index] = BoardNotSetUp;
        return CardBadAddress;
    }
    Card.BoardIndex = index;
    Card.BoardBase[index] = address;
    Card.BoardStatus[index] = 0;
    return CardOk;
}

std::int32_t WriteDigitalOutputs(std::int32_t half, std::int32_t byte) {
    std::int32_t code;
    if (Guarded(code)) return code;
    if (half == 0) {
        Out(RegDoLow, byte);
    } else if (half == 1) {
        Out(RegDoHigh, byte);
    } else {
        return CardBadHalf;
    }
    return CardOk;
}

std::int32_t ReadDigitalInputs(std::int32_t half, std::uint8_t* byte) {
    std::int32_t code;
    if (Guarded(code)) return code;
    if (half == 0) {
        *byte = In(RegDiLow);
    } else if (half == 1) {
        *byte = In(RegDiHigh);
    } else {
        return CardBadHalf;
    }
    return CardOk;
}

std::int32_t ReadDigitalInputWord(std::uint8_t* low, std::uint8_t* high) {
    std::int32_t code;
    if (Guarded(code)) return code;
    *low = In(RegDiLow);
    *high = In(RegDiHigh);
    return CardOk;
}

std::int32_t LoadCounter(std::int32_t mode, std::int32_t count) {
    std::int32_t code;
    if (Guarded(code)) return code;
    if (mode < 0 || mode > 5) return CardBadCounterMode;
    // Counter 0, low byte then high byte, mode 0, binary.
    Out(RegCounterControl, 0x30);
    Out(RegCounter0, count);
    Out(RegCounter0, count >> 8);
    return CardOk;
}

std::int32_t ReadCounter(std::int32_t* result) {
    std::int32_t code;
    if (Guarded(code)) return code;
    Out(RegCounterControl, 0x00);  // latch counter 0
    std::int32_t low = In(RegCounter0);
    std::int32_t high = In(RegCounter0);
    *result = low | (high << 8);
    return CardOk;
}

std::int32_t SelectChannel(std::int32_t channel) {
    std::int32_t code;
    if (Guarded(code)) return code;
    if (channel < 0 || channel > 15) return CardBadMuxChannel;
    Out(RegMux, channel);
    return CardOk;
}

std::int32_t SetGain(std::int32_t gain) {
    std::int32_t code;
    if (Guarded(code)) return code;
    if (gain < 0 || gain > 4) return CardBadGainOrValue;
    Out(RegGain, gain);
    return CardOk;
}

std::int32_t SetMode(std::int32_t mode) {
    std::int32_t code;
    if (Guarded(code)) return code;
    if (mode < 0 || mode > 7) return CardBadMode;
    Out(RegMode, mode);
    return CardOk;
}

std::int32_t ConvertAnalogInput(std::uint8_t sample[2]) {
    std::int32_t code;
    if (Guarded(code)) return code;
    Out(RegMode, 1);
    Out(RegTrigger, 0);
    for (int reads = 1;; ++reads) {
        sample[1] = In(RegAdHigh);
        if (reads == ConversionPollLimit) return CardConversionTimeout;
        if ((sample[1] & 0x10) == 0) break;
    }
    sample[0] = In(RegAdLow);
    return CardOk;
}

std::int32_t WriteAnalogOutput(std::int32_t channel, std::uint32_t value) {
    std::int32_t code;
    if (Guarded(code)) return code;
    if (value > 4095) return CardBadGainOrValue;
    auto v = static_cast<std::int32_t>(value);
    if (channel == 0) {
        Out(RegDa0Low, v);
        Out(RegDa0High, v >> 8);
    } else if (channel == 1) {
        Out(RegDa1Low, v);
        Out(RegDa1High, v >> 8);
    } else {
        return CardBadDaChannel;
    }
    return CardOk;
}

}  // namespace vortan
