// A configured card, an open channel and a registered unit, ready for reads
// and writes through Driver.
#pragma once

#include "test_host.h"

namespace testhost {

class ChannelFixture : public HostFixture {
protected:
    void SetUp() override;

    RequestBlock* Submit(std::int8_t command, std::int32_t type, std::int32_t address,
                         std::int16_t count, std::uint16_t value = 0, std::uint8_t qualifier = 0,
                         std::int16_t elementBits = 16);
    RequestBlock* Read(std::int32_t type, std::int32_t address, std::int16_t count = 1) {
        return Submit(CmdRead, type, address, count);
    }
    RequestBlock* Write(std::int32_t type, std::int32_t address, std::uint16_t value,
                        std::int16_t count = 1) {
        return Submit(CmdWrite, type, address, count, value);
    }
    // The frame that the last transmission wrote.
    std::vector<std::uint8_t> TxFrame() const;
    std::vector<std::uint8_t> RxFrame() const;
    std::uint8_t* Data(RequestBlock* r) { return static_cast<std::uint8_t*>(r->Params.get()); }

    std::int16_t timeoutTimer = 0;
    std::int16_t cycleTimer = 1;
};

}  // namespace testhost
