// What a tool that works the card point by point (the self-test) needs of
// the front end that drives the module: one request carried out to its end,
// the names the module gives points, a pause during which the module keeps
// running, the settings and the output. The session implements it on its
// ModuleHost, so that such a tool reaches the module only through the
// runtime.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/output.h"
#include "runtime/settings.h"

namespace vhost {

class CardAccess {
public:
    virtual ~CardAccess() = default;

    struct Exchange {
        bool ok = false;
        std::string reason;
        std::vector<std::uint16_t> words;
    };
    // Submits one read or write and waits for its completion (or its limit).
    virtual Exchange exchange(std::int8_t command, int type, int address, int count,
                              std::uint16_t value, const std::string& where) = 0;
    // The point name of an address of a type, as FormatAddress gives it.
    virtual std::string pointName(int type, long address) = 0;
    virtual void sleepMs(double ms) = 0;
    virtual const Settings& settings() const = 0;
    virtual Output& output() = 0;
};

}  // namespace vhost
