// The transaction cycle, the monitor trace and the channel lifecycle, end to
// end through Driver.
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "card/card_state.h"
#include "channel_fixture.h"
#include "transaction/transaction.h"

namespace testhost {
namespace {

class Cycle : public ChannelFixture {};

TEST_F(Cycle, TheRoadOfOneRead) {
    ports.setFixed(0x306, 0x34);
    ports.setFixed(0x307, 0x12);
    RequestBlock* r = Read(TypeDI, 0, 1);
    EXPECT_EQ(V(r->Busy), 1);
    EXPECT_EQ(V(area->State), StateRunning);
    EXPECT_TRUE(Armed(timeoutTimer));
    EXPECT_EQ(timers[static_cast<std::size_t>(timeoutTimer)].time, 60);
    EXPECT_EQ(Word(Data(r), 256), 2);
    EXPECT_TRUE(completions.empty());
    Receive();
    EXPECT_FALSE(Armed(timeoutTimer));
    EXPECT_EQ(completions, std::vector<RequestBlock*>{r});
    EXPECT_EQ(Word(Data(r), 0), 0x1234);
    EXPECT_EQ(V(r->Status), 0);
    EXPECT_EQ(V(area->State), StateIdle);
    EXPECT_EQ(V(area->RxLength), 0);
    Receive();  // nothing there any more
    EXPECT_EQ(completions.size(), 1u);
}

TEST_F(Cycle, QueuedReadsRunOneAfterTheOther) {
    RequestBlock* a = Read(TypeDO, 0, 1);
    RequestBlock* b = Read(TypeCN, 0, 1);
    EXPECT_EQ(QueueCount(&area->SendQueue), 1);
    EXPECT_EQ(TxFrame()[2], TypeDO);
    Receive();
    EXPECT_EQ(completions, std::vector<RequestBlock*>{a});
    EXPECT_EQ(TxFrame()[2], TypeCN);  // framed inside the Receive command
    Receive();
    EXPECT_EQ(completions, (std::vector<RequestBlock*>{a, b}));
}

TEST_F(Cycle, UnitChecksAtSubmission) {
    for (std::int16_t unit : {std::int16_t{-1}, std::int16_t{4}, std::int16_t{2}}) {
        completions.clear();
        RequestBlock* r = NewRequest(CmdRead, 0, unit);
        r->Params.set(NewBuffer());
        Call(r);
        EXPECT_EQ(V(r->DriverError), ErrUnitNotClaimed);
        EXPECT_EQ(completions.size(), 1u);
        EXPECT_EQ(QueueCount(&area->SendQueue), 0);
    }
}

TEST_F(Cycle, RetriesThenGivesUpAndHandsTheRequestBack) {
    Card.BoardStatus[0] = BoardNotSetUp;  // every card access fails
    RequestBlock* r = Read(TypeDI, 0, 1);
    Receive();
    EXPECT_EQ(V(r->Busy), 1);
    Fire(timeoutTimer);
    EXPECT_EQ(Word(Data(r), 256), 1);
    Fire(timeoutTimer);
    EXPECT_EQ(Word(Data(r), 256), 0);
    EXPECT_EQ(V(area->Stats.Counters[CounterRetries]), 2);
    Fire(timeoutTimer);
    EXPECT_EQ(V(area->Stats.Counters[CounterGivenUp]), 1);
    EXPECT_EQ(V(area->TraceError), ErrTimeout);
    EXPECT_EQ(V(units[0].TimeoutCount), 1);
    EXPECT_EQ(completions, std::vector<RequestBlock*>{r});
    EXPECT_EQ(V(r->Busy), 0);
    EXPECT_EQ(V(r->DriverError), ErrTimeout);
    EXPECT_EQ(V(r->Status), StatusUntranslated);
    EXPECT_EQ(V(area->State), StateIdle);
}

TEST_F(Cycle, TheFifthGivenUpRequestOfAUnitIsMarked23) {
    Card.BoardStatus[0] = BoardNotSetUp;
    std::vector<std::uint32_t> errors;
    for (int n = 0; n < 6; ++n) {
        RequestBlock* r = Read(TypeDI, 0, 1);
        for (int i = 0; i < 3; ++i) Fire(timeoutTimer);
        errors.push_back(V(r->DriverError));
        if (n == 1) Receive();  // clears TraceError
    }
    EXPECT_EQ(errors, (std::vector<std::uint32_t>{21, 21, 21, 21, 23, 23}));
    // A decoded reply starts the count again.
    Card.BoardStatus[0] = 0;
    Read(TypeDI, 0, 1);
    Receive();
    EXPECT_EQ(V(units[0].TimeoutCount), 0);
}

TEST_F(Cycle, ATimeoutWithAnEmptyReplyQueueOnlySchedules) {
    RequestBlock* r = Read(TypeDO, 0, 1);
    Cancel(r, *area);
    EXPECT_EQ(V(r->Busy), 0);
    Fire(timeoutTimer);
    EXPECT_EQ(V(area->Stats.Counters[CounterRetries]), 0);
    EXPECT_EQ(V(area->Stats.Counters[CounterGivenUp]), 0);
    EXPECT_EQ(V(area->State), StateIdle);
    EXPECT_TRUE(completions.empty());
}

TEST_F(Cycle, ReadAltWaitsForTheCycleTimer) {
    RequestBlock* running = Read(TypeDO, 0, 1);
    RequestBlock* alt = Submit(CmdReadAlt, TypeDO, 0, 1);
    RequestBlock* next = Read(TypeCN, 0, 1);
    Receive();
    EXPECT_EQ(V(alt->DriverError), ErrNotHandled);
    EXPECT_EQ(completions, (std::vector<RequestBlock*>{running, alt}));
    EXPECT_EQ(V(area->State), StateScheduled);
    EXPECT_TRUE(Armed(cycleTimer));
    EXPECT_EQ(timers[static_cast<std::size_t>(cycleTimer)].time, 0);
    Fire(cycleTimer);
    EXPECT_EQ(TxFrame()[2], TypeCN);
    Receive();
    EXPECT_EQ(completions.back(), next);
}

TEST_F(Cycle, CancelAndAbort) {
    RequestBlock* a = Read(TypeDO, 0, 1);
    RequestBlock* b = Read(TypeDO, 0, 1);
    RequestBlock* c = Read(TypeDO, 0, 1);
    RequestBlock* cancel = b;
    cancel->Command = CmdCancel;
    Call(cancel);
    EXPECT_EQ(V(b->Busy), 0);
    EXPECT_EQ(V(b->DriverError), 0u);
    EXPECT_EQ(QueueCount(&area->SendQueue), 1);
    Call(cancel);  // in neither queue now
    EXPECT_EQ(V(b->DriverError), ErrNotQueued);
    RequestBlock* d = Read(TypeDO, 0, 1);
    RequestBlock* abort = NewRequest(CmdAbort);
    Call(abort);
    for (RequestBlock* r : {a, c, d}) {
        EXPECT_EQ(V(r->Busy), 0);
        EXPECT_EQ(V(r->Status), StatusAborted);
    }
    EXPECT_EQ(completions, std::vector<RequestBlock*>{abort});
}

class Trace : public ChannelFixture {
protected:
    std::vector<std::string> Labels() const {
        std::vector<std::string> l;
        for (const auto& m : monitorCalls) l.push_back(m.label);
        return l;
    }
};

TEST_F(Trace, ModesAndCommands) {
    struct Case {
        std::uint8_t mode;
        std::int8_t command;
        std::vector<std::string> labels;
    };
    const std::vector<Case> cases = {
        {0, CmdRead, {"DIGITAL OUTPUT Read Request ", "Receive"}},
        {0, CmdWrite, {"DIGITAL OUTPUT: Write Request ", "Receive"}},
        {1, CmdRead, {}},
        {1, CmdWrite, {"DIGITAL OUTPUT: Write Request ", "Receive"}},
        {1, CmdProbeUnit, {"Init Request ", "Receive"}},
        {2, CmdRead, {}},
        {3, CmdWrite, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + "/" + std::to_string(c.command));
        SetTraceMode(c.mode);
        monitorCalls.clear();
        RequestBlock* r = Submit(c.command, TypeDO, 1, 1, 1);
        Receive();
        EXPECT_EQ(V(r->Busy), 0);
        EXPECT_EQ(Labels(), c.labels);
    }
}

TEST_F(Trace, FramesAsTheyStand) {
    SetTraceMode(0);
    Read(TypeDO, 3, 1);
    Receive();
    ASSERT_EQ(monitorCalls.size(), 2u);
    EXPECT_EQ(monitorCalls[0].frame, (std::vector<std::uint8_t>{0x44, 0x30, 2, 0, 3, 1}));
    EXPECT_EQ(monitorCalls[1].frame.size(), 2u);
}

TEST_F(Trace, ErrorModeShowsTheFailedTransaction) {
    SetTraceMode(2);
    Card.BoardStatus[0] = BoardNotSetUp;
    Read(TypeDI, 0, 1);
    Fire(timeoutTimer);
    Fire(timeoutTimer);
    EXPECT_TRUE(monitorCalls.empty());
    Fire(timeoutTimer);
    EXPECT_EQ(Labels(), (std::vector<std::string>{"ERROR: Transmit", "Timeout"}));
    Card.BoardStatus[0] = 0;
    monitorCalls.clear();
    Read(TypeDO, 0, 1);  // traced until the next Receive clears the error
    EXPECT_EQ(Labels(), (std::vector<std::string>{"DIGITAL OUTPUT Read Request "}));
    Receive();
    EXPECT_EQ(monitorCalls.size(), 1u);
}

TEST_F(Trace, NoMonitorNoTrace) {
    RequestBlock* r = NewRequest(CmdSetMonitor, 0, 0);
    r->Completion.setRaw(0);
    Call(r);
    EXPECT_EQ(V(r->Busy), 0);
    Read(TypeDO, 0, 1);
    Receive();
    EXPECT_TRUE(monitorCalls.empty());
    EXPECT_EQ(completions.size(), 1u);  // the read only, never the SetMonitor
}

class Lifecycle : public HostFixture {};

TEST_F(Lifecycle, OpenFailures) {
    // No host service: timers cannot be created.
    RequestBlock* r = NewRequest(CmdOpenChannel);
    auto* params = static_cast<OpenChannelParams*>(Arena::instance().alloc(64));
    auto* mem = Arena::instance().make<ChannelArea>();
    params->Area.set(mem);
    params->UnitCount = 1;
    params->Units.set(Arena::instance().make<UnitEntry>());
    std::strcpy(params->ChannelName, "CH9");
    r->Params.set(params);
    Call(r);
    EXPECT_EQ(V(r->DriverError), ErrTimerCreate);
    EXPECT_EQ(messages, std::vector<std::string>{"Error 0x10 on opening 'CH9'"});
    EXPECT_EQ(OpenChannelAt(0), nullptr);
    EXPECT_STREQ(mem->Stats.Labels[0].get(), "Total Cmds");
    EXPECT_STREQ(mem->Stats.Labels[1].get(), "Total Req");

    Attach();
    ports.loadResult = -1;
    messages.clear();
    Call(r);
    EXPECT_EQ(V(r->DriverError), ErrHardware);
    EXPECT_EQ(messages, (std::vector<std::string>{"Error LoadHardware [-1]\nChannel=0 IOAddr=0x0",
                                                  "Error 0x21 on opening 'CH9'"}));
    // The failed open leaves no channel open: slot and timers are given up.
    EXPECT_EQ(OpenChannelAt(0), nullptr);
    ASSERT_EQ(timers.size(), 2u);
    EXPECT_TRUE(timers[0].deleted);
    EXPECT_TRUE(timers[1].deleted);

    // A close finds no channel and frees no handle that LoadHardware never
    // gave; once the card is reachable the host opens again.
    RequestBlock* close = NewRequest(CmdCloseChannel);
    Call(close);
    EXPECT_EQ(V(close->DriverError), ErrChannelNotOpen);
    EXPECT_TRUE(ports.frees.empty());
    ports.loadResult = 7;
    messages.clear();
    Call(r);
    EXPECT_EQ(V(r->DriverError), 0u);
    EXPECT_NE(OpenChannelAt(0), nullptr);
    Call(r);
    EXPECT_EQ(V(r->DriverError), ErrNoFreeChannel);
    EXPECT_EQ(messages, std::vector<std::string>{"Error 0x11 on opening 'CH9'"});
    Call(close);
    EXPECT_EQ(ports.frees, std::vector<std::int32_t>{7});
}

TEST_F(Lifecycle, ALongChannelNameStaysInsideTheMessage) {
    auto* params = static_cast<OpenChannelParams*>(Arena::instance().alloc(12 + 400));
    std::memset(params->ChannelName, 'N', 399);
    params->Area.set(Arena::instance().make<ChannelArea>());
    RequestBlock* r = NewRequest(CmdOpenChannel);
    r->Params.set(params);
    Call(r);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].size(), 199u);
}

