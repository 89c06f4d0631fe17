// The host boundary: dispatch, completion, timing, driver information.
#include <cstring>

#include "test_host.h"

namespace testhost {
namespace {

// Sends requests through the host call and checks what the host can see afterwards: result fields,
// Busy, Timing, recorded completions and the bytes in the parameter buffer. A test builds a
// RequestBlock, hands it to Call and reads the same block again; Attach and OpenTheChannel come
// first where a host entry or an open channel is needed. The startTiming and endTiming hooks make
// times predictable, so a stamp such as 10 + 5 shows which start value was used.
class Boundary : public HostFixture {};

struct CommandCase {
    int command;
    std::uint32_t errorClosed;  // on a closed channel
    bool completedClosed;
    std::uint8_t busyClosed;
};

// Every command code on a closed channel (nothing was configured or opened).
TEST_F(Boundary, EveryCommandOnAClosedChannel) {
    Attach();
    startTiming = 10;
    endTiming = [](std::uint32_t t) { return t + 5; };
    // The counter is an int because a std::int8_t could not pass 127 and the loop would not end.
    for (int code = -128; code <= 127; ++code) {
        completions.clear();
        RequestBlock* r = NewRequest(static_cast<std::int8_t>(code));
        std::uint8_t* buffer = NewBuffer(512);
        r->Params.set(buffer);
        // Timing tells three outcomes apart: left alone (100), ended from the host's own value
        // (100 + 5) and stamped anew (10 + 5). The two 99s show whether the result fields are
        // written.
        r->Timing = 100;
        r->DriverError = 99;
        r->Status = 99;
        // Attach reads an AttachParams instead of a plain buffer. It names the same service again,
        // so the codes after it still get their times from the hooks.
        if (code == CmdAttach) {
            auto* params = Arena::instance().make<AttachParams>();
            params->HostService.set(&TestHostService);
            r->Params.set(params);
        }
        if (code == CmdOpenChannel || code == CmdInitCard) continue;  // covered elsewhere
        std::int32_t result = Call(r);
        SCOPED_TRACE("command " + std::to_string(code));
        EXPECT_EQ(result, code == CmdPing ? 1 : 0);
        // These two leave the request open: the result fields are cleared, but Busy stays 1,
        // Timing is not stamped and no completion runs.
        if (code == CmdNoOperation || code == CmdPing) {
            EXPECT_EQ(V(r->Busy), 1);
            EXPECT_EQ(V(r->DriverError), 0u);
            EXPECT_EQ(V(r->Status), 0);
            EXPECT_EQ(V(r->Timing), 100u);
            EXPECT_TRUE(completions.empty());
        } else if (code == CmdAttach || code == CmdFormatAddress || code == CmdGetDriverInfo) {
            EXPECT_EQ(V(r->Busy), 0);
            EXPECT_EQ(V(r->Timing), 105u);  // EndTiming of the host's own value
            EXPECT_EQ(completions.size(), 1u);
        } else {
            EXPECT_EQ(V(r->DriverError), ErrChannelNotOpen);
            EXPECT_EQ(V(r->Status), StatusUntranslated);
            EXPECT_EQ(V(r->Busy), 0);
            EXPECT_EQ(V(r->Timing), 15u);
            // Cancel, Receive and SetMonitor are never completed, also not
            // with the channel error.
            bool neverCompleted = code == CmdCancel || code == CmdReceive || code == CmdSetMonitor;
            EXPECT_EQ(completions.size(), neverCompleted ? 0u : 1u);
        }
    }
}

// On an open channel an unknown code gets past the channel check and ends as ErrNotHandled, with
// one completion and one error report. The list holds both ends of the signed byte range.
TEST_F(Boundary, UnhandledCodesOnAnOpenChannel) {
    Attach();
    OpenTheChannel();
    startTiming = 10;
    endTiming = [](std::uint32_t t) { return t + 5; };
    for (int code : {6, 23, 100, 127, -128, -1}) {
        completions.clear();
        int reportsBefore = bravik::ReportErrorCount();
        RequestBlock* r = NewRequest(static_cast<std::int8_t>(code));
        Call(r);
        SCOPED_TRACE(code);
        EXPECT_EQ(V(r->DriverError), ErrNotHandled);
        EXPECT_EQ(V(r->Status), StatusUntranslated);
        EXPECT_EQ(V(r->Busy), 0);
        EXPECT_EQ(V(r->Timing), 15u);
        EXPECT_EQ(completions.size(), 1u);
        EXPECT_EQ(bravik::ReportErrorCount(), reportsBefore + 1);
    }
}

TEST_F(Boundary, ChannelIndexOutsideTheSlots) {
    Attach();
    OpenTheChannel();
    // Index -1 lies in front of the slots and 1 is the first behind them; the same command
    // succeeds on index 0 below.
    for (int channel : {-1, 1, 300}) {
        RequestBlock* r = NewRequest(CmdInitChannel, static_cast<std::int16_t>(channel));
        Call(r);
        EXPECT_EQ(V(r->DriverError), ErrChannelNotOpen) << channel;
    }
    RequestBlock* ok = NewRequest(CmdInitChannel, 0);
    Call(ok);
    EXPECT_EQ(V(ok->DriverError), 0u);
    EXPECT_EQ(V(ok->Status), 0);
}

// No channel is open here, so each request ends with ErrChannelNotOpen and its Status depends on
// the map rows alone. A row that gives 0 counts as no translation, like a missing row: the Status
// is StatusUntranslated and the error is reported once.
TEST_F(Boundary, ErrorMapTranslatesAndFallsBack) {
    struct Case {
        std::vector<ErrorMapRow> rows;
        std::int16_t status;
        int reports;
    };
    const std::vector<Case> cases = {
        {{}, StatusUntranslated, 1},
        {{{ErrChannelNotOpen, 77}}, 77, 0},
        {{{ErrChannelNotOpen, 0}}, StatusUntranslated, 1},
        {{{15, 5}, {ErrChannelNotOpen, 42}}, 42, 0},
        {{{0xFFFFFFFFu, -1}, {ErrChannelNotOpen, 42}}, StatusUntranslated, 1},  // behind the end
    };
    for (const Case& c : cases) {
        ResetModuleState();
        bravik::ResetReportErrors();
        for (std::size_t i = 0; i < c.rows.size(); ++i) ErrorMap[i] = c.rows[i];
        // This row ends the search, so it must follow the last used one. In the last case an equal
        // row also stands in front of the one for 42, which is therefore not found.
        ErrorMap[c.rows.size()] = {0xFFFFFFFFu, -1};
        RequestBlock* r = NewRequest(CmdInitChannel, 0);
        Call(r);
        EXPECT_EQ(V(r->Status), V(c.status));
        EXPECT_EQ(bravik::ReportErrorCount(), V(c.reports));
    }
}

// KeepWriteStatus 1 leaves the result fields of a Write as the host left
// them on entry, so a host-set error reaches the completion; other commands
// and other values clear them.
TEST_F(Boundary, KeepWriteStatus) {
    struct Case {
        std::int16_t keep;
        std::int8_t command;
        std::uint32_t error;
        std::int16_t status;
    };
    // The second case keeps the host's 22. Value 2 behaves like 0, and a Read is cleared in spite
    // of 1.
    for (const Case& c : {Case{0, CmdWrite, 0, 0}, Case{1, CmdWrite, 22, StatusUntranslated},
                          Case{1, CmdRead, 0, 0}, Case{2, CmdWrite, 0, 0}}) {
        SCOPED_TRACE(std::to_string(c.keep) + "/" + std::to_string(c.command));
        ResetModuleState();
        completions.clear();
        timers.clear();
        ConfigureCard();
        Attach();
        OpenTheChannel();
        InitUnitRequest("1");
        Receive();
        DriverInfo.KeepWriteStatus = c.keep;
        RequestBlock* r = NewRequest(c.command);
        std::uint8_t* data = NewBuffer();
        r->Params.set(data);
        r->DataType = TypeDO;
        r->Count = 1;
        r->ElementBits = 16;
        r->DriverError = 22;
        r->SubStatus = 9;
        Call(r);
        Receive();
        EXPECT_EQ(V(r->Busy), 0);
        EXPECT_EQ(V(r->DriverError), V(c.error));
        EXPECT_EQ(V(r->Status), V(c.status));
        // SubStatus ends at 0 in all four cases, also where DriverError 22 is kept.
        EXPECT_EQ(V(r->SubStatus), 0);
    }
}

// Without Attach there is no host entry to ask for a time: Timing becomes 0 instead of keeping
// 1234.
TEST_F(Boundary, TimingWithoutAnEntryIsZero) {
    RequestBlock* r = NewRequest(CmdInitChannel);
    r->Timing = 1234;
    Call(r);
    EXPECT_EQ(V(r->Timing), 0u);
    EXPECT_EQ(V(r->DriverError), ErrChannelNotOpen);
}

// No start time is fetched for the command that installs the entry. The end time comes from the
// new entry and the request's own 41, which gives 42.
TEST_F(Boundary, AttachCompletesThroughTheNewEntryWithoutStartTiming) {
    endTiming = [](std::uint32_t t) { return t + 1; };
    auto* params = Arena::instance().make<AttachParams>();
    params->HostService.set(&TestHostService);
    RequestBlock* r = NewRequest(CmdAttach);
    r->Params.set(params);
    r->Timing = 41;
    Call(r);
    EXPECT_EQ(V(r->Timing), 42u);
    ASSERT_EQ(serviceCalls.size(), 1u);
    EXPECT_EQ(serviceCalls[0], "5:0:41");
}

TEST_F(Boundary, AttachWithANullEntryRestoresTheDefaults) {
    Attach();
    startTiming = 50;
    RequestBlock* detach = NewRequest(CmdAttach);
    // These parameters name no HostService, so the next request gets Timing 0, as if nothing had
    // been attached.
    detach->Params.set(Arena::instance().make<AttachParams>());
    Call(detach);
    RequestBlock* r = NewRequest(CmdInitChannel);
    Call(r);
    EXPECT_EQ(V(r->Timing), 0u);
}

TEST_F(Boundary, QueuedRequestTimingRunsFromSubmission) {
    Attach();
    ASSERT_EQ(ConfigureCard(0x300), 0);
    OpenTheChannel();
    startTiming = 10;
    endTiming = [](std::uint32_t t) { return t + 5; };
    RequestBlock* unit = InitUnitRequest("1");
    // A start time taken when the reply arrives would give 70 + 5; the expected 15 shows that the
    // stamp from submission was kept.
    startTiming = 70;
    Receive();
    EXPECT_EQ(V(unit->Timing), 15u);
}

TEST_F(Boundary, NullCompletionIsNotCalled) {
    RequestBlock* r = NewRequest(CmdInitChannel);
    r->Completion.setRaw(0);
    Call(r);
    EXPECT_EQ(V(r->Busy), 0);
    EXPECT_TRUE(completions.empty());
}

TEST_F(Boundary, DriverInfoByteForByte) {
    RequestBlock* r = NewRequest(CmdGetDriverInfo);
    std::uint8_t* out = NewBuffer(4);
    r->Params.set(out);
    Call(r);
    EXPECT_EQ(V(r->Status), 0);
    EXPECT_EQ(V(r->Busy), 0);
    EXPECT_EQ(completions.size(), 1u);
    std::uint32_t address;
    std::memcpy(&address, out, 4);
    RequestBlock* again = NewRequest(CmdGetDriverInfo);
    std::uint8_t* out2 = NewBuffer(4);
    again->Params.set(out2);
    Call(again);
    EXPECT_EQ(std::memcmp(out, out2, 4), 0);

    const auto* info = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(address));
    // Elements without an initialiser are 0, which also supplies the NUL and the padding behind
    // the two texts; neither copy below includes a terminator.
    std::uint8_t expected[128] = {2, 0, 0xC7, 0x04, 0, 0, 4, 0, 0, 0, 0, 1, 2, 0, 0, 1,
                                  0, 0, 2, 0,    0,    0, 60, 0, 3, 0, 0, 0, 0x40, 0x1F, 0, 0};
    std::memcpy(expected + 32, "Vortan, Version 1.0", 19);
    std::memcpy(expected + 96, "VORTAN", 6);
    for (int i = 0; i < 128; ++i) EXPECT_EQ(info[i], expected[i]) << "byte " << i;
}

struct TypeInfoCase {
    std::int32_t type;
    std::int16_t bits;
    std::uint32_t error;
    std::int16_t w0, w1, w2;
};

std::ostream& operator<<(std::ostream& os, const TypeInfoCase& c) {
    return os << "type " << c.type << " bits " << c.bits;
}

class TypeInfoTable : public HostFixture, public ::testing::WithParamInterface<TypeInfoCase> {};

TEST_P(TypeInfoTable, Words) {
    const TypeInfoCase& c = GetParam();
    Attach();
    OpenTheChannel();
    RequestBlock* r = NewRequest(CmdGetTypeInfo);
    std::uint8_t* out = NewBuffer(6);
    // A mark in word 2. For a bad data type the module writes 1 into the first two words and
    // leaves the third, so 777 must survive.
    std::int16_t old2 = 777;
    std::memcpy(out + 4, &old2, 2);
    r->Params.set(out);
    r->DataType = c.type;
    r->ElementBits = c.bits;
    Call(r);
    EXPECT_EQ(V(r->DriverError), V(c.error));
    EXPECT_EQ(static_cast<std::int16_t>(Word(out, 0)), V(c.w0));
    EXPECT_EQ(static_cast<std::int16_t>(Word(out, 2)), V(c.w1));
    EXPECT_EQ(static_cast<std::int16_t>(Word(out, 4)), V(c.w2));
    EXPECT_EQ(completions.size(), 1u);
}

// Word 0 repeats the width, even a refused one. For a digital type words 1 and 2 are 16 points
// divided by the width: 8 bits give 2 and 1 bit gives 16, while 3 bits give 0. Types outside 1 to
// 5 end with error 25.
INSTANTIATE_TEST_SUITE_P(
    GetTypeInfo, TypeInfoTable,
    // Words 1 and 2: the largest block the module serves (16 digital points
    // or analog channels, the counter's one word), 0 for a width it refuses.
    ::testing::Values(TypeInfoCase{3, 16, 0, 16, 16, 16}, TypeInfoCase{1, 1, 0, 1, 16, 16},
                      TypeInfoCase{2, 3, 0, 3, 0, 0}, TypeInfoCase{4, 512, 0, 512, 0, 0},
                      TypeInfoCase{5, -8, 0, -8, 0, 0}, TypeInfoCase{3, 0, 0, 0, 0, 0},
                      TypeInfoCase{5, 16, 0, 16, 1, 1}, TypeInfoCase{2, 8, 0, 8, 2, 2},
                      TypeInfoCase{0, 16, 25, 1, 1, 777}, TypeInfoCase{6, 16, 25, 1, 1, 777},
                      TypeInfoCase{7, 16, 25, 1, 1, 777}, TypeInfoCase{-1, 16, 25, 1, 1, 777}));

struct FormatCase {
    std::int32_t type;
    std::int32_t address;
    std::int16_t bits;
    const char* text;  // null: error 25, buffer untouched
};

std::ostream& operator<<(std::ostream& os, const FormatCase& c) {
    return os << "type " << c.type << " address " << c.address << " bits " << c.bits;
}

class FormatTable : public HostFixture, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(FormatTable, Text) {
    const FormatCase& c = GetParam();
    RequestBlock* r = NewRequest(CmdFormatAddress);
    auto* out = reinterpret_cast<char*>(NewBuffer(32));
    // A refused type must leave all 31 marks, and a text has to bring its own NUL or the
    // comparison would run on into them.
    std::memset(out, '#', 31);
    r->Params.set(out);
    r->DataType = c.type;
    r->Address = c.address;
    r->ElementBits = c.bits;
    Call(r);
    if (c.text == nullptr) {
        EXPECT_EQ(V(r->DriverError), ErrBadDataType);
        EXPECT_EQ(std::string(out, 31), std::string(31, '#'));
    } else {
        EXPECT_EQ(V(r->DriverError), 0u);
        EXPECT_STREQ(out, c.text);
    }
    EXPECT_EQ(completions.size(), 1u);
}

// The type picks the prefix and the address is printed as unsigned, so -1 becomes 4294967295. The
// width does not change the text.
INSTANTIATE_TEST_SUITE_P(
    FormatAddress, FormatTable,
    ::testing::Values(FormatCase{1, 12, 1, "DI12"}, FormatCase{5, 7, 16, "CN7"},
                      FormatCase{3, -1, 16, "AI4294967295"}, FormatCase{2, 0, 1, "DO0"},
                      FormatCase{4, 255, 16, "AO255"}, FormatCase{0, 1, 1, nullptr},
                      FormatCase{6, 1, 1, nullptr}, FormatCase{-3, 1, 1, nullptr}));

// The value needs 33 bits; cut to 32 it would be 0x23456789, another address. The death test runs
// the conversion in a child process, and the pointer is not read through.
TEST(Pointer32, APointerAboveFourGiBStopsTheProcess) {
    if (sizeof(void*) == 4) GTEST_SKIP() << "every pointer fits on a 32-bit build";
    auto high = reinterpret_cast<int*>(static_cast<std::uintptr_t>(0x123456789ull));
    EXPECT_DEATH(Ptr32<int>::of(high), "does not fit");
}

}  // namespace
}  // namespace testhost
