// Faults that the fuzzers and the soak found, each through Driver as a host
// meets it.
#include <cstring>

#include "card/card_state.h"
#include "channel_fixture.h"
#include "transaction/transaction.h"

namespace testhost {
namespace {

class FuzzFindings : public HostFixture {};

// A channel opened before the card was configured loads the hardware for
// I/O address 0. A later command 18 sets the board up at 0x300: the handle
// does not cover those ports, so the card must not be reached through it
// (the command-stream fuzzer saw PortOut to 0x303 with a handle for 0..15).
// After a close and a reopen the handle covers the board and reads work.
TEST_F(FuzzFindings, AHandleReachesOnlyThePortsItWasLoadedFor) {
    Attach();
    OpenTheChannel();
    ASSERT_EQ(ports.loads, (std::vector<std::pair<std::int32_t, std::int32_t>>{{0, 16}}));
    ASSERT_EQ(ConfigureCard(0x300), 0);
    // The unit's reset cannot reach the card either: the InitUnit is given
    // up after its retries (its row stays registered).
    RequestBlock* unit = InitUnitRequest("1");
    Receive();
    EXPECT_EQ(V(unit->Busy), 1);
    for (int i = 0; i < 3; ++i) Fire(area->TimeoutTimer);
    EXPECT_EQ(V(unit->Busy), 0);
    EXPECT_EQ(V(unit->DriverError), ErrTimeout);
    RequestBlock* read = NewDataRequest(CmdRead, TypeDI, 0, 16, 0, 0, 1);
    Call(read);
    Receive();
    for (const auto& access : ports.log) {
        ADD_FAILURE() << "port 0x" << std::hex << access.port << " reached with the handle for 0..15";
    }
    EXPECT_EQ(V(read->Busy), 1);  // no reply: the card is out of reach
    EXPECT_EQ(Card.LastCardResult, CardNotSetUp);

    Run(CmdCloseChannel);
    EXPECT_EQ(V(read->Busy), 0);
    EXPECT_EQ(V(read->Status), StatusAborted);
    OpenTheChannel();
    EXPECT_EQ(ports.loads.back(), (std::pair<std::int32_t, std::int32_t>{0x300, 16}));
    ports.log.clear();
    ports.setFixed(0x306, 0x5A);
    ports.setFixed(0x307, 0x01);
    InitUnitRequest("1");
    Receive();
    RequestBlock* again = NewDataRequest(CmdRead, TypeDI, 0, 16, 0, 0, 1);
    Call(again);
    Receive();
    EXPECT_EQ(V(again->Busy), 0);
    EXPECT_EQ(V(again->DriverError), 0u);
    EXPECT_EQ(Word(again->Params.get(), 0), 0x015A);
    for (const auto& access : ports.log) {
        EXPECT_TRUE(access.port >= 0x300 && access.port < 0x310) << std::hex << access.port;
    }
}

}  // namespace
}  // namespace testhost
