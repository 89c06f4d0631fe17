/*
 * Drives the module from one thread: commands are written into records in low memory, passed to
 * Driver through call(), and answered in those same records. Calls from the module arrive at plain
 * functions that forward to the current host; completions are only queued there and reach
 * HostEvents once the module has returned. Reads and writes occupy a slot from prepare() until
 * release(), while other commands share one control record. Time passes in runUntil(), which fires
 * due timers, issues Receive while requests are pending, then pauses. A session runs attach(),
 * initCard(), openChannel(), initUnit(), requests, closeChannel().
 */
#include "runtime/module_host.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "bravik/bravik_host.h"
#include "bravik/low_arena.h"
#include "vortan/driver.h"

namespace vhost {

using namespace vortan;

namespace {

// The entry points below get no context argument, so they find the host here. It is set by the
// constructor and cleared by the destructor; the module must not call back outside that span.
ModuleHost* Current = nullptr;
// Either function may be empty: nowMs() and runUntil() test them separately and fall back to real
// time.
HostClock Clock;

std::int32_t VORTAN_CALL HostServiceEntry(std::int32_t code, std::int32_t a, std::int32_t b) {
    return Current->service(code, a, b);
}

void VORTAN_CALL HostCompletion(RequestBlock* request) { Current->completion(request); }

void VORTAN_CALL HostMonitor(const char* label, const std::uint8_t* frame, std::uint16_t length) {
    Current->monitorCall(label, frame, length);
}

bravik::Arena& Low() { return bravik::Arena::instance(); }

}  // namespace

void SetHostClock(HostClock clock) { Clock = std::move(clock); }

ModuleHost::ModuleHost(int timeUnitMs, HostEvents& events)
    : timeUnitMs_(timeUnitMs), events_(events), start_(std::chrono::steady_clock::now()) {
    Current = this;
    // Records and buffers are taken once and reused for the host's life; prepare() wipes a slot's
    // pair before each use.
    for (Slot& s : slots_) {
        s.request = Low().make<RequestBlock>();
        s.data = static_cast<std::uint8_t*>(Low().alloc(DataBufferBytes));
    }
    control_ = Low().make<RequestBlock>();
    controlData_ = static_cast<std::uint8_t*>(Low().alloc(512));
    receive_ = Low().make<RequestBlock>();
    area_ = Low().make<ChannelArea>();
}

ModuleHost::~ModuleHost() { Current = nullptr; }

double ModuleHost::nowMs() const {
    if (Clock.now) return Clock.now();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_)
        .count();
}

// The module may not be entered again while it runs: the host calls it one
// call at a time, and never from a completion or a monitor callback.
std::int32_t ModuleHost::call(RequestBlock* request) {
    // Timer callbacks raise depth_ as well, so one that reaches call() ends the program here too.
    if (depth_ != 0) {
        std::fprintf(stderr, "vortan-host: internal error: the module was entered again\n");
        std::abort();
    }
    ++depth_;
    ++driverCalls_;
    std::int32_t rc = Driver(request);
    --depth_;
    // This must follow the decrement: with depth_ still raised, an event handler that calls the
    // module would abort.
    report();
    return rc;
}

// There is one control record and one 512-byte buffer, both wiped here. Set Params and the other
// fields after this call, and read the results before the next one.
RequestBlock* ModuleHost::control(std::int8_t command) {
    std::memset(control_, 0, sizeof *control_);
    std::memset(controlData_, 0, 512);
    control_->Command = command;
    control_->Channel = channel_ < 0 ? 0 : channel_;
    control_->Completion.set(&HostCompletion);
    return control_;
}

