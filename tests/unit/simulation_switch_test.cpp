// The simulation switches change while the channel is open (every command
// 18 reads them anew): what was done in simulation never reaches the card,
// reads answer what the card holds, the amplifier holds the converted
// channel's own gain; and requests the frame cannot carry are refused.
#include <climits>
#include <cstring>

#include "card/card_state.h"
#include "channel_fixture.h"
#include "transaction/transaction.h"

namespace testhost {
namespace {

using bravik::PortAccess;
constexpr auto O = PortAccess::Out;

class Switches : public ChannelFixture {
protected:
    // Command 18 again for the board already set up: the configuration
    // values are read anew.
    void Set(const char* key, std::int16_t value) {
        bravik::Config().set("VORTAN", key, value);
        ASSERT_EQ(ConfigureCard(0x300), 0);
    }
    RequestBlock* Perform(std::int8_t command, std::int32_t type, std::int32_t address,
                          std::uint16_t value = 0, std::int16_t count = 1) {
        RequestBlock* r = Submit(command, type, address, count, value);
        Receive();
        return r;
    }
    std::uint16_t Answer(RequestBlock* r) { return Word(Data(r), 0); }
    std::vector<PortAccess> Outs(std::int32_t from, std::int32_t to) const {
        std::vector<PortAccess> outs;
        for (const auto& a : ports.log) {
            if (a.kind == O && a.port >= from && a.port <= to) outs.push_back(a);
        }
        return outs;
    }
    std::vector<PortAccess> DigitalOuts() const { return Outs(0x30D, 0x30E); }
};

// Output 5 switched on in simulation must not be switched on for real by a
// later write of output 1, nor be answered as the card's.
TEST_F(Switches, ADigitalOutputWrittenInSimulationNeverReachesTheCard) {
    Perform(CmdWrite, TypeDO, 3, 1);
    Set("SimulateVortan", 1);
    ports.log.clear();
    RequestBlock* five = Perform(CmdWrite, TypeDO, 5, 1);
    EXPECT_EQ(V(five->DriverError), 0u);
    EXPECT_TRUE(ports.log.empty());
    // While the switch stays on, the simulated card answers its own outputs.
    EXPECT_EQ(Answer(Perform(CmdRead, TypeDO, 0)), 0x0028);

    Set("SimulateVortan", 0);
    RequestBlock* one = Perform(CmdWrite, TypeDO, 1, 1);
    EXPECT_EQ(V(one->DriverError), 0u);
    EXPECT_EQ(DigitalOuts(), (std::vector<PortAccess>{{O, 0x30D, 0x0A}, {O, 0x30E, 0x00}}))
        << "output 5, written only in simulation, reached the card";
    EXPECT_EQ(Answer(Perform(CmdRead, TypeDO, 0)), 0x000A);
}

TEST_F(Switches, AnInitUnitInSimulationLeavesTheRealOutputsAsTheCardHoldsThem) {
    Perform(CmdWrite, TypeDO, 3, 1);
    Set("SimulateVortan", 1);
    InitUnitRequest("1");
    Receive();
    EXPECT_EQ(Answer(Perform(CmdRead, TypeDO, 0)), 0x0000);  // the simulated card's
    Set("SimulateVortan", 0);
    EXPECT_EQ(Answer(Perform(CmdRead, TypeDO, 0)), 0x0008) << "the card still holds output 3";
    ports.log.clear();
    Perform(CmdWrite, TypeDO, 1, 1);
    EXPECT_EQ(DigitalOuts(), (std::vector<PortAccess>{{O, 0x30D, 0x0A}, {O, 0x30E, 0x00}}))
        << "output 3 was switched off by a write of output 1";
}

TEST_F(Switches, AnAnalogOutputReadAfterSimulationAnswersWhatTheDaHolds) {
    Perform(CmdWrite, TypeAO, 0, 1000);
    Set("SimulateVortan", 1);
    Perform(CmdWrite, TypeAO, 0, 3000);
    EXPECT_EQ(Answer(Perform(CmdRead, TypeAO, 0)), 3000);
    Set("SimulateVortan", 0);
    RequestBlock* r = Perform(CmdRead, TypeAO, 0);
    EXPECT_EQ(V(r->DriverError), 0u);
    EXPECT_EQ(Answer(r), 1000) << "D/A 0 holds 1000";
}

// The amplifier serves every channel; a gain set while the card is
// simulated never reached it.
TEST_F(Switches, AConversionAfterSimulationRunsAtTheChannelsOwnGain) {
    ports.setFixed(0x305, 0x0A);
    bravik::Config().set("VORTAN", "Gain0", std::int16_t{1});
    Set("Gain1", 3);
    EXPECT_EQ(V(Perform(CmdRead, TypeAI, 0)->DriverError), 0u);
    Set("SimulateVortan", 1);
    Perform(CmdRead, TypeAI, 1);
    Set("SimulateVortan", 0);
    ports.log.clear();
    RequestBlock* r = Perform(CmdRead, TypeAI, 1);
    EXPECT_EQ(V(r->DriverError), 0u);
    EXPECT_EQ(Outs(0x309, 0x30C), (std::vector<PortAccess>{{O, 0x30A, 1}, {O, 0x309, 3},
                                                            {O, 0x30B, 1}, {O, 0x30C, 0}}))
        << "channel 1 converted without its gain 3";
}

// A gain code the card refuses leaves another channel's gain in the
// amplifier, or one nobody knows (after InitUnit): that channel is not
// converted and its read fails. -1 is also the module's mark for an
// unknown amplifier, which a configured -1 must not match.
TEST_F(Switches, AChannelWhoseGainTheCardRefusesIsNotConvertedAtAnotherGain) {
    ports.setFixed(0x305, 0x0A);
    for (int gain : {7, -1, 5}) {
        SCOPED_TRACE(gain);
        auto bad = static_cast<std::int16_t>(gain);
        bravik::Config().set("VORTAN", "Gain0", std::int16_t{2});
        Set("Gain1", bad);
        for (bool knownBefore : {false, true}) {
            InitUnitRequest("1");  // the amplifier's gain is unknown again
            Receive();
            if (knownBefore) {
                EXPECT_EQ(V(Perform(CmdRead, TypeAI, 0)->DriverError), 0u);
            }
            ports.log.clear();
            RequestBlock* r = Perform(CmdRead, TypeAI, 1);
            EXPECT_EQ(V(r->Busy), 1) << "converted at another gain and answered";
            for (int i = 0; i < 3; ++i) Fire(timeoutTimer);
            EXPECT_EQ(V(r->DriverError), ErrTimeout);
            for (const auto& a : ports.log) EXPECT_NE(a.port, 0x30C) << "a conversion was started";
            // Channel 0 still reads.
            EXPECT_EQ(V(Perform(CmdRead, TypeAI, 0)->DriverError), 0u);
        }
    }
}

// Every switch, in both directions: a read of the outputs answers what the
// card holds, and the next real write changes only its own output.
TEST_F(Switches, EverySwitchInBothDirectionsLeavesTheImagesAsTheCardHoldsThem) {
    for (const char* key : {"SimulateVortan", "SimulateDigOutputs", "SimulateAnaOutputs"}) {
        SCOPED_TRACE(key);
        Perform(CmdWrite, TypeDO, 3, 1);
        Perform(CmdWrite, TypeAO, 1, 700);
        Set(key, 1);
        Perform(CmdWrite, TypeDO, 6, 1);
        Perform(CmdRead, TypeDO, 0);
        Perform(CmdRead, TypeAO, 0, 0, 2);
        Perform(CmdWrite, TypeAO, 1, 900);
        Set(key, 0);
        // What the card holds, from its own port log.
        std::uint16_t word = 0;
        std::uint16_t da1 = 0;
        for (const auto& a : ports.log) {
            if (a.kind != O) continue;
            if (a.port == 0x30D) word = static_cast<std::uint16_t>((word & 0xFF00) | a.value);
            if (a.port == 0x30E) word = static_cast<std::uint16_t>((word & 0x00FF) | a.value << 8);
            if (a.port == 0x306) da1 = static_cast<std::uint16_t>((da1 & 0xFF00) | a.value);
            if (a.port == 0x307) da1 = static_cast<std::uint16_t>((da1 & 0x00FF) | a.value << 8);
        }
        EXPECT_EQ(Answer(Perform(CmdRead, TypeDO, 0)), word);
        EXPECT_EQ(Answer(Perform(CmdRead, TypeAO, 1)), da1);
        std::size_t mark = ports.log.size();
        Perform(CmdWrite, TypeDO, 0, 1);
        ASSERT_EQ(ports.log.size(), mark + 2);
        EXPECT_EQ(ports.log[mark].value, (word | 1) & 0xFF);
        EXPECT_EQ(ports.log[mark + 1].value, (word | 1) >> 8);
        Perform(CmdWrite, TypeDO, 0, 0);
    }
}

// Opened before command 18, the channel's handle does not cover the board:
// the ramp of the simulated analog outputs never reaches D/A 0.
class NoBoardReach : public Switches {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        Attach();
        OpenTheChannel();
        timeoutTimer = area->TimeoutTimer;
        InitUnitRequest("1");
        Receive();
        bravik::Config().set("VORTAN", "SimulateAnaOutputs", std::int16_t{1});
        ASSERT_EQ(ConfigureCard(0x300), 0);
        completions.clear();
        ports.log.clear();
    }
};

TEST_F(NoBoardReach, ASimulatedAnalogOutputReadAnswersWhatTheDaHolds) {
    RequestBlock* r = Perform(CmdRead, TypeAO, 0, 0, 2);
    EXPECT_TRUE(ports.log.empty());
    EXPECT_EQ(V(r->DriverError), 0u);
    EXPECT_EQ(Word(Data(r), 0), 0) << "the ramp value was answered, D/A 0 never took it";
    EXPECT_EQ(Word(Data(r), 2), 0);
    EXPECT_EQ(Card.AnaOutputLow[0], 0);
}

// The frame carries the count in one byte: a count it cannot carry is
// refused at once, like an address it cannot carry.
TEST_F(Switches, ACountTheFrameCannotCarryIsRefused) {
    struct Case {
        std::int8_t command;
        std::int32_t type;
        std::int16_t count;
    };
    const Case cases[] = {{CmdWrite, TypeAO, 256}, {CmdRead, TypeAO, 300}, {CmdRead, TypeAO, -2},
                          {CmdRead, TypeAI, 272},  {CmdRead, TypeDO, -1},  {CmdWrite, TypeDO, 256},
                          {CmdRead, TypeCN, SHRT_MIN}, {CmdRead, TypeDI, SHRT_MAX}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " count " + std::to_string(c.count));
        completions.clear();
        ports.log.clear();
        std::vector<std::uint8_t> frame = TxFrame();
        RequestBlock* r = Submit(c.command, c.type, 0, c.count, 100);
        EXPECT_EQ(completions, std::vector<RequestBlock*>{r}) << "not refused at once";
        EXPECT_EQ(V(r->DriverError), ErrNotHandled);
        EXPECT_TRUE(ports.log.empty());
        EXPECT_EQ(TxFrame(), frame) << "a frame was built";
        EXPECT_EQ(V(area->State), StateIdle);
    }
    // A write of one element is carried.
    RequestBlock* ok = Perform(CmdWrite, TypeAO, 3, 0, 1);
    EXPECT_EQ(V(ok->DriverError), 0u);
}

