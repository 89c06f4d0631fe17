// A request is a success only when it was carried out as asked: every
// element a read asks for is delivered whole from the point it names, every
// element a write carries is written, and a point, width or count that the
// card or the frame cannot serve is refused before anything is queued or
// sent. The host service entry may be detached and attached again while
// requests run: every request still ends exactly once, and a timer's expiry
// acts only on the request whose wait it times.
#include <climits>
#include <cstring>
#include <string>

#include "channel_fixture.h"

namespace testhost {
namespace {

using bravik::PortAccess;
constexpr auto O = PortAccess::Out;

// Board at 0x300: D/A 0 at 0x304/0x305, D/A 1 at 0x306/0x307, digital
// inputs at 0x306 (low) and 0x307 (high), the A/D high byte at 0x305, the
// counter at 0x300 with its control register at 0x303.
constexpr std::int32_t Base = 0x300;

struct Shape {
    const char* what;
    std::int8_t command;
    std::int32_t type;
    std::int32_t address;
    std::int16_t count;
    std::int16_t bits;
    std::uint32_t error;  // the driver error it must end with
};

class Served : public ChannelFixture {
protected:
    RequestBlock* Perform(std::int8_t command, std::int32_t type, std::int32_t address,
                          std::uint16_t value = 0, std::int16_t count = 1,
                          std::int16_t bits = 16) {
        RequestBlock* r = Submit(command, type, address, count, value, 0, bits);
        Receive();
        return r;
    }
    // A request that must be refused at once: completed inside its own
    // call, nothing queued, no frame performed, no port touched, no monitor.
    void ExpectRefused(const Shape& s) {
        SCOPED_TRACE(s.what);
        ports.log.clear();
        completions.clear();
        monitorCalls.clear();
        std::uint16_t txBefore = area->TxLength;
        RequestBlock* r = Submit(s.command, s.type, s.address, s.count, 0x00AB, 0, s.bits);
        EXPECT_EQ(completions, std::vector<RequestBlock*>{r});
        EXPECT_EQ(V(r->Busy), 0);
        EXPECT_EQ(V(r->DriverError), s.error);
        EXPECT_TRUE(ports.log.empty()) << ports.log.size() << " port accesses";
        EXPECT_EQ(QueueCount(&area->SendQueue) + QueueCount(&area->ReplyQueue), 0);
        EXPECT_EQ(V(area->TxLength), txBefore);
        EXPECT_EQ(V(area->State), StateIdle);
        EXPECT_EQ(Word(Data(r), 0), 0x00AB) << "the data buffer changed";
        EXPECT_EQ(Word(Data(r), 2), 0) << "the data buffer changed";
    }
    void Detach() {
        RequestBlock* r = NewRequest(CmdAttach);
        r->Params.set(Arena::instance().make<AttachParams>());
        Call(r);
    }
    // The completions of reads and writes, in order (not the host's own
    // commands such as Attach).
    std::vector<RequestBlock*> DataCompletions() const {
        std::vector<RequestBlock*> out;
        for (RequestBlock* r : completions) {
            if (r->Command == CmdRead || r->Command == CmdWrite) out.push_back(r);
        }
        return out;
    }
    int PortWrites(std::int32_t port) const {
        int n = 0;
        for (const auto& a : ports.log) n += a.kind == O && a.port == port;
        return n;
    }
    TypeInfo Info(std::int32_t type, std::int16_t bits) {
        auto* info = Arena::instance().make<TypeInfo>();
        RequestBlock* r = NewRequest(CmdGetTypeInfo);
        r->DataType = type;
        r->ElementBits = bits;
        r->Params.set(info);
        Call(r);
        EXPECT_EQ(V(r->DriverError), 0u);
        return *info;
    }
};

// An analog element is one 16-bit word of the reply: narrower elements
// would get part of a word (D/A 0 = 0x12, D/A 1 = 0x34 answered 12 00 for two
// 8-bit elements) or nothing at all (one 12-bit element copied no byte).
TEST_F(Served, AnalogReadsOfElementsNarrowerThanTheirWordAreRefused) {
    ASSERT_EQ(V(Perform(CmdWrite, TypeAO, 0, 0x12)->DriverError), 0u);
    ASSERT_EQ(V(Perform(CmdWrite, TypeAO, 1, 0x34)->DriverError), 0u);
    ports.setFixed(Base + 5, 0x0A);  // conversions end at once
    for (const Shape& s : {
             Shape{"AO 2 x 8 bits", CmdRead, TypeAO, 0, 2, 8, ErrNotHandled},
             Shape{"AI 1 x 12 bits", CmdRead, TypeAI, 0, 1, 12, ErrNotHandled},
             Shape{"AI 2 x 8 bits", CmdRead, TypeAI, 3, 2, 8, ErrNotHandled},
             Shape{"AO 1 x 24 bits", CmdRead, TypeAO, 0, 1, 24, ErrNotHandled},
             Shape{"AO 1 x 17 bits", CmdRead, TypeAO, 0, 1, 17, ErrNotHandled},
         }) {
        ExpectRefused(s);
    }
    RequestBlock* whole = Perform(CmdRead, TypeAO, 0, 0, 2);
    EXPECT_EQ(V(whole->DriverError), 0u);
    EXPECT_EQ(Word(Data(whole), 0), 0x12);
    EXPECT_EQ(Word(Data(whole), 2), 0x34);
}

// The digital and counter replies are one word: a read narrower than the
// word copied nothing and answered success; one wider than the 16 points
// (17 one-bit DO elements) named an output the card does not have.
TEST_F(Served, DigitalAndCounterReadsMustAskForTheirWholeWord) {
    ports.setFixed(Base + 6, 0x11);
    ports.setFixed(Base + 7, 0x44);
    for (const Shape& s : {
             Shape{"DI 8 x 1 bit", CmdRead, TypeDI, 0, 8, 1, ErrNotHandled},
             Shape{"DI 1 x 1 bit", CmdRead, TypeDI, 0, 1, 1, ErrNotHandled},
             Shape{"DI 12 x 1 bit", CmdRead, TypeDI, 0, 12, 1, ErrNotHandled},
             Shape{"DI 1 x 8 bits", CmdRead, TypeDI, 0, 1, 8, ErrNotHandled},
             Shape{"CN 1 x 8 bits", CmdRead, TypeCN, 0, 1, 8, ErrNotHandled},
             Shape{"DO 17 x 1 bit", CmdRead, TypeDO, 0, 17, 1, ErrNotHandled},
             Shape{"DI 0 elements", CmdRead, TypeDI, 0, 0, 16, ErrNotHandled},
             Shape{"CN 0 elements", CmdRead, TypeCN, 0, 0, 16, ErrNotHandled},
         }) {
        ExpectRefused(s);
    }
    // The whole word, in any elements that fill it exactly.
    for (auto [count, bits] : {std::pair<std::int16_t, std::int16_t>{16, 1}, {2, 8}, {1, 16}}) {
        RequestBlock* r = Perform(CmdRead, TypeDI, 0, 0, count, bits);
        EXPECT_EQ(V(r->DriverError), 0u) << count << " x " << bits;
        EXPECT_EQ(Word(Data(r), 0), 0x4411) << count << " x " << bits;
    }
}

// Elements of no width (or a negative one) drove the card (four A/D
// conversions for AI 4 x -16) and answered success with nothing copied.
TEST_F(Served, ElementsWithoutWidthAreRefused) {
    ports.setFixed(Base + 5, 0x0A);
    for (const Shape& s : {
             Shape{"DI 1 x -16", CmdRead, TypeDI, 0, 1, -16, ErrNotHandled},
             Shape{"DI -1 x -16", CmdRead, TypeDI, 0, -1, -16, ErrNotHandled},
             Shape{"AI 4 x -16", CmdRead, TypeAI, 0, 4, -16, ErrNotHandled},
             Shape{"AI 4 x 0", CmdRead, TypeAI, 0, 4, 0, ErrNotHandled},
             Shape{"CN 1 x 0", CmdRead, TypeCN, 0, 1, 0, ErrNotHandled},
             Shape{"DO write 1 x 0", CmdWrite, TypeDO, 3, 1, 0, ErrNotHandled},
             Shape{"AO write 1 x -16", CmdWrite, TypeAO, 0, 1, -16, ErrNotHandled},
             Shape{"CN write 1 x 0", CmdWrite, TypeCN, 0, 1, 0, ErrNotHandled},
         }) {
        ExpectRefused(s);
    }
}

// A write frame carries one value: a write of two elements wrote only the
// first and answered "ok"; a write of none still switched an output on or
// reloaded the counter.
TEST_F(Served, WritesOfMoreOrFewerThanOneElementAreRefused) {
    ports.log.clear();
    completions.clear();
    RequestBlock* two = NewDataRequest(CmdWrite, TypeAO, 0, 2, 1000);
    std::uint16_t second = 2000;
    std::memcpy(Data(two) + 2, &second, 2);
    Call(two);
    EXPECT_EQ(V(two->DriverError), ErrNotHandled);
    EXPECT_EQ(completions, std::vector<RequestBlock*>{two});
    EXPECT_TRUE(ports.log.empty());
    for (const Shape& s : {
             Shape{"DO write of no element", CmdWrite, TypeDO, 3, 0, 1, ErrNotHandled},
             Shape{"CN write of no element", CmdWrite, TypeCN, 0, 0, 16, ErrNotHandled},
             Shape{"DO write of 3 elements", CmdWrite, TypeDO, 3, 3, 1, ErrNotHandled},
             Shape{"AO write of no element", CmdWrite, TypeAO, 1, 0, 16, ErrNotHandled},
         }) {
        ExpectRefused(s);
    }
    // One element is written as asked.
    RequestBlock* one = Perform(CmdWrite, TypeAO, 1, 2000);
    EXPECT_EQ(V(one->DriverError), 0u);
    EXPECT_EQ(Word(Data(Perform(CmdRead, TypeAO, 1)), 0), 2000);
}

// A point the card does not have got a made-up answer or an "ok" that
// changed nothing.
TEST_F(Served, PointsTheCardDoesNotHaveAreRefused) {
    ports.setFixed(Base + 5, 0x0A);
    for (const Shape& s : {
             Shape{"AO write to channel 20", CmdWrite, TypeAO, 20, 1, 16, ErrNotHandled},
             Shape{"AI read of channel 16", CmdRead, TypeAI, 16, 1, 16, ErrNotHandled},
             Shape{"AI read of channels 15 and 16", CmdRead, TypeAI, 15, 2, 16, ErrNotHandled},
             Shape{"AO read of channel 16", CmdRead, TypeAO, 16, 1, 16, ErrNotHandled},
             Shape{"DO write of output 20", CmdWrite, TypeDO, 20, 1, 1, ErrNotHandled},
             Shape{"DO write of output 16", CmdWrite, TypeDO, 16, 1, 1, ErrNotHandled},
             Shape{"DI read of input 16", CmdRead, TypeDI, 16, 16, 1, ErrNotHandled},
             Shape{"DO read at -1", CmdRead, TypeDO, -1, 16, 1, ErrNotHandled},
             Shape{"CN read of counter 1", CmdRead, TypeCN, 1, 1, 16, ErrNotHandled},
             Shape{"CN write of counter 2", CmdWrite, TypeCN, 2, 1, 16, ErrNotHandled},
         }) {
        ExpectRefused(s);
    }
    // The last points the card has are served; AO channels 2 to 15 keep
    // their images as designed.
    EXPECT_EQ(V(Perform(CmdRead, TypeAI, 15)->DriverError), 0u);
    EXPECT_EQ(V(Perform(CmdRead, TypeAI, 0, 0, 16)->DriverError), 0u);
    EXPECT_EQ(V(Perform(CmdWrite, TypeDO, 15, 1)->DriverError), 0u);
    EXPECT_EQ(V(Perform(CmdWrite, TypeAO, 15, 1234)->DriverError), 0u);
    EXPECT_EQ(Word(Data(Perform(CmdRead, TypeAO, 15)), 0), 1234);
}

// Inputs cannot be written: an analog input write answered success while a
// digital input write got 25. Both are refused before anything is sent.
TEST_F(Served, WritesOfInputsAreRefusedWithTheDataTypeError) {
    for (const Shape& s : {
             Shape{"AI write", CmdWrite, TypeAI, 2, 1, 16, ErrBadDataType},
             Shape{"DI write", CmdWrite, TypeDI, 0, 1, 16, ErrBadDataType},
         }) {
        ExpectRefused(s);
        EXPECT_TRUE(monitorCalls.empty());
    }
}

// A frame must not be sent while no reply timer can be armed: the retry of
// a stuck read framed by a timer expiry while the host was detached stayed
// in the reply queue for ever, and everything behind it with it.
TEST_F(Served, NoFrameIsSentWhileNoHostServiceIsAttached) {
    ports.setFixed(Base + 5, 0x10);  // a conversion that never ends
    RequestBlock* stuck = Submit(CmdRead, TypeAI, 0, 1);
    RequestBlock* behind = Submit(CmdRead, TypeDI, 0, 16, 0, 0, 1);
    ASSERT_TRUE(Armed(timeoutTimer));
    Detach();
    ports.log.clear();
    Fire(timeoutTimer);  // its retry cannot be timed out: it waits
    EXPECT_TRUE(ports.log.empty()) << "a frame was sent with no reply timer";
    EXPECT_EQ(V(stuck->Busy), 1);
    EXPECT_EQ(GetRetryCounter(stuck), 1);

    Attach();  // the queue moves on: the retry is sent and timed
    EXPECT_FALSE(ports.log.empty());
    ASSERT_TRUE(Armed(timeoutTimer));
    Receive();
    RequestBlock* later = Submit(CmdRead, TypeCN, 0, 1);
    Fire(timeoutTimer);
    Receive();
    Fire(timeoutTimer);  // the third transmission timed out: given up
    EXPECT_EQ(V(stuck->Busy), 0);
    EXPECT_EQ(V(stuck->DriverError), ErrTimeout);
    Receive();
    EXPECT_EQ(V(behind->Busy), 0);
    EXPECT_EQ(V(behind->DriverError), 0u);
    Receive();
    EXPECT_EQ(V(later->Busy), 0);
    EXPECT_EQ(V(later->DriverError), 0u);
    EXPECT_EQ(DataCompletions(), (std::vector<RequestBlock*>{stuck, behind, later}));
}

// A reply timer that could not be stopped (the host detached) must not
// retry the request framed after its own: the counter write behind a read
// was sent again by the read's expiry and the counter reloaded twice.
TEST_F(Served, AStaleReplyTimerRetriesNoOtherRequest) {
    RequestBlock* read = Submit(CmdRead, TypeDI, 0, 16, 0, 0, 1);
    RequestBlock* write = Submit(CmdWrite, TypeCN, 0, 1, 5000);
    Detach();
    ports.log.clear();
    Receive();  // completes the read; its timer cannot be stopped
    EXPECT_EQ(V(read->Busy), 0);
    EXPECT_EQ(V(read->DriverError), 0u);
    ASSERT_TRUE(Armed(timeoutTimer));
    Fire(timeoutTimer);
    EXPECT_EQ(PortWrites(Base + 3), 0) << "the counter was loaded with no reply timer";
    EXPECT_EQ(V(area->Stats.Counters[CounterRetries]), 0) << "a retry of a wait never started";
    EXPECT_EQ(GetRetryCounter(write), 2);

    Attach();
    Receive();
    EXPECT_EQ(V(write->Busy), 0);
    EXPECT_EQ(V(write->DriverError), 0u);
    EXPECT_EQ(PortWrites(Base + 3), 1) << "the counter must be loaded exactly once";
    EXPECT_EQ(V(area->Stats.Counters[CounterRetries]), 0);
    EXPECT_EQ(DataCompletions(), (std::vector<RequestBlock*>{read, write}));
}

// An InitUnit refused while detached claimed a unit row, so that a read of
// the never-initialised unit was served once the host attached again.
TEST_F(Served, AnInitUnitRefusedWhileDetachedClaimsNoRow) {
    Detach();
    RequestBlock* init = InitUnitRequest("7");
    EXPECT_EQ(V(init->Busy), 0);
    EXPECT_EQ(V(init->DriverError), ErrTimerCreate);
    EXPECT_EQ(V(units[1].InUse), 0);
    Attach();
    RequestBlock* read = NewDataRequest(CmdRead, TypeDI, 0, 16, 0, 0, 1);
    read->Unit = 1;
    Call(read);
    EXPECT_EQ(V(read->Busy), 0);
    EXPECT_EQ(V(read->DriverError), ErrUnitNotClaimed);
}

// An InitUnit without an address text names no unit; the text is not read.
TEST_F(Served, AnInitUnitWithoutAnAddressTextIsRefused) {
    RequestBlock* r = NewRequest(CmdInitUnit);
    r->Params.set(NewBuffer());  // the address text pointer is null
    Call(r);
    EXPECT_EQ(V(r->Busy), 0);
    EXPECT_EQ(V(r->DriverError), ErrNotHandled);
    EXPECT_EQ(V(units[1].InUse), 0);
}

// GetTypeInfo reports the largest block the module serves, and every block
// it reports is served: 256 / bits promised blocks that were refused.
TEST_F(Served, GetTypeInfoReportsTheLargestBlockServed) {
    struct Case {
        std::int32_t type;
        std::int16_t bits;
        std::int16_t block;
    };
    ports.setFixed(Base + 5, 0x0A);
    for (const Case& c : {Case{TypeDI, 1, 16}, Case{TypeDO, 1, 16}, Case{TypeDI, 8, 2},
                          Case{TypeCN, 16, 1}, Case{TypeDI, 3, 0}, Case{TypeDI, 32, 0},
                          Case{TypeDI, -8, 0}, Case{TypeDI, 0, 0}, Case{TypeAI, 16, 16},
                          Case{TypeAO, 16, 16}, Case{TypeAI, 8, 0}, Case{TypeAO, 1, 0}}) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << ", " << c.bits << " bits");
        TypeInfo info = Info(c.type, c.bits);
        EXPECT_EQ(V(info.Word[0]), c.bits);
        EXPECT_EQ(V(info.Word[1]), c.block);
        EXPECT_EQ(V(info.Word[2]), c.block);
        if (c.block > 0) {
            RequestBlock* r = Perform(CmdRead, c.type, 0, 0, c.block, c.bits);
            EXPECT_EQ(V(r->DriverError), 0u);
            RequestBlock* more =
                Perform(CmdRead, c.type, 0, 0, static_cast<std::int16_t>(c.block + 1), c.bits);
            EXPECT_EQ(V(more->DriverError), ErrNotHandled);
        }
    }
}

