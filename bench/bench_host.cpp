/*
 * Stands in for the host around the module: Start() hands the driver a chain of request records
 * that attach Service, configure the card, open the channel and register the unit. The driver then
 * calls back into Service, Completed and Monitor. These receive no context pointer, so they reach
 * their state through TheHost(), and Start() has to run on that same object. Receive() and the
 * monitor calls reuse records that Start() creates, so it must come first.
 */
#include "bench_host.h"

#include <cstdio>
#include <cstring>

#include "bravik/low_arena.h"
#include "vortan/driver.h"

namespace benchhost {

using namespace vortan;
using bravik::Arena;

namespace {

// Codes 0 to 3 create, arm and disarm timers, with the table index as handle. A fifth creation
// finds the table full and gets -1; arming or disarming an unknown handle is ignored.
std::int32_t VORTAN_CALL Service(std::int32_t code, std::int32_t a, std::int32_t b) {
    Host& h = TheHost();
    switch (code) {
        case 0:
            if (h.timerCount == MaxTimers) return -1;
            // The callback arrives as a 32-bit address. Going through uint32_t first zero-extends
            // it: 0x80000000 would otherwise sign-extend to 0xFFFFFFFF80000000 on a 64-bit build.
            h.timers[h.timerCount] = Timer{
                a, reinterpret_cast<TimerCallbackFn*>(
                       static_cast<std::uintptr_t>(static_cast<std::uint32_t>(b))),
                false};
            return h.timerCount++;
        case 1:
            if (a >= 0 && a < h.timerCount) h.timers[a].armed = true;
            return 0;
        case 2:
        case 3:
            if (a >= 0 && a < h.timerCount) h.timers[a].armed = false;
            return 0;
        default: return 0;  // timing values: the benchmark does not time requests
    }
}

void VORTAN_CALL Completed(RequestBlock*) { ++TheHost().completions; }

// The monitor that does nothing but count.
void VORTAN_CALL Monitor(const char*, const std::uint8_t*, std::uint16_t) {
    ++TheHost().monitorCalls;
}

bool Fail(const char* step) {
    std::fprintf(stderr, "vortan-bench: %s failed\n", step);
    return false;
}

}  // namespace

namespace {
Host TheOneHost;
}

Host& TheHost() { return TheOneHost; }

RequestBlock* Host::NewRequest(std::int8_t command, std::int16_t unit) {
    auto* r = Arena::instance().make<RequestBlock>();
    r->Command = command;
    r->Channel = 0;
    r->Unit = unit;
    r->Completion.set(&Completed);
    return r;
}

// The buffer size does not depend on count: with 16-bit elements, 258 bytes hold 129. Only the
// first element is set from value.
RequestBlock* Host::NewDataRequest(std::int8_t command, std::int32_t type, std::int32_t address,
                                   std::int16_t count, std::uint16_t value) {
    RequestBlock* r = NewRequest(command);
    auto* data = static_cast<std::uint8_t*>(Arena::instance().alloc(258));
    std::memcpy(data, &value, 2);
    r->Params.set(data);
    r->DataType = type;
    r->Address = address;
    r->Count = count;
    r->ElementBits = 16;
    return r;
}

bool Host::Start() {
    Arena& a = Arena::instance();
    bravik::SetPortBackend(&ports);
    bravik::SetReportErrorEcho(false);  // the given-up request ends with a code

    auto* attach = a.make<AttachParams>();
    attach->HostService.set(&Service);
    RequestBlock* r = NewRequest(CmdAttach);
    r->Params.set(attach);
    Driver(r);

    auto* board = a.make<BoardDefinition>();
    board->CardName.set(a.text("ACL"));
    board->BoardName.set(a.text("Board1"));
    board->DriverName.set(a.text("VORTAN"));
    board->BoardNumber = 1;
    board->IoAddress = 0x220;
    auto* port = a.make<PortDefinition>();
    port->CardName.set(a.text("ACL"));
    port->PortName.set(a.text("Port1"));
    port->BoardName.set(a.text("Board1"));
    auto* card = a.make<InitCardParams>();
    card->BoardCount = 1;
    card->PortCount = 1;
    card->Boards.set(board);
    card->Ports.set(port);
    card->CardName.set(a.text("ACL"));
    r = NewRequest(CmdInitCard);
    r->Params.set(card);
    Driver(r);
    if (r->Status != 0) return Fail("card configuration");

    constexpr std::int16_t UnitRows = 4;
    area = a.make<ChannelArea>();
    auto* units = static_cast<UnitEntry*>(a.alloc(sizeof(UnitEntry) * UnitRows));
    auto* open = static_cast<OpenChannelParams*>(a.alloc(sizeof(OpenChannelParams) + 16));
    open->UnitCount = UnitRows;
    open->Area.set(area);
    open->Units.set(units);
    std::strcpy(open->ChannelName, "CH1");
    r = NewRequest(CmdOpenChannel);
    r->Params.set(open);
    Driver(r);
    if (r->DriverError != 0) return Fail("opening the channel");

    auto* unitParams = static_cast<std::uint8_t*>(a.alloc(258));
    // The parameter block is raw bytes, so the text's 32-bit address is copied in with memcpy,
    // which needs no alignment at that offset.
    std::uint32_t text = Ptr32<char>::toRaw(a.text("1"));
    std::memcpy(unitParams + InitUnitAddressTextOffset, &text, 4);
    r = NewRequest(CmdInitUnit);
    r->Params.set(unitParams);
    Driver(r);
    receive_ = NewRequest(CmdReceive);
    monitor_ = NewRequest(CmdSetMonitor);
    Receive();
    // r is still the unit registration here. The Receive() above collects its reply, so Busy and
    // DriverError are tested only after that call.
    if (r->Busy != 0 || r->DriverError != 0) return Fail("registering the unit");
    return true;
}

void Host::Receive() { Driver(receive_); }

// The record's fields are reused: Unit carries the trace mode and Completion the monitor's
// address, set raw because its function type differs.
void Host::MonitorOn(std::uint8_t mode) {
    monitor_->Unit = mode;
    monitor_->Completion.setRaw(Ptr32<MonitorFn>::toRaw(&Monitor));
    Driver(monitor_);
}

void Host::MonitorOff() {
    monitor_->Unit = 0;
    monitor_->Completion.setRaw(0);
    Driver(monitor_);
}

// Disarming comes before the callback because the callback may arm the same timer again through
// Service; clearing the flag afterwards would lose that.
bool Host::Fire(std::int16_t timer) {
    if (timer < 0 || timer >= timerCount || !timers[timer].armed) return false;
    Timer& t = timers[timer];
    t.armed = false;
    t.callback(t.value);
    return true;
}

}  // namespace benchhost