// A read is answered as a success only with every element it asks for: a
// read whose bytes (Count x ElementBits / 8) its reply or the 256 data bytes
// cannot carry whole is refused at once, like a count the frame cannot
// carry. DI, DO and CN are answered with one word, AI and AO with a word per
// element and at most 250 elements.
TEST_F(Switches, AReadItsReplyCannotCarryWholeIsRefused) {
    struct Case {
        std::int32_t type;
        std::int16_t count;
        std::int16_t bits;
        bool refused;
    };
    const Case cases[] = {
        // More elements than an analog reply carries.
        {TypeAO, 251, 8, true},
        {TypeAO, 255, 1, true},
        {TypeAI, 253, 8, true},
        // More bytes than the data buffer holds.
        {TypeAO, 129, 16, true},
        {TypeAO, 255, 16, true},
        {TypeAI, 200, 16, true},
        {6, 255, 16, true},
        // More bytes than the element words of the reply.
        {TypeAO, 4, 32, true},
        {TypeAI, 1, 24, true},
        // More than the one word of a digital or counter reply.
        {TypeDI, 2, 16, true},
        {TypeDI, 32, 1, true},
        {TypeDO, 3, 8, true},
        {TypeDO, 24, 1, true},
        {TypeCN, 1, 32, true},
        {TypeCN, 2, 16, true},
        // Analog elements narrower than their word, more channels than the
        // card has, and no element at all.
        {TypeAO, 250, 8, true},
        {TypeAI, 250, 1, true},
        {TypeAO, 128, 16, true},
        {TypeAI, 17, 16, true},
        {TypeDO, 0, 16, true},
        // What the hosts ask for, and the largest reads that are carried.
        {TypeDI, 16, 1, false},
        {TypeDO, 16, 1, false},
        {TypeDO, 1, 16, false},
        {TypeCN, 1, 16, false},
        {TypeAI, 16, 16, false},
        {TypeAO, 16, 16, false},
        {TypeDI, 2, 8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " count " + std::to_string(c.count) +
                     " bits " + std::to_string(c.bits));
        completions.clear();
        ports.log.clear();
        std::vector<std::uint8_t> frame = TxFrame();
        RequestBlock* r = Submit(CmdRead, c.type, 0, c.count, 0, 0, c.bits);
        if (c.refused) {
            EXPECT_EQ(completions, std::vector<RequestBlock*>{r}) << "not refused at once";
            EXPECT_EQ(V(r->DriverError), ErrNotHandled);
            EXPECT_TRUE(ports.log.empty());
            EXPECT_EQ(TxFrame(), frame) << "a frame was built";
            EXPECT_EQ(V(area->State), StateIdle);
        } else {
            Receive();
            EXPECT_EQ(completions, std::vector<RequestBlock*>{r});
            EXPECT_EQ(V(r->DriverError), 0u);
        }
        EXPECT_EQ(QueueCount(&area->SendQueue) + QueueCount(&area->ReplyQueue), 0);
    }
}