// Another program may set the amplifier while the channel is closed: a
// channel opened again (on its memory, the unit kept) writes the gain before
// its first conversion instead of trusting what it set before the close.
TEST_F(Served, TheAmplifiersGainIsForgottenWhenTheChannelOpens) {
    ports.setFixed(Base + 5, 0x0A);
    ASSERT_EQ(V(Perform(CmdRead, TypeAI, 0)->DriverError), 0u);
    Run(CmdCloseChannel);
    OpenChannelOn(area, units, 4);
    timeoutTimer = area->TimeoutTimer;
    ports.log.clear();
    ASSERT_EQ(V(Perform(CmdRead, TypeAI, 0)->DriverError), 0u);
    bool gainBeforeTrigger = false;
    for (const auto& a : ports.log) {
        if (a.kind == O && a.port == Base + 9) gainBeforeTrigger = true;
        if (a.kind == O && a.port == Base + 12) break;
    }
    EXPECT_TRUE(gainBeforeTrigger) << "converted at a gain set before the channel closed";
}

// Abort and CloseChannel take queued requests back, but a write that the
// card already took is done: it is completed as done (a host told it was
// taken back would send it again and reload the counter twice).
TEST_F(Served, AWriteTheCardTookIsCompletedAsDoneByAbortAndClose) {
    for (std::int8_t command : {CmdAbort, CmdCloseChannel}) {
        SCOPED_TRACE(command == CmdAbort ? "Abort" : "CloseChannel");
        ports.log.clear();
        completions.clear();
        RequestBlock* write = Submit(CmdWrite, TypeCN, 0, 1, 5000);
        RequestBlock* behind = Submit(CmdRead, TypeDI, 0, 16, 0, 0, 1);
        EXPECT_EQ(PortWrites(Base + 3), 1);  // the counter took it
        RequestBlock* r = NewRequest(command);
        Call(r);
        EXPECT_EQ(V(write->Busy), 0);
        EXPECT_EQ(V(write->Status), 0);
        EXPECT_EQ(V(write->DriverError), 0u);
        EXPECT_EQ(V(behind->Busy), 0);
        EXPECT_EQ(V(behind->Status), StatusAborted);
        EXPECT_EQ(completions, (std::vector<RequestBlock*>{write, r}));
        if (command == CmdCloseChannel) {
            OpenChannelOn(area, units, 4);
            timeoutTimer = area->TimeoutTimer;
        } else {
            Fire(timeoutTimer);  // the aborted wait ends; the channel goes idle
        }
    }
    // A write whose card access failed is taken back as before.
    Card.BoardStatus[0] = BoardNotSetUp;
    completions.clear();
    RequestBlock* failed = Submit(CmdWrite, TypeCN, 0, 1, 5000);
    ASSERT_EQ(V(failed->Busy), 1);
    Run(CmdAbort);
    EXPECT_EQ(V(failed->Status), StatusAborted);
    EXPECT_EQ(DataCompletions(), std::vector<RequestBlock*>{});
}

