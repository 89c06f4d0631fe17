// Section [SelfTest] of the configuration: the loopback wiring that the
// card self-test (bringup/selftest.h) relies on.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bravik/bravik_host.h"

namespace vhost {

struct SelfTestConfig {
    // Digital input n is wired to digital output n.
    bool digitalLoopback = false;
    // The analog input channel wired to each D/A channel; -1: none.
    int aoInput[2] = {-1, -1};
    // How far, in A/D counts, an analog input may be from what the D/A
    // value gives.
    int tolerance = 8;
    // Milliseconds between setting an output and reading its input.
    int settleMs = 10;
    // The counter's load value.
    std::uint16_t counterLoad = 30000;
    // Whether the counter must be seen counting down; unset: on the virtual
    // card, whose counter always has a clock, but not on real ports, where
    // the counter's clock input may not be wired.
    std::optional<bool> counterRuns;
};

// The keys of section [SelfTest], lower case.
std::set<std::string> SelfTestKeys();

// Reads section [SelfTest]. Every bad value is added to `errors` as
// "file:line: [SelfTest] Key: reason".
SelfTestConfig LoadSelfTestConfig(const bravik::ConfigStore& config,
                                  std::vector<std::string>& errors);

}  // namespace vhost
