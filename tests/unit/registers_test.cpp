// ACL-812PG register operations against the recording backend.
#include "card/card_state.h"
#include "test_host.h"

namespace testhost {
namespace {

using bravik::PortAccess;
// Short names for the table rows, which read as kind, port, value. Expected reads carry 0 as their
// value.
constexpr auto I = PortAccess::In;
constexpr auto O = PortAccess::Out;

// A loaded handle alone does not open the card: until SetUpBoard has run, the operations answer
// CardNotSetUp.
class Registers : public HostFixture {
protected:
    // The operations reach the card only through a loaded handle, as a
    // channel that opened on the hardware holds.
    void SetUp() override {
        HostFixture::SetUp();
        Card.HardwareLoaded = 1;
    }
    void SetUpBoard(std::int32_t base = 0x300) {
        // A failed ASSERT leaves only this helper, not the test that called it, and HardwareBase
        // then keeps its old value.
        ASSERT_EQ(SetupBoard(0, base), 0);
        Card.HardwareBase = base;  // the handle was loaded for this board
    }
};

// Pairs a call with its return code and the full list of port accesses. An empty list means that a
// refused call must not touch the card at all.
struct RegisterCase {
    const char* name;
    // Held as a callable because the table is built before the board is set up; the operation runs
    // only inside the loop.
    std::function<std::int32_t()> call;
    std::int32_t code;
    std::vector<PortAccess> accesses;  // with base 0x300
};

TEST_F(Registers, OperationsOnASetUpBoard) {
    std::uint8_t byte = 0xEE;
    std::int32_t count = 0;
    // Limits are tried on both sides: mux 15 and 16, gain 4 and 5, mode 7 and 8. Values of two
    // bytes go out low byte first, so 0x7FFF is written as 0xFF, then 0x7F. The two calls for DA 5
    // fix the order of the checks: 5000 is refused for its value (10) before the channel is looked
    // at, while 100 passes that check and fails on the channel (6).
    const std::vector<RegisterCase> cases = {
        {"DO low", [] { return WriteDigitalOutputs(0, 0xA5); }, 0, {{O, 0x30D, 0xA5}}},
        {"DO high", [] { return WriteDigitalOutputs(1, 0x5A); }, 0, {{O, 0x30E, 0x5A}}},
        {"DO half 2", [] { return WriteDigitalOutputs(2, 1); }, 4, {}},
        {"DI low", [&] { return ReadDigitalInputs(0, &byte); }, 0, {{I, 0x306, 0}}},
        {"DI high", [&] { return ReadDigitalInputs(1, &byte); }, 0, {{I, 0x307, 0}}},
        {"DI half -1", [&] { return ReadDigitalInputs(-1, &byte); }, 4, {}},
        {"counter load", [] { return LoadCounter(0, 0x7FFF); }, 0,
         {{O, 0x303, 0x30}, {O, 0x300, 0xFF}, {O, 0x300, 0x7F}}},
        {"counter mode 5", [] { return LoadCounter(5, 0x0102); }, 0,
         {{O, 0x303, 0x30}, {O, 0x300, 0x02}, {O, 0x300, 0x01}}},
        {"counter mode 6", [] { return LoadCounter(6, 5); }, 8, {}},
        {"counter read", [&] { return ReadCounter(&count); }, 0,
         {{O, 0x303, 0x00}, {I, 0x300, 0}, {I, 0x300, 0}}},
        {"mux 15", [] { return SelectChannel(15); }, 0, {{O, 0x30A, 15}}},
        {"mux 16", [] { return SelectChannel(16); }, 9, {}},
        {"gain 4", [] { return SetGain(4); }, 0, {{O, 0x309, 4}}},
        {"gain 5", [] { return SetGain(5); }, 10, {}},
        {"mode 7", [] { return SetMode(7); }, 0, {{O, 0x30B, 7}}},
        {"mode 8", [] { return SetMode(8); }, 11, {}},
        {"DA 1 4095", [] { return WriteAnalogOutput(1, 4095); }, 0,
         {{O, 0x306, 0xFF}, {O, 0x307, 0x0F}}},
        {"DA 0 0x123", [] { return WriteAnalogOutput(0, 0x123); }, 0,
         {{O, 0x304, 0x23}, {O, 0x305, 0x01}}},
        {"DA 5 5000", [] { return WriteAnalogOutput(5, 5000); }, 10, {}},
        {"DA 5 100", [] { return WriteAnalogOutput(5, 100); }, 6, {}},
    };
    SetUpBoard();
    for (const RegisterCase& c : cases) {
        ports.log.clear();
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.code);
        // Compares order, ports and values together, so an extra or swapped access fails as well.
        EXPECT_EQ(ports.log, c.accesses);
    }
}

TEST_F(Registers, GuardsComeBeforeTheArguments) {
    std::uint8_t byte = 0xEE;
    std::uint8_t sample[2] = {0xAB, 0xCD};
    std::int32_t count = 77;
    // Most of these arguments are out of range on purpose. If an operation checked them first, it
    // would return its own range error instead of the guard's result.
    const std::vector<std::function<std::int32_t()>> calls = {
        [] { return WriteDigitalOutputs(9, 1); }, [&] { return ReadDigitalInputs(0, &byte); },
        [] { return LoadCounter(9, 1); },          [&] { return ReadCounter(&count); },
        [] { return SelectChannel(99); },          [] { return SetGain(99); },
        [] { return SetMode(99); },                [&] { return ConvertAnalogInput(sample); },
        [] { return WriteAnalogOutput(9, 9999); },
    };
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // Each call is tried in both states. The flag stays at 1 after the last pass, and the
        // SetupBoard checks at the end rely on that.
        Card.SimulateVortan = 0;
        EXPECT_EQ(calls[i](), CardNotSetUp) << "not set up, call " << i;
        Card.SimulateVortan = 1;
        EXPECT_EQ(calls[i](), CardOk) << "simulated, call " << i;
    }
    EXPECT_TRUE(ports.log.empty());
    // The outputs keep their starting values: a simulated call returns CardOk without delivering
    // any data, so CardOk alone does not mean that a value was read.
    EXPECT_EQ(byte, 0xEE);
    EXPECT_EQ(count, 77);
    EXPECT_EQ(sample[0], 0xAB);
    EXPECT_EQ(sample[1], 0xCD);
    // Simulation still lets SetupBoard check and record.
    EXPECT_EQ(SetupBoard(0, 0x301), CardBadAddress);
    EXPECT_EQ(SetupBoard(0, 0x300), CardOk);
    EXPECT_EQ(Card.BoardBase[0], 0x300);
}

