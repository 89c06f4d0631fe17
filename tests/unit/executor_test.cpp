// The frame executor through Driver: card work, images, simulation, replies.
#include <cstring>

#include "card/card_state.h"
#include "transaction/transaction.h"
#include "channel_fixture.h"
#include "vcard/virtual_card.h"

namespace testhost {
namespace {

using Bytes = std::vector<std::uint8_t>;
using bravik::PortAccess;
constexpr auto O = PortAccess::Out;

class Executor : public ChannelFixture {
protected:
    // Queues a request behind submission's back and runs the cycle: the
    // executor then meets a frame that submission refuses (a point the card
    // does not have, a count other than one for a write) and must still
    // answer it inside its tables and buffers.
    RequestBlock* Framed(std::int8_t command, std::int32_t type, std::int32_t address,
                         std::int16_t count, std::uint16_t value = 0) {
        RequestBlock* r = NewDataRequest(command, type, address, count, value);
        SetRetryCounter(r, 2);
        QueuePut(&area->SendQueue, r);
        area->State = StateScheduled;
        TransmitCycle(area->ChannelIndex);
        return r;
    }
    // Submits (or frames), receives, and gives back the data buffer's first
    // words.
    std::vector<std::uint16_t> ReadWords(std::int32_t type, std::int32_t address,
                                         std::int16_t count, bool framed = false) {
        RequestBlock* r = framed ? Framed(CmdRead, type, address, count) : Read(type, address, count);
        Receive();
        EXPECT_EQ(V(r->Busy), 0);
        std::vector<std::uint16_t> words;
        for (int i = 0; i < count && i < 128; ++i) words.push_back(Word(Data(r), 2 * static_cast<std::size_t>(i)));
        return words;
    }
    void WriteAndReceive(std::int32_t type, std::int32_t address, std::uint16_t value,
                         std::int16_t count = 1, bool framed = false) {
        RequestBlock* r =
            framed ? Framed(CmdWrite, type, address, count, value) : Write(type, address, value, count);
        EXPECT_EQ(RxFrame(), (Bytes{'o', 'k'}));
        Receive();
        EXPECT_EQ(V(r->Busy), 0);
    }
};

TEST_F(Executor, DigitalInputsWholeWordWhateverTheAddress) {
    ports.setFixed(0x306, 0x5A);
    ports.setFixed(0x307, 0x01);
    RequestBlock* r = Read(TypeDI, 9, 1);
    EXPECT_EQ(RxFrame(), (Bytes{0x01, 0x5A}));
    Receive();
    EXPECT_EQ(Word(Data(r), 0), 0x015A);
}

TEST_F(Executor, SimulatedDigitalInputsShowTheTestCounter) {
    Card.SimulateDigInputs = 1;
    Card.TestCounter = 0x1234;
    EXPECT_EQ(ReadWords(TypeDI, 0, 1), (std::vector<std::uint16_t>{0x1234}));
    EXPECT_EQ(Card.TestCounter, 0x1234);
    EXPECT_TRUE(ports.log.empty());
}

TEST_F(Executor, DigitalOutputWritesChangeExactlyOneOutput) {
    struct Step {
        std::int32_t output;
        std::uint16_t value;
        std::uint16_t word;
    };
    const std::vector<Step> steps = {
        {3, 1, 0x0008},  {10, 1, 0x0408}, {3, 0, 0x0400},      {3, 0, 0x0400},
        {10, 1, 0x0400}, {15, 1, 0x8400}, {0, 0x0101, 0x8401}, {0, 2, 0x8400},
        {16, 1, 0x8400}, {15, 0, 0x0400}, {3, 1, 0x0408},      {3, 1, 0x0408},
    };
    for (const Step& s : steps) {
        ports.log.clear();
        // Output 16 and above: refused by submission, answered by the
        // executor without change should such a frame reach it.
        WriteAndReceive(TypeDO, s.output, s.value, 1, s.output >= 16);
        SCOPED_TRACE(std::to_string(s.output) + " " + std::to_string(s.value));
        EXPECT_EQ((Card.DigOutputHigh << 8) | Card.DigOutputLow, s.word);
        EXPECT_EQ(ports.log, (std::vector<PortAccess>{{O, 0x30D, static_cast<std::uint8_t>(s.word & 0xFF)},
                                                      {O, 0x30E, static_cast<std::uint8_t>(s.word >> 8)}}));
        EXPECT_EQ(ReadWords(TypeDO, 0, 1), (std::vector<std::uint16_t>{s.word}));
    }
}

TEST_F(Executor, DigitalOutputReadsRaiseTheTestCounter) {
    Card.TestCounter = 5;
    ReadWords(TypeDO, 0, 1);
    EXPECT_EQ(Card.TestCounter, 6);
    Card.SimulateDigOutputs = 1;
    EXPECT_EQ(ReadWords(TypeDO, 0, 1), (std::vector<std::uint16_t>{8}));
    EXPECT_EQ(Card.TestCounter, 8);
    EXPECT_EQ(ports.log.back(), (PortAccess{O, 0x30E, 0}));
}

TEST_F(Executor, AnalogInputsProgramTheChannelSetupOnceAndTheGainWheneverItChanges) {
    Card.Gain[2] = 1;
    Card.Gain[3] = 2;
    Card.Gain[4] = 7;  // refused by SetGain
    ports.setFixed(0x305, 0x0A);
    ports.setFixed(0x304, 0x55);
    EXPECT_EQ(ReadWords(TypeAI, 2, 2), (std::vector<std::uint16_t>{0x0A55, 0x0A55}));
    // Channel 4's gain is refused: it is set up, but not converted at
    // channel 3's gain, and its read is not answered.
    RequestBlock* four = Read(TypeAI, 4, 1);
    Receive();
    EXPECT_EQ(V(four->Busy), 1);
    for (int i = 0; i < 3; ++i) Fire(timeoutTimer);
    EXPECT_EQ(V(four->DriverError), ErrTimeout);
    std::vector<PortAccess> outs;
    for (const auto& a : ports.log) {
        if (a.kind == O) outs.push_back(a);
    }
    const std::vector<PortAccess> expected = {
        {O, 0x30A, 2}, {O, 0x309, 1}, {O, 0x30B, 1}, {O, 0x30A, 2}, {O, 0x30B, 1}, {O, 0x30C, 0},
        {O, 0x30A, 3}, {O, 0x309, 2}, {O, 0x30B, 1}, {O, 0x30A, 3}, {O, 0x30B, 1}, {O, 0x30C, 0},
        {O, 0x30A, 4}, {O, 0x30B, 1}, {O, 0x30A, 4}, {O, 0x30A, 4}, {O, 0x30A, 4}};
    EXPECT_EQ(outs, expected);
    // The amplifier still holds channel 3's gain: channel 2 sets its own
    // again before converting, and a second read of the same channel needs
    // no gain write.
    for (bool gainWrites : {true, false}) {
        ports.log.clear();
        ReadWords(TypeAI, 2, 1);
        std::vector<PortAccess> writes;
        for (const auto& a : ports.log) {
            if (a.kind == O) writes.push_back(a);
        }
        std::vector<PortAccess> want = {{O, 0x30A, 2}};
        if (gainWrites) want.push_back({O, 0x309, 1});
        want.insert(want.end(), {{O, 0x30B, 1}, {O, 0x30C, 0}});
        EXPECT_EQ(writes, want);
    }
}

TEST_F(Executor, AnalogChannelsAbove15AnswerZeroAndTouchNothing) {
    ports.setFixed(0x305, 0x03);
    ports.setFixed(0x304, 0x21);
    EXPECT_EQ(ReadWords(TypeAI, 15, 3, true), (std::vector<std::uint16_t>{0x0321, 0, 0}));
    int muxWrites = 0;
    for (const auto& a : ports.log) {
        if (a.kind == O && a.port == 0x30A) {
            ++muxWrites;
            EXPECT_EQ(a.value, 15);
        }
    }
    EXPECT_EQ(muxWrites, 2);
    ports.log.clear();
    WriteAndReceive(TypeAO, 200, 0x0100, 1, true);
    EXPECT_TRUE(ports.log.empty());
    EXPECT_EQ(ReadWords(TypeAO, 14, 4, true), (std::vector<std::uint16_t>{0, 0, 0, 0}));
}

// Submission refuses such a read; a frame that carries the count all the
// same (the request is queued here behind submission's back) is answered
// inside the reply buffer, and the copy stays in front of the retry counter.
TEST_F(Executor, ACountAbove250IsAnsweredWith250Elements) {
    RequestBlock* r = NewDataRequest(CmdRead, TypeAO, 0, 255, 0);
    SetRetryCounter(r, 2);
    QueuePut(&area->SendQueue, r);
    area->State = StateScheduled;
    TransmitCycle(area->ChannelIndex);
    EXPECT_EQ(V(area->RxLength), 500);
    Receive();
    EXPECT_EQ(V(r->Busy), 0);
    EXPECT_EQ(Word(Data(r), 256), 2);  // the copy stopped in front of it
}

TEST_F(Executor, AnalogOutputWritesAndReads) {
    WriteAndReceive(TypeAO, 1, 0x0800);
    EXPECT_EQ(ports.log, (std::vector<PortAccess>{{O, 0x306, 0x00}, {O, 0x307, 0x08}}));
    EXPECT_EQ(ReadWords(TypeAO, 1, 1), (std::vector<std::uint16_t>{0x0800}));
    ports.log.clear();
    Card.LastCardResult = 0;
    WriteAndReceive(TypeAO, 3, 0x0123);  // image only
    WriteAndReceive(TypeAO, 2, 5000);    // image only
    RequestBlock* refused = Write(TypeAO, 0, 5000);  // no D/A takes it
    EXPECT_EQ(V(refused->DriverError), ErrNotHandled);
    EXPECT_TRUE(ports.log.empty());
    EXPECT_EQ(ReadWords(TypeAO, 0, 4), (std::vector<std::uint16_t>{0, 0x0800, 5000, 0x0123}));
    // Submission refuses writes of other than one element; the executor
    // takes one value for element 0 and stores nothing for a count of 0.
    WriteAndReceive(TypeAO, 0, 7, 3, true);  // one value: channel 0 only
    EXPECT_EQ(ReadWords(TypeAO, 0, 3), (std::vector<std::uint16_t>{7, 0x0800, 5000}));
    WriteAndReceive(TypeAO, 1, 9, 0, true);  // count 0 stores nothing
    EXPECT_EQ(ReadWords(TypeAO, 1, 1), (std::vector<std::uint16_t>{0x0800}));
}

TEST_F(Executor, SimulatedAnalogOutputsRamp) {
    Card.SimulateAnaOutputs = 1;
    EXPECT_EQ(ReadWords(TypeAO, 0, 2), (std::vector<std::uint16_t>{2, 3998}));
    EXPECT_EQ(ReadWords(TypeAO, 5, 2), (std::vector<std::uint16_t>{4, 3996}));
    Card.TestCounter = 3998;
    ports.log.clear();
    EXPECT_EQ(ReadWords(TypeAO, 0, 2), (std::vector<std::uint16_t>{0, 4000}));
    EXPECT_EQ(ports.log, (std::vector<PortAccess>{{O, 0x304, 0}, {O, 0x305, 0}, {O, 0x306, 0xA0},
                                                  {O, 0x307, 0x0F}}));
}

TEST_F(Executor, Counter) {
    ports.log.clear();
    WriteAndReceive(TypeCN, 0, 0x1388);
    EXPECT_EQ(ports.log, (std::vector<PortAccess>{{O, 0x303, 0x30}, {O, 0x300, 0x88}, {O, 0x300, 0x13}}));
    ports.script(0x300, {0x34, 0x12});
    EXPECT_EQ(ReadWords(TypeCN, 0, 1), (std::vector<std::uint16_t>{0x1234}));
    Card.SimulateAnaOutputs = 1;
    Card.TestCounter = 77;
    SetTraceMode(0);
    EXPECT_EQ(ReadWords(TypeCN, 0, 1), (std::vector<std::uint16_t>{77}));
    ASSERT_FALSE(monitorCalls.empty());
    EXPECT_EQ(monitorCalls.front().label, "------ TESTCOUNTER [77] ------ ");
}

TEST_F(Executor, WithoutCardAccessTheUndeliveredBytesAreZero) {
    Card.SimulateVortan = 1;
    Card.Gain[0] = 0;
    EXPECT_EQ(ReadWords(TypeDI, 0, 1), (std::vector<std::uint16_t>{0}));
    EXPECT_EQ(ReadWords(TypeCN, 0, 1), (std::vector<std::uint16_t>{0}));
    EXPECT_EQ(ReadWords(TypeAI, 0, 2), (std::vector<std::uint16_t>{0, 0}));
    EXPECT_TRUE(ports.log.empty());
}

// A failed conversion is no sample: the read takes the retry path, is given
// up with 21 while the card keeps failing, and the next good conversion
// clears the code again.
TEST_F(Executor, AFailedAnalogConversionIsGivenUpNotAnswered) {
    struct Case {
        const char* what;
        std::function<void()> breakCard;
        std::int32_t code;
    };
    const std::vector<Case> cases = {
        {"conversion never finishes", [this] { ports.setFixed(0x305, 0x13); }, CardConversionTimeout},
        {"board not set up", [] { Card.BoardStatus[0] = BoardNotSetUp; }, CardNotSetUp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.breakCard();
        RequestBlock* r = Read(TypeAI, 0, 2);
        EXPECT_EQ(Card.LastCardResult, c.code);
        for (int attempt = 0; attempt < 3; ++attempt) {
            Receive();
            EXPECT_EQ(V(r->Busy), 1) << "a failed conversion was answered";
            Fire(timeoutTimer);
        }
        EXPECT_EQ(V(r->Busy), 0);
        EXPECT_EQ(V(r->DriverError), ErrTimeout);
        EXPECT_EQ(V(r->Status), StatusUntranslated);

        Card.BoardStatus[0] = 0;
        ports.setFixed(0x305, 0x0A);
        ports.setFixed(0x304, 0xBC);
        EXPECT_EQ(ReadWords(TypeAI, 0, 1), (std::vector<std::uint16_t>{0x0ABC}));
        EXPECT_EQ(Card.LastCardResult, 0);
    }
}

TEST_F(Executor, ADigitalInputWriteIsRefusedWithError25) {
    SetTraceMode(0);
    // Submission refuses it before anything is framed.
    RequestBlock* refused = Write(TypeDI, 0, 1);
    EXPECT_EQ(V(refused->Busy), 0);
    EXPECT_EQ(V(refused->DriverError), ErrBadDataType);
    EXPECT_TRUE(monitorCalls.empty());
    // Should the "DI ERROR" frame reach the executor, it is answered and
    // traced as designed and the request still ends with 25.
    RequestBlock* r = Framed(CmdWrite, TypeDI, 0, 1, 1);
    EXPECT_EQ(RxFrame(), (Bytes{'o', 'k'}));
    ASSERT_EQ(monitorCalls.size(), 1u);
    EXPECT_EQ(monitorCalls[0].label, "DIGITAL INPUT: Error Write Request");
    Receive();
    EXPECT_EQ(V(r->Busy), 0);
    EXPECT_EQ(V(r->DriverError), ErrBadDataType);
    EXPECT_EQ(V(r->Status), StatusUntranslated);
}

TEST_F(Executor, FramesWithoutADataTypeGetNoReplyAndTimeOut) {
    Read(TypeDO, 0, 1);
    Receive();
    RequestBlock* r = Read(0, 2, 1);  // four-byte frame
    EXPECT_EQ(V(area->RxLength), 0);
    Receive();
    EXPECT_EQ(V(r->Busy), 1);
    for (int i = 0; i < 3; ++i) Fire(timeoutTimer);
    EXPECT_EQ(V(r->Busy), 0);
    EXPECT_EQ(V(r->DriverError), ErrTimeout);
}

TEST_F(Executor, LastCardResultGatesTheReplies) {
    // A failed digital output write (board down) blocks replies until a
    // path sets the code again.
    RequestBlock* w = Write(TypeDO, 1, 1);
    Receive();
    ASSERT_EQ(V(w->Busy), 0);
    Card.BoardStatus[0] = BoardNotSetUp;
    RequestBlock* w2 = Write(TypeDO, 2, 1);
    EXPECT_EQ(Card.LastCardResult, CardNotSetUp);
    Receive();
    EXPECT_EQ(V(w2->Busy), 1);
    Card.BoardStatus[0] = 0;
    Fire(timeoutTimer);  // retry: the write now succeeds
    EXPECT_EQ(Card.LastCardResult, 0);
    Receive();
    EXPECT_EQ(V(w2->Busy), 0);
    EXPECT_EQ(V(w2->DriverError), 0u);
}

TEST_F(Executor, InitUnitResetsTheCardAndItsDigitalImages) {
    WriteAndReceive(TypeDO, 4, 1);
    WriteAndReceive(TypeAO, 0, 100);
    Card.AnaInputReady[3] = 1;
    ports.log.clear();
    RequestBlock* u = InitUnitRequest("1");
    EXPECT_EQ(ports.log, (std::vector<PortAccess>{{O, 0x303, 0x30}, {O, 0x300, 0xFF}, {O, 0x300, 0x7F},
                                                  {O, 0x30D, 0}, {O, 0x30E, 0}, {O, 0x304, 0},
                                                  {O, 0x305, 0}, {O, 0x306, 0}, {O, 0x307, 0}}));
    Receive();
    EXPECT_EQ(V(u->Busy), 0);
    EXPECT_EQ(Card.AnaInputReady[3], 0);
    EXPECT_EQ(Card.AnaOutputLow[0], 0);
    // The images follow the card to 0: a read shows every output off, and
    // the next single-output write switches on that output alone.
    EXPECT_EQ(ReadWords(TypeDO, 0, 1), (std::vector<std::uint16_t>{0}));
    ports.log.clear();
    WriteAndReceive(TypeDO, 1, 1);
    EXPECT_EQ(ports.log, (std::vector<PortAccess>{{O, 0x30D, 0x02}, {O, 0x30E, 0}}));
}

TEST_F(Executor, EveryDataTypeOnTheVirtualCard) {
    vcard::CardConfig c;
    c.base = 0x300;
    c.inputSource = vcard::DigitalInputSource::Loopback;
    c.conversionPolls = 5;
    c.analogInputs[0] = vcard::Signal{vcard::SignalKind::Da0};
    double now = 0;
    vcard::VirtualCard card(c, [&now] { return now; });
    bravik::SetPortBackend(&card);
    WriteAndReceive(TypeDO, 0, 1);
    WriteAndReceive(TypeDO, 9, 1);
    EXPECT_EQ(card.digitalOutputs(), 0x0201);
    EXPECT_EQ(ReadWords(TypeDI, 0, 1), (std::vector<std::uint16_t>{0x0201}));
    WriteAndReceive(TypeAO, 0, 4095);
    EXPECT_EQ(card.analogOutput(0), 4095);
    EXPECT_EQ(ReadWords(TypeAI, 0, 1), (std::vector<std::uint16_t>{4095}));
    WriteAndReceive(TypeCN, 0, 1000);
    now = 250;
    EXPECT_EQ(ReadWords(TypeCN, 0, 1), (std::vector<std::uint16_t>{750}));
}

}  // namespace
}  // namespace testhost