TEST_F(Lifecycle, SimulateVortanSkipsTheHardware) {
    bravik::Config().set("VORTAN", "SimulateVortan", std::int16_t{1});
    bravik::Config().set("VORTAN", "Debug", std::int16_t{1});
    ConfigureCard();
    Attach();
    messages.clear();
    OpenTheChannel();
    EXPECT_TRUE(ports.loads.empty());
    EXPECT_EQ(messages, std::vector<std::string>{"OpenChannel..."});
    Run(CmdCloseChannel);
    EXPECT_TRUE(ports.frees.empty());
}

TEST_F(Lifecycle, OpenCloseAndReopen) {
    ConfigureCard(0x300);
    Attach();
    OpenTheChannel();
    EXPECT_EQ(ports.loads, (std::vector<std::pair<std::int32_t, std::int32_t>>{{0x300, 16}}));
    RequestBlock* close = NewRequest(CmdCloseChannel);
    Call(close);
    EXPECT_EQ(V(close->DriverError), 0u);
    EXPECT_TRUE(timers[0].deleted);
    EXPECT_TRUE(timers[1].deleted);
    EXPECT_EQ(ports.frees, std::vector<std::int32_t>{1});
    EXPECT_EQ(OpenChannelAt(0), nullptr);
    Run(CmdInitChannel);
    EXPECT_EQ(V(completions.back()->DriverError), ErrChannelNotOpen);
    OpenTheChannel();
    EXPECT_NE(OpenChannelAt(0), nullptr);
}