// A range check on a host's number must hold over the whole 32-bit range.
// The analog read check added the count to the address in 32-bit signed
// arithmetic: near 2^31 the sum wrapped and the read was served (AI at
// 0x7FFFFFFF x 1 answered channel 255 as 0 with error 0; AO at 0x7FFFFF00 x
// 511 answered 250 elements). Every data type, read and write, at addresses
// near 0, near 2^31 and negative: served exactly when every point it names
// is one the card has, as worked out here in 64 bits.
TEST_F(Served, AddressesOverTheWholeRangeAreServedOnlyAtPointsTheCardHas) {
    ports.setFixed(Base + 5, 0x0A);  // conversions end at once
    const std::int32_t addresses[] = {0,           1,           14,         15,
                                      16,          255,         256,        0x7FFFFF00,
                                      0x7FFFFFF0,  0x7FFFFFFE,  0x7FFFFFFF, INT32_MIN,
                                      INT32_MIN + 1, -272,      -16,        -1};
    struct Form {
        std::int8_t command;
        std::int32_t type;
        std::int16_t count;
        std::int16_t bits;
    };
    const Form forms[] = {
        {CmdRead, TypeAI, 1, 16},   {CmdRead, TypeAI, 2, 16},   {CmdRead, TypeAI, 16, 16},
        {CmdRead, TypeAI, 272, 16}, {CmdRead, TypeAO, 1, 16},   {CmdRead, TypeAO, 16, 16},
        {CmdRead, TypeAO, 511, 16}, {CmdRead, TypeAO, -1, 16},  {CmdRead, TypeDI, 16, 1},
        {CmdRead, TypeDO, 16, 1},   {CmdRead, TypeCN, 1, 16},   {CmdWrite, TypeAO, 1, 16},
        {CmdWrite, TypeDO, 1, 1},   {CmdWrite, TypeCN, 1, 16},  {CmdWrite, TypeAI, 1, 16},
        {CmdWrite, TypeDI, 1, 16},
    };
    for (const Form& f : forms) {
        for (std::int32_t address : addresses) {
            std::int64_t first = address;
            std::int64_t last = first + (f.command == CmdRead ? f.count : 1) - 1;
            bool input = f.type == TypeAI || f.type == TypeDI;
            bool served;
            if (f.type == TypeCN) {
                served = address == 0;
            } else if (f.command == CmdRead && (f.type == TypeAI || f.type == TypeAO)) {
                served = f.count > 0 && first >= 0 && last <= 15;
            } else {
                served = first >= 0 && first <= 15;
            }
            std::string what = std::string(f.command == CmdRead ? "read " : "write ") +
                               std::to_string(f.type) + " at " + std::to_string(address) +
                               " x " + std::to_string(f.count);
            if (f.command == CmdWrite && input) {
                ExpectRefused({what.c_str(), f.command, f.type, address, f.count, f.bits,
                               ErrBadDataType});
            } else if (!served) {
                ExpectRefused({what.c_str(), f.command, f.type, address, f.count, f.bits,
                               ErrNotHandled});
            } else {
                SCOPED_TRACE(what);
                RequestBlock* r = Perform(f.command, f.type, address, 1, f.count, f.bits);
                EXPECT_EQ(V(r->Busy), 0);
                EXPECT_EQ(V(r->DriverError), 0u);
            }
        }
    }
}

