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
    // The last output the card has is served.
    RequestBlock* ok = Write(TypeDO, 15, 1);
    Receive();
    EXPECT_EQ(V(ok->DriverError), 0u);
    EXPECT_EQ(TxFrame()[4], 15);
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


// ---- a request fails only for its own reasons -----------------------------------

// Board base 0x300: the A/D high byte at 0x305 keeps its busy bit, so every
// conversion fails; nothing else on the card is affected.
TEST_F(Soundness, AFailedConversionFailsOnlyItsOwnRead) {
    ports.setFixed(0x305, 0x10);
    RequestBlock* ai = Read(TypeAI, 0, 1);
    Receive();
    EXPECT_EQ(V(ai->Busy), 1) << "a failed conversion was answered";
    ExpireThrice();
    ASSERT_EQ(completions, std::vector<RequestBlock*>{ai});
    EXPECT_EQ(V(ai->DriverError), ErrTimeout);

    // Requests that do not touch the converter are answered at their first
    // Receive, and their unit does not count toward "keeps timing out".
    struct Case {
        const char* what;
        std::int8_t command;
        std::int32_t type;
        std::uint16_t value;
    };
    const Case cases[] = {{"DO read", CmdRead, TypeDO, 0},
                          {"counter write", CmdWrite, TypeCN, 5000},
                          {"AO read", CmdRead, TypeAO, 0},
                          {"probe", CmdProbeUnit, TypeDI, 0},
                          {"DI read", CmdRead, TypeDI, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        completions.clear();
        RequestBlock* r = Submit(c.command, c.type, 0, 1, c.value);
        Receive();
        EXPECT_EQ(completions, std::vector<RequestBlock*>{r}) << "not answered at its Receive";
        EXPECT_EQ(V(r->DriverError), 0u);
        EXPECT_EQ(V(units[0].TimeoutCount), 0);
    }
    EXPECT_EQ(V(area->Stats.Counters[CounterGivenUp]), 1);
}

TEST_F(Soundness, AGivenUpRequestCarriesItsOwnUnitsCode) {
    RequestBlock* second = InitUnitRequest("2");
    Receive();
    ASSERT_EQ(V(second->Unit), 1);
    completions.clear();
    // Five give-ups of unit 0 in a row, no Receive in between: the fifth
    // finds the unit's count above 3.
    std::vector<std::uint32_t> codes;
    for (int i = 0; i < 5; ++i) {
        RequestBlock* r = Read(TypeDI, 0, 1);
        ExpireThrice();
        codes.push_back(V(r->DriverError));
    }
    EXPECT_EQ(codes, (std::vector<std::uint32_t>{21, 21, 21, 21, 23}));
    // Unit 1 never timed out: its request is given up with 21, while the
    // trace keeps the channel's 23.
    RequestBlock* other = NewDataRequest(CmdRead, TypeDI, 0, 1);
    other->Unit = 1;
    Call(other);
    ExpireThrice();
    EXPECT_EQ(V(other->Busy), 0);
    EXPECT_EQ(V(other->DriverError), ErrTimeout) << "failed for another unit's reason";
    EXPECT_EQ(V(area->TraceError), ErrUnitTimeouts);
    EXPECT_EQ(V(units[1].TimeoutCount), 1);
}

// A channel opened before command 18 holds a handle for another address: the
// card cannot be reached through it.
class Unreachable : public HostFixture {
protected:
    std::int16_t timeoutTimer = 0;
    void SetUp() override {
        HostFixture::SetUp();
        Attach();
        OpenTheChannel();
        timeoutTimer = area->TimeoutTimer;
        // The unit's reset cannot reach the card: the InitUnit is given up
        // (its row stays registered, so the unit's requests are served).
        RequestBlock* unit = InitUnitRequest("1");
        Receive();
        GiveUp();
        ASSERT_EQ(V(unit->DriverError), ErrTimeout);
        ASSERT_EQ(ConfigureCard(0x300), 0);
        completions.clear();
        ports.log.clear();
    }
    RequestBlock* Perform(std::int8_t command, std::int32_t type, std::int32_t address,
                          std::uint16_t value = 0) {
        RequestBlock* r = NewDataRequest(command, type, address, 1, value);
        Call(r);
        Receive();
        return r;
    }
    void GiveUp() {
        for (int i = 0; i < 3; ++i) Fire(timeoutTimer);
    }
    std::vector<bravik::PortAccess> Outs() const {
        std::vector<bravik::PortAccess> outs;
        for (const auto& a : ports.log) {
            if (a.kind == bravik::PortAccess::Out) outs.push_back(a);
        }
        return outs;
    }
};

TEST_F(Unreachable, AFailedOutputWriteNeverReachesTheCardLater) {
    RequestBlock* doWrite = Perform(CmdWrite, TypeDO, 3, 1);
    RequestBlock* ao = Perform(CmdWrite, TypeAO, 0, 2048);
    EXPECT_EQ(V(doWrite->Busy), 1) << "a write the card never took was answered";
    GiveUp();
    GiveUp();
    EXPECT_EQ(V(doWrite->DriverError), ErrTimeout);
    EXPECT_EQ(V(ao->DriverError), ErrTimeout);
    EXPECT_TRUE(ports.log.empty());
    // Reads of the outputs answer what the card was last given.
    RequestBlock* doRead = Perform(CmdRead, TypeDO, 0);
    RequestBlock* aoRead = Perform(CmdRead, TypeAO, 0);
    EXPECT_EQ(V(doRead->DriverError), 0u);
    EXPECT_EQ(Word(doRead->Params.get(), 0), 0x0000);
    EXPECT_EQ(Word(aoRead->Params.get(), 0), 0);

    // Opened again (new channel memory, the host's unit table kept), the
    // channel reaches the card: a write of output 5 carries output 5 only.
    Run(CmdCloseChannel);
    UnitEntry* table = units;
    OpenChannelOn(Arena::instance().make<ChannelArea>(), table, 4);
    timeoutTimer = area->TimeoutTimer;
    ports.log.clear();
    RequestBlock* five = Perform(CmdWrite, TypeDO, 5, 1);
    EXPECT_EQ(V(five->DriverError), 0u);
    EXPECT_EQ(Outs(), (std::vector<bravik::PortAccess>{{bravik::PortAccess::Out, 0x30D, 0x20},
                                                       {bravik::PortAccess::Out, 0x30E, 0x00}}));
}

TEST_F(Unreachable, ACounterWriteTheCardNeverTookFails) {
    RequestBlock* cn = Perform(CmdWrite, TypeCN, 0, 5000);
    EXPECT_EQ(V(cn->Busy), 1) << "answered ok without loading the counter";
    GiveUp();
    EXPECT_EQ(V(cn->DriverError), ErrTimeout);
    EXPECT_EQ(V(cn->Status), StatusUntranslated);
    EXPECT_TRUE(ports.log.empty());
}

TEST_F(HostFixture, ABoardThatCannotBeSetUpFailsCommand18AndTakesNoRow) {
    ports.setFixed(0x226, 0x5A);
    ports.setFixed(0x227, 0x01);
    EXPECT_EQ(ConfigureCard(0x221), 1);
    EXPECT_EQ(BoardTableCount, 0);
    EXPECT_EQ(PortTableCount, 0);
    EXPECT_EQ(ConfigureCard(0x220), 0) << "the corrected address was refused";
    EXPECT_EQ(Card.IoAddress, 0x220);
    Attach();
    OpenTheChannel();
    InitUnitRequest("1");
    Receive();
    RequestBlock* r = NewDataRequest(CmdRead, TypeDI, 0, 1);
    Call(r);
    Receive();
    EXPECT_EQ(V(r->DriverError), 0u);
    EXPECT_EQ(Word(r->Params.get(), 0), 0x015A);
    EXPECT_EQ(ports.loads, (std::vector<std::pair<std::int32_t, std::int32_t>>{{0x220, 16}}));
}

TEST_F(Soundness, AClosedChannelsMemoryServesAgainWhenReopened) {
    SetTraceMode(1);
    area->Stats.Counters[CounterRetries] = 7;
    RequestBlock* pending = Read(TypeDI, 0, 1);
    ASSERT_EQ(V(area->State), StateRunning);
    Run(CmdCloseChannel);
    EXPECT_EQ(V(pending->Status), StatusAborted);
    EXPECT_EQ(V(area->State), StateIdle);
    EXPECT_EQ(V(area->TraceError), 0);

    OpenChannelOn(area, units, 4);
    timeoutTimer = area->TimeoutTimer;
    completions.clear();
    RequestBlock* unit = InitUnitRequest("1");
    Receive();
    RequestBlock* r = Read(TypeDI, 0, 1);
    Receive();
    EXPECT_EQ(completions, (std::vector<RequestBlock*>{unit, r})) << "the reopened channel stalls";
    EXPECT_EQ(V(r->DriverError), 0u);
    EXPECT_EQ(Value(r), 0x4411);
    // What the host set stays.
    EXPECT_EQ(V(area->Stats.Counters[CounterRetries]), 7);
    EXPECT_EQ(V(area->TraceMode), 1);
}

TEST_F(Soundness, StatisticsCountersWrapInsteadOfOverflowing) {
    area->Stats.Counters[CounterRetries] = INT32_MAX;
    area->Stats.Counters[CounterGivenUp] = INT32_MAX;
    Read(TypeDI, 0, 1);
    ExpireThrice();
    EXPECT_EQ(V(area->Stats.Counters[CounterRetries]), INT32_MIN + 1);
    EXPECT_EQ(V(area->Stats.Counters[CounterGivenUp]), INT32_MIN);
}

// The unit address is the decimal number the text starts with, its low 8
// bits, the same in every build however long the number.
TEST_F(Soundness, TheUnitAddressTextIsReadTheSameInEveryBuild) {
    struct Case {
        const char* text;
        std::uint8_t address;
    };
    const Case cases[] = {{"7", 7},          {"300", 44},          {" 42abc", 42},
                          {"\t\n\v\f\r +7", 7}, {"-1", 255},        {"-5", 251},
                          {"256", 0},        {"4294967297", 1},    {"99999999999999999999", 255},
                          {"-4294967297", 255}, {"", 0},           {"abc", 0},
                          {"+-5", 0},        {"- 5", 0},           {"0x10", 0},
                          {"0012", 12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        completions.clear();
        RequestBlock* r = InitUnitRequest(c.text);
        Receive();
        ASSERT_EQ(completions, std::vector<RequestBlock*>{r});
        ASSERT_GE(V(r->Unit), 0);
        EXPECT_EQ(V(units[r->Unit].UnitAddress), c.address);
        // The host frees the row again for the next case.
        if (r->Unit != 0) units[r->Unit].InUse = 0;
    }
}

}  // namespace
}  // namespace testhost