TEST_F(Lifecycle, TimerCallbacksForNoOpenChannelDoNothing) {
    ReplyTimeout(0);
    TransmitCycle(5);
    ReplyTimeout(-1);
    SUCCEED();
}

TEST_F(Lifecycle, UnitRowScans) {
    ConfigureCard(0x300);
    Attach();
    OpenTheChannel(2);
    RequestBlock* a = InitUnitRequest("7");
    EXPECT_EQ(V(a->Unit), 0);
    Receive();
    EXPECT_EQ(Word(a->Params.get(), 0), 0);
    units[0].TimeoutCount = 3;
    RequestBlock* again = InitUnitRequest(" 7abc");
    EXPECT_EQ(V(again->Unit), 0);
    EXPECT_EQ(V(units[0].TimeoutCount), 0);
    Receive();
    RequestBlock* b = InitUnitRequest("300");
    EXPECT_EQ(V(b->Unit), 1);
    EXPECT_EQ(V(units[1].UnitAddress), 44);
    Receive();
    RequestBlock* full = InitUnitRequest("9");
    EXPECT_EQ(V(full->DriverError), ErrNoUnitRow);
    EXPECT_EQ(V(full->Busy), 0);
    // Release row 0; a unit of row 1 then gets row 0 as a second row.
    RequestBlock* rel = NewRequest(CmdReleaseUnit, 0, 0);
    Call(rel);
    EXPECT_EQ(V(rel->DriverError), 0u);
    RequestBlock* second = InitUnitRequest("44");
    EXPECT_EQ(V(second->Unit), 0);
    EXPECT_EQ(V(units[0].UnitAddress), 44);
    Receive();
    for (std::int16_t u : {std::int16_t{2}, std::int16_t{-1}}) {
        RequestBlock* bad = NewRequest(CmdReleaseUnit, 0, u);
        Call(bad);
        EXPECT_EQ(V(bad->DriverError), ErrUnitNotClaimed);
    }
}

