// The host side of the module's interface: low memory for every record,
// the HostService entry with timers on a single-threaded loop, the
// completion and monitor callbacks, and one call of Driver per command.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/settings.h"
#include "vortan/driver.h"

namespace vhost {

// The host's clock: milliseconds since an arbitrary start, and a pause.
// Real time unless replaced; the command fuzzer runs on a virtual clock.
struct HostClock {
    std::function<double()> now;
    std::function<void(double ms)> pause;
};
void SetHostClock(HostClock clock);

// A read or write request of the host, with its data buffer.
struct Slot {
    vortan::RequestBlock* request = nullptr;  // low memory
    std::uint8_t* data = nullptr;             // 258 bytes and more, low memory
    bool inUse = false;
    bool completed = false;
    std::int8_t command = 0;
    std::int32_t type = 0;
    std::int32_t address = 0;
    std::int16_t count = 0;
    std::int16_t elementBits = 0;
    std::uint16_t value = 0;  // written value
    std::string origin;       // the command line that made it
    // When the request is taken back (cancel, abort, close): how often its
    // frame had gone to the card, counted just before (see transmissions()).
    int sentWhenTaken = 0;
};

// What the host reports while the module runs.
class HostEvents {
public:
    virtual ~HostEvents() = default;
    virtual void completed(Slot& slot) = 0;
    virtual void taken(Slot& slot, const char* how) = 0;  // cancelled or aborted
    virtual void monitor(const char* label, const std::uint8_t* frame, std::uint16_t length) = 0;
};

class ModuleHost {
public:
    static constexpr int DataBufferBytes = 260;
    static constexpr int SlotCount = 64;

    ModuleHost(int timeUnitMs, HostEvents& events);
    ~ModuleHost();
    ModuleHost(const ModuleHost&) = delete;
    ModuleHost& operator=(const ModuleHost&) = delete;

    // Start-up and shut-down, in the host's order. attach() also asks for
    // the driver information block, which requestLimitMs() needs.
    void attach();
    const vortan::DriverInfoBlock* driverInfo();
    std::int16_t initCard(const Settings& settings);  // the request's Status: 0 ok, 1 failed
    std::uint32_t openChannel(const Settings& settings);  // the driver error
    Slot* initUnit(const std::string& addressText);
    // The unit row that later requests name (InitUnit tells it).
    void useUnit(std::int16_t row);
    std::uint32_t closeChannel();
    bool channelOpen() const { return channel_ >= 0; }
    std::int16_t unit() const { return unit_; }

    // Requests. A null slot: no free slot.
    Slot* submit(std::int8_t command, std::int32_t type, std::int32_t address, std::int16_t count,
                 std::int16_t elementBits, std::uint16_t value, const std::string& origin);
    // Cancels a pending request; returns the driver error of the cancel.
    std::uint32_t cancel(Slot& slot);
    // How often a pending request's frame went to the card so far: 0 while it
    // waits for its first transmission, one more for every retry (read from
    // its RetryCounter and from the channel's reply queue, both host memory).
    int transmissions(const Slot& slot) const;
    // Aborts every queued request; returns the abort's driver error.
    std::uint32_t abort();
    std::optional<vortan::Statistics> statistics(bool reset, std::uint32_t& driverError);
    // Returns the driver error of the request (0 or 18).
    std::uint32_t setMonitor(std::optional<std::uint8_t> mode);
    // The mode last set (by a command or the panel), none when off.
    std::optional<std::uint8_t> monitorMode() const { return monitorMode_; }
    std::string formatAddress(std::int32_t type, std::int32_t address, std::int16_t elementBits);
    vortan::TypeInfo typeInfo(std::int32_t type, std::int16_t elementBits, std::uint32_t& error);

    // The loop: timers, then a Receive command while requests are pending,
    // once per time unit, until `done` holds or `maxMs` has passed.
    bool runUntil(const std::function<bool()>& done, double maxMs);
    void sleep(double ms) {
        runUntil([] { return false; }, ms);
    }
    std::vector<Slot*> pending();
    // How long a request may take, all its retries included.
    double requestLimitMs() const;
    void release(Slot& slot);

    double nowMs() const;
    int timeUnitMs() const { return timeUnitMs_; }
    int driverCalls() const { return driverCalls_; }

    // The entry points the module calls.
    std::int32_t service(std::int32_t code, std::int32_t a, std::int32_t b);
    void completion(vortan::RequestBlock* request);
    void monitorCall(const char* label, const std::uint8_t* frame, std::uint16_t length);

private:
    std::optional<std::uint8_t> monitorMode_;
    struct Timer {
        std::int32_t value = 0;
        vortan::TimerCallbackFn* callback = nullptr;
        bool armed = false;
        bool deleted = false;
        double dueMs = 0;
    };

    // Records in every pending slot how often its frame went to the card,
    // before a command that takes them back.
    void countTransmissions();
    Slot* prepare(std::int8_t command, std::int32_t type, std::int32_t address,
                  std::int16_t count, std::int16_t elementBits, std::uint16_t value);
    vortan::RequestBlock* control(std::int8_t command);
    std::int32_t call(vortan::RequestBlock* request);
    void fireDueTimers();
    // Makes an armed timer due now; the loop fires it, never this call.
    void expireNow(std::int16_t id);
    void report();

    int timeUnitMs_;
    HostEvents& events_;
    std::chrono::steady_clock::time_point start_;
    std::vector<Timer> timers_;
    Slot slots_[SlotCount];
    std::vector<Slot*> done_;
    vortan::RequestBlock* control_ = nullptr;
    std::uint8_t* controlData_ = nullptr;
    vortan::RequestBlock* receive_ = nullptr;
    const vortan::DriverInfoBlock* info_ = nullptr;  // from GetDriverInfo at attach()
    vortan::ChannelArea* area_ = nullptr;
    vortan::UnitEntry* units_ = nullptr;
    std::int16_t channel_ = -1;
    std::int16_t unit_ = 0;
    int depth_ = 0;
    int driverCalls_ = 0;
};

}  // namespace vhost