// A D/A channel takes 0 to 4095: a larger value is refused at once and the
// image keeps what the D/A holds. Channels 2 to 15 are images alone.
TEST_F(Switches, AValueTheDaCannotTakeIsRefused) {
    Perform(CmdWrite, TypeAO, 0, 1000);
    for (std::int32_t channel : {0, 1}) {
        completions.clear();
        ports.log.clear();
        RequestBlock* w = Submit(CmdWrite, TypeAO, channel, 1, 5000);
        EXPECT_EQ(completions, std::vector<RequestBlock*>{w});
        EXPECT_EQ(V(w->DriverError), ErrNotHandled);
        EXPECT_TRUE(ports.log.empty());
    }
    EXPECT_EQ(Answer(Perform(CmdRead, TypeAO, 0)), 1000);
    EXPECT_EQ(Answer(Perform(CmdRead, TypeAO, 1)), 0);
    RequestBlock* image = Perform(CmdWrite, TypeAO, 3, 5000);
    EXPECT_EQ(V(image->DriverError), 0u);
    EXPECT_EQ(Answer(Perform(CmdRead, TypeAO, 3)), 5000);
}

// Without the host's service entry no reply timer can be armed, so nothing
// is queued that could never time out.
TEST_F(Switches, ARequestIsRefusedWhileNoHostServiceCanTimeItOut) {
    RequestBlock* detach = NewRequest(CmdAttach);
    detach->Params.set(Arena::instance().make<AttachParams>());
    Call(detach);
    completions.clear();
    ports.setFixed(0x305, 0x10);  // a conversion that never finishes
    RequestBlock* r = Submit(CmdRead, TypeAI, 0, 1);
    EXPECT_EQ(completions, std::vector<RequestBlock*>{r}) << "kept with no timer to end it";
    EXPECT_EQ(V(r->Busy), 0);
    EXPECT_EQ(V(r->DriverError), ErrTimerCreate);
    EXPECT_EQ(QueueCount(&area->SendQueue) + QueueCount(&area->ReplyQueue), 0);
    // Attached again, requests are served.
    Attach();
    ports.setFixed(0x305, 0x0A);
    EXPECT_EQ(V(Perform(CmdRead, TypeAI, 0)->DriverError), 0u);
}

}  // namespace
}  // namespace testhost