TEST_F(Lifecycle, StatisticsCopyAndReset) {
    ConfigureCard(0x300);
    Attach();
    OpenTheChannel();
    area->Stats.Counters[0] = 5;
    area->Stats.Counters[1] = 6;
    area->Stats.Counters[2] = 7;
    for (std::int16_t reset : {std::int16_t{0}, std::int16_t{1}}) {
        RequestBlock* r = NewRequest(CmdGetStatistics, 0, reset);
        std::uint8_t* out = NewBuffer(176);
        r->Params.set(out);
        Call(r);
        EXPECT_EQ(Word(out, 0), 5);
        EXPECT_EQ(Word(out, 4), 6);
        EXPECT_EQ(Word(out, 8), 7);
        std::uint32_t label;
        std::memcpy(&label, out + 96, 4);
        EXPECT_STREQ(reinterpret_cast<const char*>(static_cast<std::uintptr_t>(label)), "Total Cmds");
    }
    EXPECT_EQ(V(area->Stats.Counters[0]), 0);
    EXPECT_EQ(V(area->Stats.Counters[2]), 0);
    EXPECT_STREQ(area->Stats.Labels[1].get(), "Total Req");
}

// A long random run of what a host does: submissions of every kind (also
// refused ones, unknown types and addresses beyond the frame byte), receives,
// timer expiries, cancels and aborts, monitor changes, command 18 with other
// values, a card that fails, close and reopen, and commands on the closed
// channel. After every step: at most one request waits for a reply, and
// every completion is of a request that is still the host's to complete
// (not queued, not taken back, not completed before) and that got the reply
// of its own frame. At the end every request was completed once or taken
// back, and none is busy.
class RandomHost : public ChannelFixture {
protected:
    enum class Fate { Pending, Completed, TakenBack };
    struct Tracked {
        Fate fate = Fate::Pending;
        std::int32_t type = 0;
        std::int32_t address = 0;
        std::int16_t count = 0;
        std::int8_t command = 0;
    };