// A write whose frame the card performed with a good result is done, also
// when its reply timer expired before the Receive came and put it back into
// the SendQueue: Abort and CloseChannel handed it back (Busy 0, Status 8194,
// not completed), and a host that sent it again loaded the counter twice.
TEST_F(Served, AWriteTheCardTookIsDoneAlsoWhenItsRetryWaits) {
    for (std::int8_t command : {CmdAbort, CmdCloseChannel}) {
        SCOPED_TRACE(command == CmdAbort ? "Abort" : "CloseChannel");
        ports.log.clear();
        completions.clear();
        RequestBlock* write = Submit(CmdWrite, TypeCN, 0, 1, 5000);
        ASSERT_EQ(PortWrites(Base + 3), 1);  // the counter took it
        Detach();
        Fire(timeoutTimer);  // put back for its retry, not framed while detached
        ASSERT_EQ(GetRetryCounter(write), 1);
        ASSERT_EQ(V(write->Busy), 1);
        RequestBlock* r = NewRequest(command);
        Call(r);
        EXPECT_EQ(V(write->Busy), 0);
        EXPECT_EQ(V(write->Status), 0);
        EXPECT_EQ(V(write->DriverError), 0u);
        EXPECT_EQ(DataCompletions(), std::vector<RequestBlock*>{write});
        EXPECT_EQ(completions.back(), r);
        Attach();
        if (command == CmdCloseChannel) {
            OpenChannelOn(area, units, 4);
            timeoutTimer = area->TimeoutTimer;
        }
        EXPECT_EQ(PortWrites(Base + 3), 1) << "the counter was loaded twice";
    }
    // Attached, the retry of such a write is not framed again: it is done.
    ports.log.clear();
    completions.clear();
    RequestBlock* write = Submit(CmdWrite, TypeCN, 0, 1, 5000);
    Fire(timeoutTimer);
    EXPECT_EQ(V(write->Busy), 0);
    EXPECT_EQ(V(write->DriverError), 0u);
    EXPECT_EQ(DataCompletions(), std::vector<RequestBlock*>{write});
    EXPECT_EQ(PortWrites(Base + 3), 1) << "the counter was loaded twice";
    // A write whose card access failed is retried and taken back as before.
    Card.BoardStatus[0] = BoardNotSetUp;
    completions.clear();
    RequestBlock* failed = Submit(CmdWrite, TypeCN, 0, 1, 5000);
    Fire(timeoutTimer);
    ASSERT_EQ(V(failed->Busy), 1);
    EXPECT_EQ(GetRetryCounter(failed), 1);
    Run(CmdAbort);
    EXPECT_EQ(V(failed->Status), StatusAborted);
    EXPECT_EQ(DataCompletions(), std::vector<RequestBlock*>{});
}