TEST_F(Registers, SetupBoardChecks) {
    struct Case {
        std::int32_t index, address, code;
    };
    // Addresses 0x200 and 0x3F0 are accepted; 0x1FE, 0x3F2 and the odd 0x301 give 3. Indexes 2 and
    // -1 give 2 although their address is good.
    for (const Case& c : {Case{0, 0x200, 0}, Case{0, 0x3F0, 0}, Case{0, 0x1FE, 3},
                          Case{0, 0x3F2, 3}, Case{0, 0x301, 3}, Case{2, 0x300, 2},
                          Case{-1, 0x300, 2}}) {
        // Each case starts from a fresh card, so a status left by an earlier success cannot hide a
        // wrong result.
        ResetCardState();
        EXPECT_EQ(SetupBoard(c.index, c.address), c.code) << c.index << " " << c.address;
        if (c.code == 2) {
            EXPECT_EQ(Card.BoardStatus[0], BoardNotSetUp);
            EXPECT_EQ(Card.BoardStatus[1], BoardNotSetUp);
        }
    }
}

// The old base stays recorded after the failure, so BoardBase does not tell whether a board is
// usable; the status decides.
TEST_F(Registers, AFailedSetupTakesTheBoardDown) {
    SetUpBoard(0x300);
    EXPECT_EQ(SetupBoard(0, 0x301), CardBadAddress);
    EXPECT_EQ(WriteDigitalOutputs(0, 1), CardNotSetUp);
    EXPECT_EQ(Card.BoardBase[0], 0x300);
}

TEST_F(Registers, SecondBoardBecomesCurrent) {
    SetUpBoard(0x300);
    EXPECT_EQ(SetupBoard(1, 0x280), CardOk);
    // The handle's base has to follow the current board, or the write would go to ports that the
    // handle does not cover.
    Card.HardwareBase = 0x280;
    WriteDigitalOutputs(0, 7);
    // The log was not cleared after the two setups, so a single entry also shows that SetupBoard
    // itself accesses no port.
    EXPECT_EQ(ports.log, (std::vector<PortAccess>{{O, 0x280 + 13, 7}}));
    EXPECT_EQ(Card.BoardBase[0], 0x300);
    EXPECT_EQ(Card.BoardStatus[0], 0);
}

TEST_F(Registers, CounterReadsLowThenHigh) {
    SetUpBoard();
    // Successive reads of the port return 0x34, then 0x12. Joined low byte first they give 0x1234;
    // the wrong order would give 0x3412.
    ports.script(0x300, {0x34, 0x12});
    std::int32_t count = -1;
    EXPECT_EQ(ReadCounter(&count), 0);
    EXPECT_EQ(count, 0x1234);
}

TEST_F(Registers, ConversionPollsUntilReady) {
    SetUpBoard();
    // Bit 0x10 in the high byte means that the conversion is still running. The third read, 0x0A,
    // has it clear and is itself the sample's high byte.
    ports.script(0x305, {0x10, 0x10, 0x0A});
    ports.setFixed(0x304, 0x55);
    std::uint8_t sample[2] = {0, 0};
    EXPECT_EQ(ConvertAnalogInput(sample), 0);
    EXPECT_EQ(sample[0], 0x55);
    EXPECT_EQ(sample[1], 0x0A);
    EXPECT_EQ(ports.log.front(), (PortAccess{O, 0x30B, 1}));
    EXPECT_EQ(ports.log[1], (PortAccess{O, 0x30C, 0}));
    // Two writes to start, three polls of the high byte and one read of the low byte, which is
    // fetched only once the data is ready.
    EXPECT_EQ(ports.log.size(), 2u + 3u + 1u);
}

// When the ready state never comes, the low byte is not read and sample[0] keeps its 0x77, but
// sample[1] holds the last polled byte. The buffer is therefore partly changed, and only the
// return code tells that it holds no sample.
TEST_F(Registers, ConversionGivesUpAfter201Reads) {
    SetUpBoard();
    ports.setFixed(0x305, 0x10);
    std::uint8_t sample[2] = {0x77, 0};
    EXPECT_EQ(ConvertAnalogInput(sample), CardConversionTimeout);
    int reads5 = 0, reads4 = 0;
    for (const auto& a : ports.log) {
        if (a.kind == I && a.port == 0x305) ++reads5;
        if (a.kind == I && a.port == 0x304) ++reads4;
    }
    EXPECT_EQ(reads5, 201);
    EXPECT_EQ(reads4, 0);
    EXPECT_EQ(sample[0], 0x77);
    EXPECT_EQ(sample[1], 0x10);
}

}  // namespace
}  // namespace testhost