std::int32_t ModuleHost::service(std::int32_t code, std::int32_t a, std::int32_t b) {
    switch (code) {
        case 0: {  // CreateTimer(value, callback)
            Timer t;
            t.value = a;
            // The address passes through 32 unsigned bits first; widening a negative b directly
            // would extend its sign and give a wrong 64-bit pointer.
            t.callback = reinterpret_cast<TimerCallbackFn*>(
                static_cast<std::uintptr_t>(static_cast<std::uint32_t>(b)));
            // An id is the timer's index, so entries are never erased: the third timer created is
            // 2 and stays 2 after others are deleted.
            timers_.push_back(t);
            return static_cast<std::int32_t>(timers_.size() - 1);
        }
        case 1:  // ArmTimer(id, time): expires from the loop, never inside this call
        case 2:  // StopTimer(id)
        case 3: {  // DeleteTimer(id)
            auto id = static_cast<std::int16_t>(a);
            if (id < 0 || static_cast<std::size_t>(id) >= timers_.size()) return -1;
            Timer& t = timers_[static_cast<std::size_t>(id)];
            if (t.deleted) return -1;
            if (code == 1) {
                t.armed = true;
                // With a 100 ms time unit, a time of 3 falls due 300 ms from now. Arming an armed
                // timer replaces its due time.
                t.dueMs = nowMs() + static_cast<double>(static_cast<std::int16_t>(b)) * timeUnitMs_;
            } else {
                t.armed = false;
                t.deleted = code == 3;
            }
            return 0;
        }
        case 4:  // StartTiming: milliseconds since the host started
            return static_cast<std::int32_t>(static_cast<std::uint32_t>(nowMs()));
        case 5:  // EndTiming(0, start): milliseconds since start
            // A start above the signed range comes back negative, and the unsigned subtraction
            // undoes that: 2147483650 arrives as -2147483646, and at 2147483700 the result is 50.
            return static_cast<std::int32_t>(static_cast<std::uint32_t>(nowMs()) -
                                             static_cast<std::uint32_t>(b));
        default: return 0;
    }
}

// Runs while the module is still active, so it only marks and queues the slot. Requests that
// belong to no slot (control_, receive_) and repeated completions are ignored.
void ModuleHost::completion(RequestBlock* request) {
    for (Slot& s : slots_) {
        if (s.inUse && s.request == request && !s.completed) {
            s.completed = true;
            done_.push_back(&s);
            return;
        }
    }
}

void ModuleHost::monitorCall(const char* label, const std::uint8_t* frame, std::uint16_t length) {
    events_.monitor(label, frame, length);
}

// Completions are reported after the module has returned, so that the report
// may call the module again (for the point's name).
void ModuleHost::report() {
    while (!done_.empty()) {
        Slot* s = done_.front();
        // The slot leaves the queue before its handler runs, because a handler that calls the
        // module enters report() again and would otherwise report it twice.
        done_.erase(done_.begin());
        events_.completed(*s);
    }
}

void ModuleHost::attach() {
    auto* params = Low().make<AttachParams>();
    params->HostService.set(&HostServiceEntry);
    RequestBlock* r = control(CmdAttach);
    r->Params.set(params);
    call(r);
    // The block is the module's static data: its address stays valid while
    // the module is loaded, and requestLimitMs() reads the retries from it.
    driverInfo();
}

const DriverInfoBlock* ModuleHost::driverInfo() {
    RequestBlock* r = control(CmdGetDriverInfo);
    r->Params.set(controlData_);
    call(r);
    // The answer is a 32-bit address in the first four bytes. control() zeroed them, so if nothing
    // is written info_ becomes null, and transmissions() then returns 0.
    std::uint32_t address;
    std::memcpy(&address, controlData_, 4);
    info_ = reinterpret_cast<const DriverInfoBlock*>(static_cast<std::uintptr_t>(address));
    return info_;
}

std::int16_t ModuleHost::initCard(const Settings& s) {
    auto* board = Low().make<BoardDefinition>();
    board->CardName.set(Low().text(s.cardName.c_str()));
    board->BoardName.set(Low().text(s.boardName.c_str()));
    board->DriverName.set(Low().text(s.boardDriver.c_str()));
    board->BoardNumber = s.boardNumber;
    board->IoAddress = s.ioAddress;
    auto* port = Low().make<PortDefinition>();
    port->CardName.set(Low().text(s.cardName.c_str()));
    port->PortName.set(Low().text(s.portName.c_str()));
    port->BoardName.set(Low().text(s.portBoard.c_str()));
    auto* params = Low().make<InitCardParams>();
    params->BoardCount = 1;
    params->PortCount = 1;
    params->Boards.set(board);
    params->Ports.set(port);
    params->CardName.set(Low().text(s.cardName.c_str()));
    RequestBlock* r = control(CmdInitCard);
    r->Params.set(params);
    call(r);
    return r->Status;
}