// A channel closed while detached could not delete its timers; the host
// kept the reply timer armed, and its expiry acted on the next channel's
// request: a counter write performed there was taken as timed out, framed
// again (the counter loaded twice) and completed by the Receive after that.
// The ids are deleted through the next entry attached, before anything else.
TEST_F(Served, TimersOfAChannelClosedWhileDetachedAreDeletedAtTheNextAttach) {
    RequestBlock* read = Submit(CmdRead, TypeDI, 0, 16, 0, 0, 1);
    ASSERT_TRUE(Armed(timeoutTimer));
    std::int16_t oldTimeout = timeoutTimer;
    std::int16_t oldCycle = cycleTimer;
    Detach();
    Run(CmdCloseChannel);
    EXPECT_EQ(V(read->Busy), 0);
    EXPECT_EQ(V(read->Status), StatusAborted);
    serviceCalls.clear();
    Attach();
    EXPECT_TRUE(timers.at(oldTimeout).deleted) << "the closed channel's reply timer lives on";
    EXPECT_TRUE(timers.at(oldCycle).deleted);
    EXPECT_FALSE(Armed(oldTimeout));
    // Deleted first, before anything else goes through the entry.
    ASSERT_GE(serviceCalls.size(), 2u);
    EXPECT_EQ(serviceCalls[0], "3:" + std::to_string(oldTimeout) + ":0");
    EXPECT_EQ(serviceCalls[1], "3:" + std::to_string(oldCycle) + ":0");

    // A new channel on new memory, with timers of its own.
    OpenTheChannel();
    timeoutTimer = area->TimeoutTimer;
    EXPECT_NE(timeoutTimer, oldTimeout);
    RequestBlock* unit = InitUnitRequest("1");
    Receive();
    ASSERT_EQ(V(unit->DriverError), 0u);
    ports.log.clear();
    completions.clear();
    RequestBlock* write = Submit(CmdWrite, TypeCN, 0, 1, 5000);
    ASSERT_EQ(PortWrites(Base + 3), 1);
    // A host that fires whatever it still holds armed.
    if (Armed(oldTimeout)) Fire(oldTimeout);
    Receive();
    EXPECT_EQ(V(write->Busy), 0);
    EXPECT_EQ(V(write->DriverError), 0u);
    EXPECT_EQ(GetRetryCounter(write), 2) << "the old timer retried the new channel's write";
    EXPECT_EQ(PortWrites(Base + 3), 1) << "the counter was loaded twice";
    EXPECT_EQ(DataCompletions(), std::vector<RequestBlock*>{write});
}