    void SetUp() override {
        ChannelFixture::SetUp();
        ports.setFixed(0x306, 0x11);  // DI 0x4411
        ports.setFixed(0x307, 0x44);
        ports.setFixed(0x300, 0x22);  // counter 0x2222
        ports.setFixed(0x304, 0xBC);  // A/D 0x0ABC, conversion done
        ports.setFixed(0x305, 0x0A);
        onCompletion = [this](RequestBlock* r) { Completed(r); };
        oracle_.Reset();
        oracle = &oracle_;
        InitUnitRequest("2");
        Receive();
    }

    // Judges every request's outcome against its own card access.
    outcome::Oracle oracle_{[this](const std::string& m) {
        ADD_FAILURE() << m << ", step " << step_;
    }};

    // Reuses the memory of requests that have ended, as a host does.
    RequestBlock* Fresh(std::int8_t command, std::int32_t type, std::int32_t address,
                        std::int16_t count, std::uint16_t value) {
        RequestBlock* r;
        if (!free_.empty()) {
            r = free_.back();
            free_.pop_back();
            std::uint8_t* data = static_cast<std::uint8_t*>(r->Params.get());
            std::memset(r, 0, sizeof *r);
            std::memset(data, 0, 258);
            r->Params.set(data);
            r->Completion.set(&TestCompletion);
            r->Command = command;
            r->DataType = type;
            r->Address = address;
            r->Count = count;
            r->ElementBits = 16;
            std::memcpy(data, &value, 2);
        } else {
            r = NewDataRequest(command, type, address, count, value);
        }
        tracked_[r] = Tracked{Fate::Pending, type, address, count, command};
        return r;
    }

    void Completed(RequestBlock* r) {
        auto it = tracked_.find(r);
        if (it == tracked_.end()) return;  // a command of the test itself
        Tracked& t = it->second;
        ASSERT_EQ(t.fate, Fate::Pending) << "completed after it had ended, step " << step_;
        t.fate = Fate::Completed;
        if (open_) {
            ASSERT_FALSE(bravik::QueueHolds(&area->SendQueue, r)) << "completed while queued";
            ASSERT_FALSE(bravik::QueueHolds(&area->ReplyQueue, r)) << "completed while queued";
        }
        if (r->DriverError != 0 || !open_) return;
        // A request answered by a reply: the frame last performed is its own.
        if (t.command == CmdRead && t.type >= TypeDI && t.type <= TypeCN) {
            ASSERT_GE(V(area->TxLength), 6) << "step " << step_;
            EXPECT_EQ(area->TxBuffer[2], t.type) << "another request's frame, step " << step_;
            EXPECT_EQ(area->TxBuffer[4], t.address) << "step " << step_;
            std::uint16_t v = Word(r->Params.get(), 0);
            std::uint16_t own = t.type == TypeDI ? 0x4411 : t.type == TypeCN ? 0x2222 : 0x0ABC;
            // With an output simulation on, a counter read answers the
            // simulation counter, which only frames move.
            if (t.type == TypeCN && v == static_cast<std::uint16_t>(Card.TestCounter)) v = own;
            // Fewer than two bytes asked for (a count of 0, or too few narrow
            // elements) copy nothing: the buffer keeps what the host left.
            if (t.count * r->ElementBits / 8 >= 2 && t.type != TypeDO && t.type != TypeAO) {
                bool channelExists = t.type != TypeAI || t.address < AnalogChannels;
                // 0 comes from a card that is simulated (or a channel that
                // does not exist); anything else is another point's data.
                EXPECT_TRUE(v == 0 || (channelExists && v == own))
                    << "type " << t.type << " got 0x" << std::hex << v << ", step " << std::dec
                    << step_;
            }
        } else if (t.command == CmdWrite && t.type >= TypeDO && t.type <= TypeCN) {
            EXPECT_EQ(area->TxBuffer[2], t.type) << "another request's frame, step " << step_;
        } else {
            ADD_FAILURE() << "command " << int(t.command) << " type " << t.type
                          << " completed without error, step " << step_;
        }
    }