std::uint32_t ModuleHost::openChannel(const Settings& s) {
    // The channel memory and the unit table come to the module zero-filled:
    // idle, empty queues, no monitor.
    std::memset(area_, 0, sizeof *area_);
    units_ = static_cast<UnitEntry*>(
        Low().alloc(sizeof(UnitEntry) * static_cast<std::size_t>(s.units)));
    // The name is stored inside the block, at its end, so the allocation grows by the name's
    // length and its terminating zero.
    auto* params = static_cast<OpenChannelParams*>(
        Low().alloc(sizeof(OpenChannelParams) + s.channelName.size() + 1));
    params->UnitCount = s.units;
    params->Area.set(area_);
    params->Units.set(units_);
    std::memcpy(params->ChannelName, s.channelName.c_str(), s.channelName.size() + 1);
    RequestBlock* r = control(CmdOpenChannel);
    r->Params.set(params);
    call(r);
    // control() sent channel 0 here; the number to use from now on is read back from the record,
    // and only on success, so channelOpen() stays false after a failed first open.
    if (r->DriverError == 0) channel_ = r->Channel;
    return r->DriverError;
}

Slot* ModuleHost::initUnit(const std::string& addressText) {
    // prepare() and call() are used separately, not submit(), because the text pointer must be in
    // the buffer before the module sees the request.
    Slot* slot = prepare(CmdInitUnit, 0, 0, 0, 0, 0);
    if (slot == nullptr) return nullptr;
    // The unit's address text is found through the pointer at offset 14 of
    // the parameters.
    char* text = Low().text(addressText.c_str());
    std::uint32_t raw = Ptr32<char>::toRaw(text);
    std::memcpy(slot->data + InitUnitAddressTextOffset, &raw, 4);
    call(slot->request);
    return slot;
}

void ModuleHost::useUnit(std::int16_t row) { unit_ = row; }

std::uint32_t ModuleHost::closeChannel() {
    RequestBlock* r = control(CmdCloseChannel);
    // Counted before the call, since it reads retry counters and the reply queue, which the
    // command may change.
    countTransmissions();
    call(r);
    if (r->DriverError == 0) {
        channel_ = -1;
        // Requests still queued stay with the closed channel's memory: they
        // will never be answered.
        for (Slot& s : slots_) {
            if (s.inUse && !s.completed) {
                s.request->Busy = 0;
                // The handler runs before release(), while the slot's fields are still reserved.
                // Completed slots are skipped and stay in use until released.
                events_.taken(s, "left behind by close");
                release(s);
            }
        }
    }
    return r->DriverError;
}

Slot* ModuleHost::prepare(std::int8_t command, std::int32_t type, std::int32_t address,
                          std::int16_t count, std::int16_t elementBits, std::uint16_t value) {
    Slot* slot = nullptr;
    for (Slot& s : slots_) {
        if (!s.inUse) {
            slot = &s;
            break;
        }
    }
    if (slot == nullptr) return nullptr;
    slot->inUse = true;
    slot->completed = false;
    slot->command = command;
    slot->type = type;
    slot->address = address;
    slot->count = count;
    slot->elementBits = elementBits;
    slot->value = value;
    slot->origin.clear();
    slot->sentWhenTaken = 0;
    RequestBlock* r = slot->request;
    std::memset(r, 0, sizeof *r);
    std::memset(slot->data, 0, DataBufferBytes);
    r->Command = command;
    r->Channel = channel_ < 0 ? 0 : channel_;
    r->Unit = unit_;
    r->DataType = type;
    r->Address = address;
    r->Count = count;
    r->ElementBits = elementBits;
    r->Params.set(slot->data);
    r->Completion.set(&HostCompletion);
    // The written value takes the first two bytes of the cleared buffer.
    std::memcpy(slot->data, &value, 2);
    return slot;
}

Slot* ModuleHost::submit(std::int8_t command, std::int32_t type, std::int32_t address,
                         std::int16_t count, std::int16_t elementBits, std::uint16_t value,
                         const std::string& origin) {
    Slot* slot = prepare(command, type, address, count, elementBits, value);
    if (slot == nullptr) return nullptr;
    slot->origin = origin;
    // The request may complete within this call; its event has then already been delivered when
    // the slot is returned.
    call(slot->request);
    return slot;
}