// A Receive while detached completes its request but cannot stop its reply
// timer; an Attach stops it when no wait runs, so that the host's pending
// expiry cannot time out the next frame's request early.
TEST_F(Served, AnAttachStopsAReplyTimerThatNoWaitNeeds) {
    RequestBlock* read = Submit(CmdRead, TypeDI, 0, 16, 0, 0, 1);
    Detach();
    Receive();
    ASSERT_EQ(V(read->Busy), 0);
    ASSERT_TRUE(Armed(timeoutTimer));
    Attach();
    EXPECT_FALSE(Armed(timeoutTimer)) << "the expiry of a finished wait is still pending";
    ports.log.clear();
    RequestBlock* write = Submit(CmdWrite, TypeCN, 0, 1, 5000);
    EXPECT_TRUE(Armed(timeoutTimer));
    Receive();
    EXPECT_EQ(V(write->DriverError), 0u);
    EXPECT_EQ(PortWrites(Base + 3), 1);
}

// A unit is set up only when the card took its reset: on a channel whose
// handle does not reach the board (opened before command 18), the InitUnit
// answered success although nothing reached the card.
class OutOfReach : public HostFixture {};

TEST_F(OutOfReach, AnInitUnitWhoseResetNeverReachedTheCardIsNotASuccess) {
    Attach();
    OpenTheChannel();
    ASSERT_EQ(ConfigureCard(0x300), 0);
    RequestBlock* unit = InitUnitRequest("1");
    Receive();
    EXPECT_EQ(V(unit->Busy), 1) << "answered although the reset never reached the card";
    for (int i = 0; i < 3; ++i) Fire(area->TimeoutTimer);
    EXPECT_EQ(V(unit->Busy), 0);
    EXPECT_EQ(V(unit->DriverError), ErrTimeout);
    EXPECT_TRUE(ports.log.empty());
}

