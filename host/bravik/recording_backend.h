// A port backend for tests: logs every access and answers reads from a
// script per port.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "bravik/bravik_host.h"

namespace bravik {

struct PortAccess {
    enum Kind : char { In = 'I', Out = 'O' } kind;
    std::int32_t port;
    std::uint8_t value;
    bool operator==(const PortAccess&) const = default;
};

class RecordingBackend : public PortBackend {
public:
    std::int16_t load(std::int32_t ioAddress, std::int32_t portCount) override;
    void free(std::int32_t handle) override;
    std::uint8_t in(std::int32_t port) override;
    void out(std::int32_t port, std::uint8_t value) override;

    // Reads of a port first take the scripted values, then the fixed value
    // (0 unless set).
    void script(std::int32_t port, std::vector<std::uint8_t> values);
    void setFixed(std::int32_t port, std::uint8_t value);

    std::vector<PortAccess> log;
    std::int16_t loadResult = 1;
    std::vector<std::pair<std::int32_t, std::int32_t>> loads;  // address, count
    std::vector<std::int32_t> frees;

private:
    std::map<std::int32_t, std::deque<std::uint8_t>> scripts_;
    std::map<std::int32_t, std::uint8_t> fixed_;
};

}  // namespace bravik