    // Sends Abort or CloseChannel: the requests in a queue of the open
    // channel are taken back (Busy 0, Status 8194), except a write the card
    // already took, which is completed as done inside the call.
    void TakeBackCall(std::int8_t command) {
        std::vector<RequestBlock*> queued;
        for (auto& [r, t] : tracked_) {
            if (t.fate == Fate::Pending && (bravik::QueueHolds(&area->SendQueue, r) ||
                                            bravik::QueueHolds(&area->ReplyQueue, r))) {
                queued.push_back(r);
            }
        }
        Run(command);
        for (RequestBlock* r : queued) {
            Tracked& t = tracked_[r];
            if (t.fate != Fate::Pending) continue;  // completed as done
            EXPECT_EQ(V(r->Busy), 0) << "step " << step_;
            EXPECT_EQ(V(r->Status), StatusAborted) << "step " << step_;
            t.fate = Fate::TakenBack;
            oracle_.Forget(r);
        }
    }

    // A host that fires every timer it still holds armed, also those of a
    // channel that was closed: such an expiry must act on nothing.
    void FireStaleTimers() {
        for (std::size_t id = 0; id < timers.size(); ++id) {
            auto timer = static_cast<std::int16_t>(id);
            if (timer == timeoutTimer || timer == cycleTimer) continue;
            if (!timers[id].armed || timers[id].deleted) continue;
            std::size_t done = completions.size();
            std::size_t accesses = ports.log.size();
            std::size_t calls = serviceCalls.size();
            Fire(timer);
            EXPECT_TRUE(completions.size() == done && ports.log.size() == accesses &&
                        serviceCalls.size() == calls)
                << "the expiry of timer " << id << ", whose channel was closed, acted on the "
                << "channel open now, step " << step_;
        }
    }

    void Retire() {
        for (auto& [r, t] : tracked_) {
            if (t.fate != Fate::Pending && !r->Busy) {
                ended_[t.fate == Fate::Completed ? 0 : 1] += 1;
                free_.push_back(r);
            }
        }
        for (RequestBlock* r : free_) tracked_.erase(r);
    }

    void Reconfigure(std::mt19937& rng) {
        auto& cfg = bravik::Config();
        for (int i = 0; i < 16; ++i) {
            cfg.set("VORTAN", "Gain" + std::to_string(i), static_cast<std::int16_t>(rng() % 7));
        }
        cfg.set("VORTAN", "Debug", static_cast<std::int16_t>(rng() % 2));
        // The switches go on and off while requests run: what was simulated
        // must never reach the card or be answered as the card's.
        cfg.set("VORTAN", "SimulateVortan", static_cast<std::int16_t>(rng() % 4 == 0));
        cfg.set("VORTAN", "SimulateDigOutputs", static_cast<std::int16_t>(rng() % 4 == 0));
        cfg.set("VORTAN", "SimulateAnaOutputs", static_cast<std::int16_t>(rng() % 4 == 0));
        ConfigureCard(0x300);
    }

    void FireArmed() {
        for (std::int16_t t : {timeoutTimer, cycleTimer}) {
            if (Armed(t)) Fire(t);
        }
    }

    std::map<RequestBlock*, Tracked> tracked_;
    std::vector<RequestBlock*> free_;
    long ended_[2] = {0, 0};
    bool open_ = true;
    bool attached_ = true;
    long step_ = 0;
};