// Frees the slot on the host's side only. The module must be done with the request, as the next
// prepare() may overwrite its record and buffer.
void ModuleHost::release(Slot& slot) {
    slot.inUse = false;
    slot.completed = false;
}

std::vector<Slot*> ModuleHost::pending() {
    std::vector<Slot*> out;
    for (Slot& s : slots_) {
        if (s.inUse && !s.completed) out.push_back(&s);
    }
    return out;
}

std::uint32_t ModuleHost::cancel(Slot& slot) {
    // A request taken back while the channel waits for its reply leaves the
    // channel with nothing to wait for: its reply timer is made due now, and
    // its expiry (with the reply queue empty) lets the channel frame the
    // next request at once instead of after a whole reply wait.
    bool awaitedReply = channel_ >= 0 && bravik::QueueHolds(&area_->ReplyQueue, slot.request);
    slot.sentWhenTaken = transmissions(slot);
    // The cancel travels in the request's own record; slot.command keeps the original command for
    // the event handler.
    slot.request->Command = CmdCancel;
    call(slot.request);
    std::uint32_t error = slot.request->DriverError;
    // On an error the slot stays in use and no event is sent.
    if (error == 0) {
        events_.taken(slot, "cancelled");
        release(slot);
        if (awaitedReply) expireNow(area_->TimeoutTimer);
    }
    return error;
}

void ModuleHost::expireNow(std::int16_t id) {
    if (id < 0 || static_cast<std::size_t>(id) >= timers_.size()) return;
    Timer& t = timers_[static_cast<std::size_t>(id)];
    // Taking the minimum keeps a timer that is already overdue at its earlier time.
    if (t.armed && !t.deleted) t.dueMs = std::min(t.dueMs, nowMs());
}

int ModuleHost::transmissions(const Slot& slot) const {
    if (info_ == nullptr) return 0;
    std::int16_t left;
    std::memcpy(&left, slot.data + info_->RetryCounterOffset, 2);
    int retries = info_->RetryCount;
    // With RetryCount 3: a counter of 3 and the request in the reply queue gives 0 + 1 = 1; a
    // counter of 2 gives 2 while it awaits the reply, and 1 while it waits to be sent again.
    int sent = std::max(0, retries - left);
    if (channel_ >= 0 && bravik::QueueHolds(&area_->ReplyQueue, slot.request)) ++sent;
    return sent;
}

void ModuleHost::countTransmissions() {
    for (Slot& s : slots_) {
        if (s.inUse && !s.completed) s.sentWhenTaken = transmissions(s);
    }
}

std::uint32_t ModuleHost::abort() {
    RequestBlock* r = control(CmdAbort);
    countTransmissions();
    call(r);
    // Abort takes the queued requests back without completing them: Busy 0
    // and the aborted status mark them.
    for (Slot& s : slots_) {
        if (s.inUse && !s.completed && s.request->Busy == 0) {
            events_.taken(s, "aborted");
            release(s);
        }
    }
    return r->DriverError;
}

std::optional<Statistics> ModuleHost::statistics(bool reset, std::uint32_t& driverError) {
    RequestBlock* r = control(CmdGetStatistics);
    // Unit carries the reset flag here, not a unit row.
    r->Unit = reset ? 1 : 0;
    r->Params.set(controlData_);
    call(r);
    driverError = r->DriverError;
    if (driverError != 0) return std::nullopt;
    Statistics st;
    std::memcpy(&st, controlData_, sizeof st);
    return st;
}

std::uint32_t ModuleHost::setMonitor(std::optional<std::uint8_t> mode) {
    RequestBlock* r = control(CmdSetMonitor);
    r->Unit = mode.value_or(0);
    // The monitor travels in the Completion field; a null one switches the
    // trace off.
    if (mode) {
        // Replaces the HostCompletion that control() put in this field.
        r->Completion.setRaw(Ptr32<MonitorFn>::toRaw(&HostMonitor));
    } else {
        r->Completion.setRaw(0);
    }
    call(r);
    // A refused change leaves the remembered mode as it was.
    if (r->DriverError == 0) monitorMode_ = mode;
    return r->DriverError;
}

