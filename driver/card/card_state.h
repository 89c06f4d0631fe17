// The module-wide record of the ACL-812PG card and its register operations.
#pragma once

#include <cstdint>

namespace vortan {

inline constexpr int AnalogChannels = 16;
inline constexpr std::int32_t BoardNotSetUp = 255;

struct CardStateRecord {
    std::int32_t IoAddress;
    std::int32_t BoardIndex;
    std::int32_t BoardBase[2];
    std::int32_t BoardStatus[2];
    std::int32_t HardwareHandle;
    // 1 while the open channel holds the handle that LoadHardware gave it.
    // The card is accessed only then: a channel opened in simulation, or
    // whose LoadHardware failed, has no handle to access it with.
    std::int32_t HardwareLoaded;
    // The I/O address that LoadHardware was given with the handle: the
    // handle covers the 16 ports from there and no others.
    std::int32_t HardwareBase;
    std::int32_t SimulateDigInputs;
    std::int32_t SimulateDigOutputs;
    std::int32_t SimulateAnaInputs;
    std::int32_t SimulateAnaOutputs;
    std::int32_t SimulateVortan;
    std::int32_t Debug;
    std::int32_t Gain[AnalogChannels];
    // The output images that reads answer. While the whole card is
    // simulated they are the simulated card's; otherwise they equal what the
    // card's outputs were last given (the Card... members below).
    std::uint16_t DigOutputLow;
    std::uint16_t DigOutputHigh;
    std::int32_t AnaOutputHigh[AnalogChannels];
    std::int32_t AnaOutputLow[AnalogChannels];
    // What the real card's digital outputs and D/A channels 0 and 1 were last
    // given by a frame performed with the card. Writes made while
    // SimulateVortan is on never reach these, so when the switch goes off
    // again the images are set back to them: a simulated output neither
    // reaches the card later nor is answered as the card's.
    std::uint16_t CardDigOutputLow;
    std::uint16_t CardDigOutputHigh;
    std::int32_t CardAnaOutputHigh[2];
    std::int32_t CardAnaOutputLow[2];
    // 1 while the images are the simulated card's (SimulateVortan was on at
    // the last frame).
    std::int32_t ImagesSimulated;
    std::int32_t AnaInputReady[AnalogChannels];
    // The gain code the card's amplifier holds now, -1 when unknown. The
    // amplifier serves every channel, so a channel with another gain code
    // must set it again before its conversion. Only a gain write that
    // reached the card changes it (not one made while SimulateVortan is on).
    std::int32_t GainProgrammed;
    std::int32_t TestCounter;  // advanced with unsigned arithmetic: it wraps, never overflows
    std::int32_t LastCardResult;
};

extern CardStateRecord Card;

void ResetCardState();

// Register offsets from the board base.
enum Register : std::int32_t {
    RegCounter0 = 0,
    RegCounterControl = 3,
    RegAdLow = 4,
    RegDa0Low = 4,
    RegAdHigh = 5,
    RegDa0High = 5,
    RegDiLow = 6,
    RegDa1Low = 6,
    RegDiHigh = 7,
    RegDa1High = 7,
    RegGain = 9,
    RegMux = 10,
    RegMode = 11,
    RegTrigger = 12,
    RegDoLow = 13,
    RegDoHigh = 14,
};

// Result codes of the register operations.
enum CardResult : std::int32_t {
    CardOk = 0,
    CardNotSetUp = 1,
    CardBadBoardIndex = 2,
    CardBadAddress = 3,
    CardBadHalf = 4,
    CardBadDaChannel = 6,
    CardBadCounterMode = 8,
    CardBadMuxChannel = 9,
    CardBadGainOrValue = 10,
    CardBadMode = 11,
    CardConversionTimeout = 14,
};

inline constexpr int ConversionPollLimit = 201;

std::int32_t SetupBoard(std::int32_t index, std::int32_t address);
std::int32_t WriteDigitalOutputs(std::int32_t half, std::int32_t byte);
std::int32_t ReadDigitalInputs(std::int32_t half, std::uint8_t* byte);
// Both halves, low then high, as ReadDigitalInputs(0) and (1) read them one
// after the other, with the guards checked once: the code is the one the
// second of the two calls would give (the guards fail both alike).
std::int32_t ReadDigitalInputWord(std::uint8_t* low, std::uint8_t* high);
std::int32_t LoadCounter(std::int32_t mode, std::int32_t count);
std::int32_t ReadCounter(std::int32_t* result);
std::int32_t SelectChannel(std::int32_t channel);
std::int32_t SetGain(std::int32_t code);
std::int32_t SetMode(std::int32_t mode);
// sample[0] receives the low byte, sample[1] the high byte.
std::int32_t ConvertAnalogInput(std::uint8_t sample[2]);
std::int32_t WriteAnalogOutput(std::int32_t channel, std::uint32_t value);

}  // namespace vortan
