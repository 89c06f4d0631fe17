// The test host: plays the host around the module. Records live in the low
// arena; the HostService entry has manual timers that the test fires itself;
// completions, monitor calls and messages are recorded; the ports are the
// recording backend unless a test installs another.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bravik/bravik_host.h"
#include "bravik/low_arena.h"
#include "bravik/recording_backend.h"
#include "outcome_oracle.h"
#include "testing/test_access.h"
#include "vortan/driver.h"

namespace testhost {

using namespace vortan;
using bravik::Arena;

struct TimerRecord {
    std::int32_t value;
    TimerCallbackFn* callback;
    bool armed = false;
    std::int32_t time = 0;
    bool deleted = false;
};

struct MonitorCall {
    const char* labelAddress;
    std::string label;
    std::vector<std::uint8_t> frame;
};

class HostFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Requests.
    RequestBlock* NewRequest(std::int8_t command, std::int16_t channel = 0,
                             std::int16_t unit = 0);
    std::uint8_t* NewBuffer(std::size_t bytes = 258);
    // A data request on channel 0, unit 0, whose buffer starts with `value`.
    RequestBlock* NewDataRequest(std::int8_t command, std::int32_t type, std::int32_t address,
                                 std::int16_t count, std::uint16_t value = 0,
                                 std::uint8_t qualifier = 0, std::int16_t elementBits = 16);
    // Calls Driver; with an oracle set, the oracle follows the call.
    std::int32_t Call(RequestBlock* request);
    // Runs a timer callback as the host's timer would, followed by the oracle.
    void TimerCall(TimerCallbackFn* callback, std::int32_t value);
    std::int32_t Run(std::int8_t command, std::int16_t channel = 0, std::int16_t unit = 0);

    // Host service.
    void Attach();
    void Fire(std::int16_t timer);
    bool Armed(std::int16_t timer) const { return timers.at(timer).armed; }

    // Configuration of the card (command 18) with one board and one port.
    std::int16_t ConfigureCard(std::int16_t ioAddress = 0x220);

    // Opens the channel with a unit table of `units` rows; returns the area.
    ChannelArea* OpenTheChannel(std::int16_t units = 4);
    // Opens the channel on memory the host already has (a closed channel's,
    // say), as it stands.
    ChannelArea* OpenChannelOn(ChannelArea* memory, UnitEntry* unitTable, std::int16_t unitRows);
    // InitUnit for an address text; returns the request (queued or done).
    RequestBlock* InitUnitRequest(const char* address);
    // Sends the Receive command on channel 0.
    void Receive();
    // Registers the recording monitor with a trace mode.
    void SetTraceMode(std::uint8_t mode);

public:
    std::vector<TimerRecord> timers;
    std::vector<std::string> serviceCalls;
    std::uint32_t startTiming = 0;
    std::function<std::uint32_t(std::uint32_t)> endTiming = [](std::uint32_t t) { return t; };
    bool failCreateTimer = false;

    std::vector<RequestBlock*> completions;
    // Runs inside the completion callback, after the request was recorded.
    std::function<void(RequestBlock*)> onCompletion;
    std::vector<MonitorCall> monitorCalls;
    std::vector<std::string> messages;
    bravik::RecordingBackend ports;
    ChannelArea* area = nullptr;
    UnitEntry* units = nullptr;

    // When set, judges every request's outcome (outcome_oracle.h).
    outcome::Oracle* oracle = nullptr;

    static HostFixture* current;

private:
    void FeedPorts(std::size_t from);
};

std::int32_t VORTAN_CALL TestHostService(std::int32_t code, std::int32_t a, std::int32_t b);
void VORTAN_CALL TestCompletion(RequestBlock* request);
void VORTAN_CALL TestMonitor(const char* label, const std::uint8_t* buffer, std::uint16_t length);

// Reads a little-endian 16-bit word of a buffer.
std::uint16_t Word(const void* buffer, std::size_t offset);

}  // namespace testhost

namespace testhost {
// A field of a packed record by value: assertion macros bind references,
// which a packed field cannot give.
template <class T>
T V(T value) {
    return value;
}
}  // namespace testhost