std::string ModuleHost::formatAddress(std::int32_t type, std::int32_t address,
                                      std::int16_t elementBits) {
    RequestBlock* r = control(CmdFormatAddress);
    r->DataType = type;
    r->Address = address;
    r->ElementBits = elementBits;
    r->Params.set(controlData_);
    call(r);
    if (r->DriverError != 0) return "?" + std::to_string(address);
    // Ends the text at 63 characters at most, whatever was written.
    controlData_[63] = 0;
    return reinterpret_cast<const char*>(controlData_);
}

TypeInfo ModuleHost::typeInfo(std::int32_t type, std::int16_t elementBits, std::uint32_t& error) {
    RequestBlock* r = control(CmdGetTypeInfo);
    r->DataType = type;
    r->ElementBits = elementBits;
    r->Params.set(controlData_);
    call(r);
    error = r->DriverError;
    // Filled in even on failure, from whatever the buffer then holds, so callers must check error
    // first.
    TypeInfo info;
    std::memcpy(&info, controlData_, sizeof info);
    return info;
}

// Needs attach() first, as info_ is used unchecked. With RetryCount 2, ReplyWait 10 and a 100 ms
// unit: 3 * 10 * 100 + 1000 = 4000 ms.
double ModuleHost::requestLimitMs() const {
    // Every transmission waits ReplyWait units; a request is sent at most
    // RetryCount + 1 times. A second of margin covers a slow machine.
    double attempts = info_->RetryCount + 1;
    return attempts * info_->ReplyWait * timeUnitMs_ + 1000.0;
}

void ModuleHost::fireDueTimers() {
    double now = nowMs();
    // Indexed, not iterated: a callback may create timers, and the growing vector would invalidate
    // iterators. For the same reason t is not touched after the callback.
    for (std::size_t i = 0; i < timers_.size(); ++i) {
        Timer& t = timers_[i];
        if (!t.armed || t.deleted || t.dueMs > now) continue;
        // Disarmed before the callback, so that the callback can arm the same timer again.
        t.armed = false;
        if (depth_ != 0) std::abort();
        ++depth_;
        t.callback(t.value);
        --depth_;
        report();
    }
}

bool ModuleHost::runUntil(const std::function<bool()>& done, double maxMs) {
    double deadline = nowMs() + maxMs;
    for (;;) {
        // Timers fire and done() is tested before the deadline is, so even a maxMs of 0 makes one
        // full pass.
        fireDueTimers();
        if (done()) return true;
        if (channel_ >= 0 && !pending().empty()) {
            // Receive has its own record, so polling does not wipe results in control_.
            std::memset(receive_, 0, sizeof *receive_);
            receive_->Command = CmdReceive;
            receive_->Channel = channel_;
            receive_->Completion.set(&HostCompletion);
            call(receive_);
            if (done()) return true;
        }
        double now = nowMs();
        if (now >= deadline) return false;
        // Wakes at the earliest of the deadline, one time unit and the next armed timer: with a
        // 100 ms unit and a timer due in 30 ms, the pause is 30 ms.
        double next = std::min(deadline, now + timeUnitMs_);
        for (const Timer& t : timers_) {
            if (t.armed && !t.deleted) next = std::min(next, t.dueMs);
        }
        if (next > now && Clock.pause) {
            Clock.pause(next - now);
        } else if (next > now) {
            // One nanosleep, not resumed after a signal: Ctrl-C is seen at
            // once, not after the rest of a time unit (4 s at TimeUnit 5000).
            double ms = next - now;
            struct timespec pause {};
            pause.tv_sec = static_cast<time_t>(ms / 1000.0);
            // The remainder after whole seconds, in nanoseconds: 1250.5 ms becomes 1 s and
            // 250,500,000 ns. If a signal cuts the pause short, the loop goes round and works out
            // a new one.
            pause.tv_nsec = static_cast<long>((ms - static_cast<double>(pause.tv_sec) * 1000.0) * 1e6);
            nanosleep(&pause, nullptr);
        }
    }
}

}  // namespace vhost
