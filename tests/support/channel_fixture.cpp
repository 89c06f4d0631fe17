/*
 * Brings a test to the point where unit 1's initialisation has completed, then lets it submit
 * requests and copy out the raw frames.
 */
#include "channel_fixture.h"

#include <cstring>

namespace testhost {

void ChannelFixture::SetUp() {
    HostFixture::SetUp();
    ASSERT_EQ(ConfigureCard(0x300), 0);
    Attach();
    OpenTheChannel();
    timeoutTimer = area->TimeoutTimer;
    cycleTimer = area->CycleTimer;
    RequestBlock* unit = InitUnitRequest("1");
    // The unit's request completes only once its reply is received, so this must precede the Busy
    // check.
    Receive();
    ASSERT_EQ(V(unit->Busy), 0);
    // Drops the setup's own traffic, so tests see only what they cause.
    completions.clear();
    ports.log.clear();
    messages.clear();
}

RequestBlock* ChannelFixture::Submit(std::int8_t command, std::int32_t type,
                                     std::int32_t address, std::int16_t count,
                                     std::uint16_t value, std::uint8_t qualifier,
                                     std::int16_t elementBits) {
    RequestBlock* r = NewDataRequest(command, type, address, count, value, qualifier, elementBits);
    // No Receive follows here; the test issues it.
    Call(r);
    return r;
}

std::vector<std::uint8_t> ChannelFixture::TxFrame() const {
    return {area->TxBuffer, area->TxBuffer + area->TxLength};
}

std::vector<std::uint8_t> ChannelFixture::RxFrame() const {
    return {area->RxBuffer, area->RxBuffer + area->RxLength};
}

}  // namespace testhost