TEST_F(RandomHost, EveryRequestEndsExactlyOnceWithItsOwnReply) {
    std::mt19937 rng(20261215);
    constexpr long Steps = 100000;
    long submitted = 0;
    for (step_ = 0; step_ < Steps; ++step_) {
        int action = static_cast<int>(rng() % 100);
        if (!attached_ && rng() % 16 == 0) {
            Attach();  // the host attaches again after a while
            attached_ = true;
        }
        if (action < 35) {
            auto type = static_cast<std::int32_t>(rng() % 7);
            static constexpr std::int8_t Commands[] = {CmdRead, CmdRead,    CmdRead,
                                                       CmdWrite, CmdReadAlt, CmdWriteAlt};
            std::int8_t cmd = Commands[rng() % 6];
            // Addresses over the whole 32-bit range: mostly points the card
            // has, the rest of the frame's byte, now and then beyond it, near
            // 2^31, near -2^31 and just below 0 (where a sum with the count
            // would wrap).
            auto edge = static_cast<std::uint32_t>(rng() % 40);
            auto address = static_cast<std::int32_t>(
                edge == 0   ? 0x7FFFFFFFu - (rng() % 2 ? rng() % 4 : rng() % 600)
                : edge == 1 ? 0x80000000u + rng() % 32
                : edge == 2 ? 0xFFFFFFFFu - rng() % 600
                : rng() % 50 == 0 ? 250 + rng() % 20
                : rng() % 6 == 0  ? rng() % 256
                                  : rng() % 16);
            if (type == TypeAO && rng() % 2 == 0) address = static_cast<std::int32_t>(rng() % 2);  // the D/As
            if (type == TypeCN && rng() % 4 != 0) address = 0;  // the one counter
            // Writes carry 0 to 3 elements (mostly one); reads ask for the
            // card's word or channels, and now and then a count the frame
            // cannot carry. Values now and then above what a D/A takes.
            bool digitalWord = cmd == CmdRead && (type == TypeDI || type == TypeDO) && rng() % 2;
            auto count = static_cast<std::int16_t>(
                cmd == CmdWrite  ? (rng() % 3 == 0 ? rng() % 4 : 1)
                : digitalWord    ? 16
                : type == TypeCN && rng() % 4 != 0 ? 1
                : rng() % 40 == 0 ? 250 + rng() % 60 - 3
                : rng() % 80 == 0 ? -1
                : rng() % 8 == 0  ? 0
                                  : 1 + rng() % 3);
            auto value = static_cast<std::uint16_t>(rng() % 4 == 0 ? rng() % 8192 : rng() % 2);
            RequestBlock* r = Fresh(cmd, type, address, count, value);
            // Element widths from -32 to 32 now and then, one bit for the
            // digital word, else 16.
            if (digitalWord) r->ElementBits = 1;
            if (rng() % 6 == 0) r->ElementBits = static_cast<std::int16_t>(static_cast<int>(rng() % 65) - 32);
            r->Unit = static_cast<std::int16_t>(rng() % 4 == 0);  // units 0 and 1
            Call(r);
            ++submitted;
        } else if (action < 60) {
            Receive();
        } else if (action < 78) {
            FireArmed();
        } else if (action < 81) {
            // A card that fails: the board down, or a converter that never
            // finishes.
            if (rng() % 2) {
                Card.BoardStatus[0] = (rng() % 3 == 0) ? BoardNotSetUp : 0;
            } else {
                ports.setFixed(0x305, rng() % 3 == 0 ? 0x1A : 0x0A);
            }
        } else if (action < 87 && !tracked_.empty()) {
            auto it = tracked_.begin();
            std::advance(it, static_cast<long>(rng() % tracked_.size()));
            auto [r, t] = *it;
            if (t.fate == Fate::Pending && r->Busy) {
                r->Command = CmdCancel;
                Call(r);
                r->Command = t.command;
                if (r->DriverError != ErrNotQueued && r->DriverError != ErrChannelNotOpen) {
                    tracked_[r].fate = Fate::TakenBack;
                    oracle_.Forget(r);
                }
            }
        } else if (action < 89) {
            if (open_) {
                TakeBackCall(CmdAbort);
            } else {
                Run(CmdAbort);
            }
        } else if (action < 92) {
            SetTraceMode(static_cast<std::uint8_t>(rng() % 4));
        } else if (action < 94) {
            if (rng() % 3 == 0) {
                // The host detaches its service entry while requests run,
                // and attaches it again later.
                auto* params = Arena::instance().make<AttachParams>();
                if (!attached_) params->HostService.set(&TestHostService);
                RequestBlock* a = NewRequest(CmdAttach);
                a->Params.set(params);
                Call(a);
                attached_ = !attached_;
            } else {
                Reconfigure(rng);
            }
        } else if (action < 96) {
            if (open_) {
                TakeBackCall(CmdCloseChannel);
                open_ = false;
            } else {
                // A new memory block, or the closed channel's as it stands
                // (timers need the host's entry).
                if (!attached_) {
                    Attach();
                    attached_ = true;
                }
                if (rng() % 2) {
                    OpenTheChannel();
                } else {
                    OpenChannelOn(area, units, 4);
                }
                timeoutTimer = area->TimeoutTimer;
                cycleTimer = area->CycleTimer;
                InitUnitRequest("1");
                Receive();
                InitUnitRequest("2");
                Receive();
                FireArmed();
                open_ = true;
                FireStaleTimers();
            }
        } else if (action < 97 && open_) {
            // A write the card takes whose Receive does not come in time:
            // the host detaches, its reply timer expires while detached,
            // and the host goes on with any action.
            RequestBlock* w = Fresh(CmdWrite, TypeCN, 0, 1, static_cast<std::uint16_t>(rng()));
            w->Unit = 0;
            Call(w);
            if (attached_ && rng() % 2 == 0) {
                auto* params = Arena::instance().make<AttachParams>();
                RequestBlock* a = NewRequest(CmdAttach);
                a->Params.set(params);
                Call(a);
                attached_ = false;
            }
            if (Armed(timeoutTimer)) Fire(timeoutTimer);
            ++submitted;
        } else if (action < 98 && open_ && attached_) {
            // InitUnit on a card out of reach, between writes: given up,
            // it must change no output image.
            auto channel = static_cast<std::int32_t>(2 + rng() % 14);
            Call(Fresh(CmdWrite, TypeAO, channel, 1, static_cast<std::uint16_t>(1 + rng() % 4095)));
            ++submitted;
            Receive();
            std::int32_t status = Card.BoardStatus[0];
            Card.BoardStatus[0] = BoardNotSetUp;
            RequestBlock* init = InitUnitRequest(rng() % 2 ? "1" : "2");
            for (int i = 0; i < 12 && init->Busy != 0; ++i) {
                Receive();
                FireArmed();
            }
            Card.BoardStatus[0] = status;
            Call(Fresh(CmdRead, TypeAO, channel, 1, 0));
            ++submitted;
            Receive();
        } else {
            // Timer expiries that arrive at any moment, also late ones.
            TimerCall(rng() % 2 ? &TransmitCycle : &ReplyTimeout, 0);
        }
        if (open_) {
            ASSERT_LE(QueueCount(&area->ReplyQueue), 1) << "step " << step_;
            // Queued requests move on only through a timer (while the host
            // is detached they wait for it to attach again).
            if (attached_ && QueueCount(&area->SendQueue) + QueueCount(&area->ReplyQueue) > 0) {
                ASSERT_TRUE(Armed(timeoutTimer) || Armed(cycleTimer))
                    << "requests are queued and no timer is armed: the channel stalls, step "
                    << step_;
            }
        }
        for (const MonitorCall& m : monitorCalls) {
            ASSERT_EQ(tracked_.count(reinterpret_cast<RequestBlock*>(const_cast<char*>(m.labelAddress))), 0u)
                << "the monitor was called as a completion, step " << step_;
        }
        monitorCalls.clear();
        if (step_ % 64 == 0) {
            Retire();
            completions.clear();
        }
        if (HasFatalFailure()) return;
    }
    // Let everything still queued finish, attached again.
    if (!attached_) Attach();
    Card.BoardStatus[0] = 0;
    ports.setFixed(0x305, 0x0A);
    for (int i = 0; i < 20 && open_; ++i) {
        Receive();
        FireArmed();
    }
    for (auto& [r, t] : tracked_) {
        EXPECT_EQ(V(r->Busy), 0) << "a request stays busy";
        EXPECT_NE(t.fate, Fate::Pending) << "a request was neither completed nor taken back";
    }
    Retire();
    EXPECT_EQ(ended_[0] + ended_[1], submitted);
    // The oracle saw frames of both kinds.
    EXPECT_GT(oracle_.framesJudged(), Steps / 10);
    EXPECT_GT(oracle_.framesFailed(), 100);
    if (open_) {
        EXPECT_EQ(QueueCount(&area->SendQueue), 0);
        EXPECT_EQ(QueueCount(&area->ReplyQueue), 0);
    }
}

}  // namespace
}  // namespace testhost
