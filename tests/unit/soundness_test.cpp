// Paths where a request could be lost, completed twice, completed with
// another request's data, or a failure reported as success; each case runs
// through Driver as a host would.
#include <algorithm>
#include <climits>
#include <cstring>

#include "card/card_state.h"
#include "channel_fixture.h"
#include "transaction/transaction.h"

namespace testhost {
namespace {

using bravik::PortAccess;

// A card whose points answer values that tell the data types apart.
class Soundness : public ChannelFixture {
protected:
    void SetUp() override {
        ChannelFixture::SetUp();
        ports.setFixed(0x306, 0x11);  // DI low
        ports.setFixed(0x307, 0x44);  // DI high
        ports.setFixed(0x300, 0x22);  // counter, low and high byte
    }
    std::uint16_t Value(RequestBlock* r) { return Word(Data(r), 0); }
    int TimesCompleted(RequestBlock* r) const {
        return static_cast<int>(std::count(completions.begin(), completions.end(), r));
    }
    // Gives a request up: three expiries of the reply timer.
    void ExpireThrice() {
        for (int i = 0; i < 3; ++i) Fire(timeoutTimer);
    }
};

// A request refused by the framing step performs no frame, so the previous
// transaction's reply must not be taken for the next one, and the cycle timer
// must not frame a second request beside a running one.
TEST_F(Soundness, ARefusedRequestLeavesNoReplyForTheNextOne) {
    RequestBlock* a = Read(TypeDO, 0, 1);
    RequestBlock* x = Submit(CmdReadAlt, TypeDO, 0, 1);
    RequestBlock* b = Read(TypeDI, 0, 1);
    RequestBlock* c = Read(TypeCN, 0, 1);
    auto checkReplyQueue = [this] { EXPECT_LE(QueueCount(&area->ReplyQueue), 1); };

    Receive();  // a is answered, x refused: the cycle waits for its timer
    checkReplyQueue();
    Receive();  // nothing is there to take
    checkReplyQueue();
    EXPECT_EQ(V(b->Busy), 1);
    Fire(cycleTimer);  // frames b
    checkReplyQueue();
    Receive();  // b answered, c framed
    checkReplyQueue();
    Receive();
    checkReplyQueue();

    EXPECT_EQ(completions, (std::vector<RequestBlock*>{a, x, b, c}));
    EXPECT_EQ(V(x->DriverError), ErrNotHandled);
    for (RequestBlock* r : {a, b, c}) EXPECT_EQ(V(r->DriverError), 0u);
    EXPECT_EQ(Value(b), 0x4411) << "the digital input read got another request's reply";
    EXPECT_EQ(Value(c), 0x2222);
}

// A cycle timer expiry that comes while a transaction runs does nothing.
TEST_F(Soundness, ACycleTimerExpiryDuringATransactionFramesNothing) {
    RequestBlock* b = Read(TypeDI, 0, 1);
    RequestBlock* c = Read(TypeCN, 0, 1);
    ASSERT_EQ(V(area->State), StateRunning);
    TransmitCycle(0);  // a stray expiry
    EXPECT_EQ(QueueCount(&area->ReplyQueue), 1);
    EXPECT_EQ(QueueCount(&area->SendQueue), 1);
    Receive();
    Receive();
    EXPECT_EQ(completions, (std::vector<RequestBlock*>{b, c}));
    EXPECT_EQ(Value(b), 0x4411);
    EXPECT_EQ(Value(c), 0x2222);
}

// Commands that are never completed stay uncompleted on a closed channel:
// they get the channel error, Busy 0, the status and the error report, but
// no callback.
TEST_F(Soundness, CommandsNeverCompletedGetNoCallbackOnAClosedChannel) {
    Run(CmdCloseChannel);
    completions.clear();
    int reports = bravik::ReportErrorCount();

    RequestBlock* monitor = NewRequest(CmdSetMonitor, 0, 0);
    monitor->Completion.setRaw(Ptr32<MonitorFn>::toRaw(&TestMonitor));
    RequestBlock* receive = NewRequest(CmdReceive);
    for (RequestBlock* r : {monitor, receive}) {
        Call(r);
        EXPECT_EQ(V(r->DriverError), ErrChannelNotOpen);
        EXPECT_EQ(V(r->Status), StatusUntranslated);
        EXPECT_EQ(V(r->Busy), 0);
    }
    EXPECT_TRUE(monitorCalls.empty()) << "the monitor was called as a completion";
    EXPECT_TRUE(completions.empty());
    EXPECT_EQ(bravik::ReportErrorCount(), reports + 2);

    // A read completed with 18, then cancelled: one completion only.
    RequestBlock* read = NewDataRequest(CmdRead, TypeDI, 0, 1);
    Call(read);
    EXPECT_EQ(completions, std::vector<RequestBlock*>{read});
    read->Command = CmdCancel;
    Call(read);
    EXPECT_EQ(V(read->DriverError), ErrChannelNotOpen);
    EXPECT_EQ(V(read->Busy), 0);
    EXPECT_EQ(TimesCompleted(read), 1);
}

// The channel keeps the hardware it loaded at open, whatever a later
// command 18 says about simulation.
class Hardware : public Soundness {
protected:
    void Reconfigure(std::int16_t simulateVortan) {
        bravik::Config().set("VORTAN", "SimulateVortan", simulateVortan);
        ConfigureCard(0x300);  // refused (one board only), but reads the values
        ASSERT_EQ(Card.SimulateVortan, simulateVortan);
    }
    void Reopen(std::int16_t simulateVortan) {
        Run(CmdCloseChannel);
        Reconfigure(simulateVortan);
        ports.frees.clear();
        ports.loads.clear();
        OpenTheChannel();
        timeoutTimer = area->TimeoutTimer;
        cycleTimer = area->CycleTimer;
        InitUnitRequest("1");
        Receive();
        completions.clear();
        ports.log.clear();
    }
};

TEST_F(Hardware, AChannelOpenedInSimulationNeverTouchesThePorts) {
    Reopen(1);
    ASSERT_TRUE(ports.loads.empty());
    Reconfigure(0);
    RequestBlock* r = Read(TypeDI, 0, 1);
    RequestBlock* w = Write(TypeDO, 3, 1);
    ExpireThrice();
    ExpireThrice();
    EXPECT_TRUE(ports.log.empty()) << "ports accessed with a handle LoadHardware never gave";
    // The card cannot be reached on this channel: the requests fail, they
    // are not answered with made-up values.
    for (RequestBlock* q : {r, w}) {
        EXPECT_EQ(V(q->Busy), 0);
        EXPECT_EQ(V(q->DriverError), ErrTimeout);
    }
    Run(CmdCloseChannel);
    EXPECT_TRUE(ports.frees.empty());
}

TEST_F(Hardware, CloseFreesTheHandleItsOpenLoadedOnce) {
    // The fixture's channel loaded handle 1.
    Reconfigure(1);
    Run(CmdCloseChannel);
    EXPECT_EQ(ports.frees, std::vector<std::int32_t>{1});
    Run(CmdCloseChannel);  // no channel: nothing freed again
    EXPECT_EQ(ports.frees, std::vector<std::int32_t>{1});
}

TEST_F(Soundness, CloseHandsBackEveryQueuedRequest) {
    RequestBlock* a = Read(TypeDI, 0, 1);
    RequestBlock* b = Read(TypeCN, 0, 1);
    RequestBlock* c = Write(TypeDO, 1, 1);
    RequestBlock* close = NewRequest(CmdCloseChannel);
    Call(close);
    EXPECT_EQ(completions, std::vector<RequestBlock*>{close});
    for (RequestBlock* r : {a, b, c}) {
        EXPECT_EQ(V(r->Busy), 0);
        EXPECT_EQ(V(r->Status), StatusAborted);
        EXPECT_EQ(V(r->DriverError), 0u);
    }
    // Late expiries find no channel and complete nothing.
    ReplyTimeout(0);
    TransmitCycle(0);
    EXPECT_EQ(completions, std::vector<RequestBlock*>{close});
}

// Addresses are carried in one frame byte; one that does not fit is refused
// at once, never wrapped onto another point.
TEST_F(Soundness, AnAddressBeyondTheFrameByteIsRefused) {
    struct Case {
        std::int8_t command;
        std::int32_t type;
        std::int32_t address;
    };
    const Case cases[] = {{CmdWrite, TypeDO, 259}, {CmdRead, TypeAI, 258},
                          {CmdWrite, TypeAO, 256}, {CmdRead, TypeDI, -1},
                          {CmdRead, TypeCN, INT32_MIN}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.address));
        completions.clear();
        ports.log.clear();
        std::vector<std::uint8_t> frame = TxFrame();
        RequestBlock* r = Submit(c.command, c.type, c.address, 1, 1);
        EXPECT_EQ(completions, std::vector<RequestBlock*>{r});
        EXPECT_EQ(V(r->DriverError), ErrNotHandled);
        EXPECT_EQ(V(r->Status), StatusUntranslated);
        EXPECT_TRUE(ports.log.empty());
        EXPECT_EQ(TxFrame(), frame) << "a frame was built";
        EXPECT_EQ(V(area->State), StateIdle);
    }
    // The last address that fits still works.
    RequestBlock* ok = Write(TypeDO, 255, 1);
    Receive();
    EXPECT_EQ(V(ok->DriverError), 0u);
    EXPECT_EQ(TxFrame()[4], 255);
}

TEST_F(Soundness, TheSimulationCounterWrapsInsteadOfOverflowing) {
    Card.TestCounter = INT32_MAX;
    RequestBlock* r = Read(TypeDO, 0, 1);
    Receive();
    EXPECT_EQ(Card.TestCounter, INT32_MIN);
    EXPECT_EQ(V(r->DriverError), 0u);
    // With simulated outputs the counter shows on the outputs as it counts.
    bravik::Config().set("VORTAN", "SimulateDigOutputs", std::int16_t{1});
    ConfigureCard(0x300);
    Card.TestCounter = INT32_MAX - 1;
    RequestBlock* s = Read(TypeDO, 0, 1);
    Receive();
    EXPECT_EQ(Value(s), 0x0000);
    EXPECT_EQ(Card.TestCounter, INT32_MIN);
}

}  // namespace
}  // namespace testhost
