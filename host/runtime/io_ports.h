// Real I/O ports on Linux x86, for a machine with the card.
#pragma once

#include <functional>
#include <string>

#include "bravik/bravik_host.h"

namespace vhost {

class IoPorts : public bravik::PortBackend {
public:
    // Called with the reason when the ports cannot be claimed.
    explicit IoPorts(std::function<void(const std::string&)> refused) : refused_(std::move(refused)) {}
    std::int16_t load(std::int32_t ioAddress, std::int32_t portCount) override;
    void free(std::int32_t handle) override;
    std::uint8_t in(std::int32_t port) override;
    void out(std::int32_t port, std::uint8_t value) override;

private:
    std::function<void(const std::string&)> refused_;
    std::int32_t base_ = -1;
    std::int32_t count_ = 0;
    bool granted_ = false;
};

}  // namespace vhost
