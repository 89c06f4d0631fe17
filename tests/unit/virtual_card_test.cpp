// The virtual ACL-812PG: its registers on their own, and the register
// operations of the module driving it.
#include <cmath>

#include "card/card_state.h"
#include "test_host.h"
#include "vcard/virtual_card.h"

namespace testhost {
namespace {

using vcard::CardConfig;
using vcard::VirtualCard;

class VirtualCardTest : public HostFixture {
protected:
    double clockMs = 0;
    // The base in c is overwritten, so the tests can use 0x300 addresses throughout. The card gets
    // a function that reads clockMs on every call, so a test moves the card's time by assigning
    // clockMs, with no real waiting.
    VirtualCard Make(CardConfig c = {}) {
        c.base = 0x300;
        return VirtualCard(c, [this] { return clockMs; });
    }
};

TEST_F(VirtualCardTest, DigitalOutputsAndLoopedBackInputs) {
    CardConfig c;
    c.inputSource = vcard::DigitalInputSource::Loopback;
    VirtualCard card = Make(c);
    card.out(0x300 + 13, 0x5A);
    card.out(0x300 + 14, 0x01);
    // Offset 13 is the low byte and offset 14 the high byte: 0x01 << 8 | 0x5A.
    EXPECT_EQ(card.digitalOutputs(), 0x015A);
    EXPECT_EQ(card.in(0x300 + 6), 0x5A);
    EXPECT_EQ(card.in(0x300 + 7), 0x01);
    EXPECT_EQ(card.in(0x300 + 15), 0xFF);  // unused offset
    EXPECT_EQ(card.in(0x200), 0xFF);       // not the card
}

TEST_F(VirtualCardTest, WalkingInputs) {
    CardConfig c;
    c.inputSource = vcard::DigitalInputSource::Walking;
    c.inputPattern = 0x0001;
    c.walkIntervalMs = 100;
    VirtualCard card = Make(c);
    EXPECT_EQ(card.digitalInputs(), 0x0001);
    // 250 ms holds two whole steps of 100 ms, so bit 0 has moved to bit 2. After 1600 ms it has
    // made 16 steps and is back at bit 0 of the 16-bit word.
    clockMs = 250;
    EXPECT_EQ(card.digitalInputs(), 0x0004);
    clockMs = 1600;
    EXPECT_EQ(card.digitalInputs(), 0x0001);
}

TEST_F(VirtualCardTest, DaUpdatesOnTheHighByte) {
    VirtualCard card = Make();
    // The low byte is only held; the output changes when the high byte arrives, so a new value
    // never appears half written. 0x0F << 8 | 0xFF is 4095.
    card.out(0x304, 0xFF);
    EXPECT_EQ(card.analogOutput(0), 0);
    card.out(0x305, 0x0F);
    EXPECT_EQ(card.analogOutput(0), 4095);
    card.out(0x306, 0x00);
    card.out(0x307, 0x08);
    EXPECT_EQ(card.analogOutput(1), 2048);
}

TEST_F(VirtualCardTest, ConversionWithGainAndClipping) {
    struct Case {
        double volts;
        int gain;
        std::uint16_t code;
    };
    // Gain g narrows the +-5 V range by 2^g. At gain 1, 2.5 V is the top of the range and would
    // give 4096, clipped to 4095. At gain 4 the range is +-0.3125 V: (0.3 + 0.3125) / 0.625 * 4096
    // = 4014.08, cut to 4014.
    for (const Case& k : {Case{0.0, 0, 2048}, Case{2.5, 0, 3072}, Case{2.5, 1, 4095},
                          Case{-5.0, 0, 0}, Case{-9.0, 0, 0}, Case{0.3, 4, 4014}}) {
        CardConfig c;
        c.conversionPolls = 2;
        c.analogInputs[3] = vcard::Signal{vcard::SignalKind::Constant, k.volts};
        VirtualCard card = Make(c);
        card.out(0x30A, 3);
        card.out(0x309, static_cast<std::uint8_t>(k.gain));
        card.out(0x30B, 1);
        card.out(0x30C, 0);
        // With conversionPolls at 2, two reads of the high byte show 0x10 (not ready) and the
        // third carries data. The reads are separate statements because their order matters.
        EXPECT_EQ(card.in(0x305), 0x10);
        EXPECT_EQ(card.in(0x305), 0x10);
        std::uint8_t high = card.in(0x305);
        std::uint8_t low = card.in(0x304);
        EXPECT_EQ(high << 8 | low, k.code) << k.volts << " V gain " << k.gain;
    }
}

TEST_F(VirtualCardTest, LoopedBackDaAndSignals) {
    CardConfig c;
    c.analogInputs[0] = vcard::Signal{vcard::SignalKind::Da1};
    c.analogInputs[1] = *vcard::ParseSignal("sine 2 1000 1");
    c.analogInputs[2] = *vcard::ParseSignal("ramp 1 100");
    VirtualCard card = Make(c);
    card.out(0x306, 0xFF);
    card.out(0x307, 0x0F);
    // Full scale, 4095, must give exactly 5 V; dividing by 4096 would miss the tolerance.
    EXPECT_NEAR(card.inputVolts(0), 5.0, 1e-9);
    clockMs = 250;
    // A quarter of the 1000 ms period puts the sine at its peak: offset 1 plus amplitude 2.
    EXPECT_NEAR(card.inputVolts(1), 3.0, 1e-9);
    clockMs = 50;
    EXPECT_NEAR(card.inputVolts(2), 0.0, 1e-9);
    EXPECT_FALSE(vcard::ParseSignal("sine 2"));
    EXPECT_FALSE(vcard::ParseSignal("square 1"));
    EXPECT_FALSE(vcard::ParseSignal("constant x"));
    EXPECT_TRUE(vcard::ParseSignal("noise 0.1"));
}

TEST_F(VirtualCardTest, CounterCountsDownAndLatches) {
    CardConfig c;
    c.counterClockHz = 1000;
    VirtualCard card = Make(c);
    card.out(0x303, 0x30);
    card.out(0x300, 0x10);
    card.out(0x300, 0x27);  // 10000
    clockMs = 1000;         // 1000 ticks
    // This control word latches the count: 10000 less 1000 ticks. The two reads then return 9000
    // although the counter itself has run on to 8000.
    card.out(0x303, 0x00);
    clockMs = 2000;  // the latch holds
    std::uint8_t low = card.in(0x300);
    std::uint8_t high = card.in(0x300);
    EXPECT_EQ(high << 8 | low, 9000);
    EXPECT_EQ(card.counter(), 8000);
}

TEST_F(VirtualCardTest, RegisterOperationsDriveTheCard) {
    CardConfig c;
    c.inputSource = vcard::DigitalInputSource::Fixed;
    c.inputPattern = 0xBEEF;
    c.analogInputs[5] = vcard::Signal{vcard::SignalKind::Constant, 1.25};
    VirtualCard card = Make(c);
    bravik::SetPortBackend(&card);
    ASSERT_EQ(SetupBoard(0, 0x300), 0);
    Card.HardwareLoaded = 1;  // as an open channel on the hardware holds it
    Card.HardwareBase = 0x300;
    EXPECT_EQ(WriteDigitalOutputs(0, 0x34), 0);
    EXPECT_EQ(WriteDigitalOutputs(1, 0x12), 0);
    EXPECT_EQ(card.digitalOutputs(), 0x1234);
    std::uint8_t lo = 0, hi = 0;
    ReadDigitalInputs(0, &lo);
    ReadDigitalInputs(1, &hi);
    EXPECT_EQ(hi << 8 | lo, 0xBEEF);
    EXPECT_EQ(WriteAnalogOutput(1, 1000), 0);
    EXPECT_EQ(card.analogOutput(1), 1000);
    SelectChannel(5);
    SetGain(1);
    SetMode(1);
    std::uint8_t sample[2] = {0, 0};
    EXPECT_EQ(ConvertAnalogInput(sample), 0);
    // Gain 1 spans +-2.5 V: (1.25 + 2.5) / 5 * 4096 = 3072.
    EXPECT_EQ(sample[1] << 8 | sample[0], 3072);
    LoadCounter(0, 500);
    clockMs += 100;
    std::int32_t count = 0;
    ReadCounter(&count);
    // 100 ms takes 100 off the count, so this relies on the default counter clock being 1 kHz.
    EXPECT_EQ(count, 400);
}

TEST_F(VirtualCardTest, ConfigurationSection) {
    auto& cfg = bravik::Config();
    cfg.set("VirtualCard", "Base", std::string("0x300"));
    cfg.set("VirtualCard", "DigitalInputs", std::string("loopback"));
    cfg.set("VirtualCard", "AI2", std::string("constant 1.5"));
    cfg.set("VirtualCard", "AI3", std::string("wobble"));
    cfg.set("VirtualCard", "ConversionPolls", std::string("-4"));
    std::vector<std::string> errors;
    CardConfig c = vcard::LoadCardConfig(cfg, errors);
    EXPECT_EQ(c.base, 0x300);
    EXPECT_EQ(c.inputSource, vcard::DigitalInputSource::Loopback);
    EXPECT_EQ(c.analogInputs[2].level, 1.5);
    // The run stops here on a wrong count because both entries are indexed below. Their order is
    // the loader's, not that of the set calls: AI3 was set first but is reported second.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[0].find("ConversionPolls"), std::string::npos);
    EXPECT_NE(errors[1].find("AI3"), std::string::npos);
}

}  // namespace
}  // namespace testhost
