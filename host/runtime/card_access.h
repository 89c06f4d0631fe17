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
        bool stopped = false;  // a stop came first: nothing was sent
    };
    // Submits one read or write and waits for its completion (or its limit).
    // Once a stop was asked for (Ctrl-C), nothing is sent: the exchange
    // fails with `stopped` set; a request that was waited for when the stop
    // came is taken back from the module, or waited for to its end, so
    // that nothing of the stopped command runs later.
    virtual Exchange exchange(std::int8_t command, int type, int address, int count,
                              std::uint16_t value, const std::string& where) = 0;
    // The point name of an address of a type, as FormatAddress gives it.
    virtual std::string pointName(int type, long address) = 0;
    // A pause; a stop ends it early.
    virtual void sleepMs(double ms) = 0;
    // True once a stop was asked for (and is not held off).
    virtual bool stopRequested() = 0;
    // What asked for the stop: "Ctrl-C", "SIGTERM", "SIGHUP".
    virtual std::string stopName() = 0;
    // While held, a stop neither ends a pause nor keeps an exchange from
    // being sent: for the clean-up that leaves the outputs safe.
    virtual void holdStop(bool hold) = 0;
    virtual const Settings& settings() const = 0;
    virtual Output& output() = 0;
};

}  // namespace vhost
