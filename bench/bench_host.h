// The benchmark host: plays the host around the module as cheaply as it can,
// so that what a benchmark measures is the module's own work.
//
// Records live in the low arena (the module keeps 32-bit pointers). The
// HostService entry keeps its timers in a fixed table and gives 0 for the
// timing values; completions and monitor calls are counted; the port backend
// answers every read with 0 and counts the accesses, nothing more. Nothing
// here allocates after Start().
#pragma once

#include <cstdint>

#include "bravik/bravik_host.h"
#include "vortan/driver.h"

namespace benchhost {

using vortan::ChannelArea;
using vortan::RequestBlock;

// Ports that cost nothing and record nothing: reads give 0 (so an A/D
// conversion is ready at its first poll), writes are dropped. Only the
// number of accesses is kept, for the bus-cost counter.
class NullPorts : public bravik::PortBackend {
public:
    std::int16_t load(std::int32_t, std::int32_t) override { return 1; }
    void free(std::int32_t) override {}
    std::uint8_t in(std::int32_t) override {
        ++accesses;
        return 0;
    }
    void out(std::int32_t, std::uint8_t) override { ++accesses; }

    std::uint64_t accesses = 0;
};

struct Timer {
    std::int32_t value = 0;
    vortan::TimerCallbackFn* callback = nullptr;
    bool armed = false;
};

inline constexpr int MaxTimers = 4;

struct Host {
    NullPorts ports;
    Timer timers[MaxTimers];
    int timerCount = 0;
    std::uint64_t completions = 0;
    std::uint64_t monitorCalls = 0;
    ChannelArea* area = nullptr;

    // Configures the card at 0x220, attaches the service entry, opens the
    // channel with 4 unit rows and registers unit 1 (answered at once).
    // Returns false, with a line on standard error, when any step fails.
    bool Start();

    // A data request on channel 0, unit 0 with its own 258-byte buffer.
    RequestBlock* NewDataRequest(std::int8_t command, std::int32_t type, std::int32_t address,
                                 std::int16_t count, std::uint16_t value = 0);
    RequestBlock* NewRequest(std::int8_t command, std::int16_t unit = 0);

    // Command 8 on the channel, through one record kept for it.
    void Receive();
    // Command 15: the monitor that does nothing, with a trace mode, or no
    // monitor at all.
    void MonitorOn(std::uint8_t mode);
    void MonitorOff();

    // Expires a timer as the host does: disarms it and calls its callback.
    // Returns false when the timer is not armed.
    bool Fire(std::int16_t timer);

private:
    RequestBlock* receive_ = nullptr;
    RequestBlock* monitor_ = nullptr;
};

Host& TheHost();

}  // namespace benchhost