// A failed request changes no output image: an InitUnit given up on a card
// out of reach still cleared the images of AO channels 2 to 15, and a read
// then answered 0 with error 0 for a value the host had written.
TEST_F(OutOfReach, AnInitUnitGivenUpKeepsTheOutputImages) {
    Attach();
    OpenTheChannel();
    ASSERT_EQ(ConfigureCard(0x300), 0);
    RequestBlock* first = InitUnitRequest("1");
    for (int i = 0; i < 3; ++i) Fire(area->TimeoutTimer);
    ASSERT_EQ(V(first->DriverError), ErrTimeout);  // its row stays claimed
    RequestBlock* write = NewDataRequest(CmdWrite, TypeAO, 5, 1, 1234);
    Call(write);
    Receive();
    ASSERT_EQ(V(write->DriverError), 0u);  // AO 5 is an image alone

    RequestBlock* again = InitUnitRequest("1");
    for (int i = 0; i < 3; ++i) Fire(area->TimeoutTimer);
    ASSERT_EQ(V(again->DriverError), ErrTimeout);
    RequestBlock* read = NewDataRequest(CmdRead, TypeAO, 5, 1);
    Call(read);
    Receive();
    EXPECT_EQ(V(read->DriverError), 0u);
    EXPECT_EQ(Word(read->Params.get(), 0), 1234) << "the given-up InitUnit cleared the image";
}

}  // namespace
}  // namespace testhost
