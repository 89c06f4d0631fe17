/*
 * Plays a host program against the driver and stops the process at the first broken rule. Step
 * draws one action from a byte source, runs it through Driver or a timer callback, and then
 * compares the module's queues with the host's own books. A request is built by NewReq, run by
 * Call and then settled; a data request that stays busy remains in the active map until a
 * completion, Cancel, Abort or CloseChannel ends it. The module's calls back into the host, for
 * completions, monitor, timers and ports, are judged as they arrive. All of this shares the one
 * Host behind H, so Begin must come before Step, and Finish drains the module and balances the
 * counts.
 */
#include "stream_host.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bravik/bravik_host.h"
#include "bravik/low_arena.h"
#include "outcome_oracle.h"
#include "testing/test_access.h"
#include "vortan/bravik.h"
#include "vortan/driver.h"

#if defined(__SANITIZE_ADDRESS__)
#define STREAM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define STREAM_ASAN 1
#endif
#endif
#if defined(STREAM_ASAN)
#include <sanitizer/asan_interface.h>
#define POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
// Without AddressSanitizer the macros still evaluate their arguments, which avoids unused
// warnings, but a late access to returned memory goes unnoticed.
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace streamhost {

using namespace vortan;

namespace {

[[noreturn]] __attribute__((format(printf, 1, 2))) void Violation(const char* format, ...) {
    // Callers rely on this not returning: Completion uses its map iterator right after the check,
    // and Service ends its default case here without a return value. The format attribute lets the
    // compiler check the arguments of each call against the text.
    std::fprintf(stderr, "stream host: invariant broken: ");
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
    std::abort();
}

// ---- host memory -------------------------------------------------------------
// Buffers of exact sizes from the low arena. A buffer that the host takes
// back is poisoned, so that a module that kept its address trips
// AddressSanitizer; it is reused only after a few others of its size.
class Pool {
public:
    void clear() {
        // Both maps hold addresses inside the arena, so they are emptied together with the arena's
        // reset in Begin. Kept across it, they could hand out a block that the arena gives out a
        // second time.
        free_.clear();
        size_.clear();
    }
    void* take(std::size_t bytes) {
        auto& list = free_[bytes];
        void* p;
        // A block is reused once five of its exact size lie in the list, the oldest first. After
        // five blocks of 258 bytes were given back, the next take of 258 returns the first of
        // them; until then new arena memory is used, so that returned blocks stay poisoned for a
        // while.
        if (list.size() > 4) {
            p = list.front();
            list.pop_front();
            UNPOISON(p, bytes);
        } else {
            p = bravik::Arena::instance().alloc(bytes);
            size_[p] = bytes;
        }
        // Reused blocks still hold the last request's bytes, so new and old ones are cleared
        // alike. This must follow the UNPOISON, or the memset itself would trip AddressSanitizer.
        std::memset(p, 0, bytes);
        return p;
    }
    void give(void* p) {
        // Null is accepted because requests without a parameter block are retired through here
        // too. An address that did not come from take makes size_.at throw.
        if (p == nullptr) return;
        std::size_t bytes = size_.at(p);
        POISON(p, bytes);
        free_[bytes].push_back(p);
    }
    char* text(const std::string& s) {
        // The block is as long as the text with its terminator and no longer, so it goes to the
        // free list of that exact size.
        auto* p = static_cast<char*>(take(s.size() + 1));
        std::memcpy(p, s.c_str(), s.size() + 1);
        return p;
    }

private:
    std::map<std::size_t, std::deque<void*>> free_;
    // Holds the size of each block from its first take on, whether it is in use or free; give
    // needs it to poison the right length and to find the list.
    std::map<void*, std::size_t> size_;
};

// ---- what the host knows about its requests ------------------------------------
enum class State { InCall, Pending };

// The host's own view of one request, kept apart from the RequestBlock because the module writes
// into that block and because the block is poisoned as soon as the request is over.
struct Req {
    RequestBlock* block = nullptr;
    void* params = nullptr;
    std::vector<void*> extra;  // texts and lists that go with this call only
    State state = State::InCall;
    std::int8_t command = 0;   // the command it was submitted with
    // Differs from command when Cancel sends a queued read or write again with CmdCancel in the
    // same record. The rules on completion and Busy follow the running call, not the first
    // submission.
    std::int8_t callCommand = 0;  // the command of the call now running
    bool data = false;          // a request that may stay queued
    int completions = 0;
    std::uint32_t driverError = 0;
    std::int16_t status = 0;
    // How many of this request's retries are already in Host::retriesSeen, so that looking at the
    // same request twice does not count a retry twice.
    int retriesSeen = 0;
};

// The index in Host::timers is the id the module gets. A deleted entry stays in place, so that a
// later use of its id is noticed, until CreateTimer fills the slot again.
struct Timer {
    std::int32_t value = 0;
    TimerCallbackFn* callback = nullptr;
    bool armed = false;
    bool deleted = false;
    // A timer of a channel closed while the host was detached: the module
    // could not delete it then and must do so through the next entry
    // attached; until then it may still expire, and its expiry must act on
    // nothing.
    bool ofClosedChannel = false;
};

constexpr std::size_t RecordBytes = sizeof(RequestBlock);
// 256 data bytes followed by the two bytes of the retry counter.
constexpr std::size_t DataBufferBytes = 258;

// Compared with strcmp, so the blanks at the end of some labels count. The numbered test counter
// label has no fixed text and is matched separately in Monitor.
const char* const KnownLabels[] = {
    "Init Request ",
    "DIGITAL INPUT Read Request ",
    "DIGITAL OUTPUT Read Request ",
    "ANALOG INPUT Read Request ",
    "ANALOG OUTPUT Read Request ",
    "COUNTER Read Request ",
    "DIGITAL INPUT: Error Write Request",
    "DIGITAL OUTPUT: Write Request ",
    "ANALOG INPUT: Error Write Request",
    "ANALOG OUTPUT: Write Request",
    "COUNTER: Write Request ",
    "Receive",
    "Timeout",
    "ERROR: Transmit",
};

bool DataCommand(std::int8_t c) {
    // These are the commands the module may keep after Driver returns. Call accepts Busy 1 as
    // pending for this set, and the retry and oracle books are kept for it alone.
    return c == CmdInitUnit || c == CmdRead || c == CmdWrite || c == CmdProbeUnit ||
           c == CmdReadAlt || c == CmdWriteAlt;
}
bool NeverCompleted(std::int8_t c) {
    // The end of these commands is read from the record after Driver returns. For CmdSetMonitor
    // the Completion field carries the monitor's address, so running it as a completion would call
    // the wrong kind of function.
    return c == CmdCancel || c == CmdReceive || c == CmdSetMonitor || c == CmdInitCard ||
           c == CmdNoOperation || c == CmdPing;
}
bool KnownDriverError(std::uint32_t e) {
    // The full list of error numbers a completion may carry; a new driver error has to be added
    // here or Completion reports it as a violation.
    switch (e) {
        case 0: case 15: case 16: case 17: case 18: case 19: case 21: case 22: case 23:
        case 25: case 26: case 33: return true;
        default: return false;
    }
}

// ---- the port backend: checks handle and range of every access -------------------
class CheckingPorts : public bravik::PortBackend {
public:
    std::int16_t load(std::int32_t ioAddress, std::int32_t portCount) override;
    void free(std::int32_t handle) override;
    std::uint8_t in(std::int32_t port) override;
    void out(std::int32_t port, std::uint8_t value) override;

    void check(std::int32_t port, const char* what) const;

    // Holds for one LoadHardware: load clears it when it refuses, so the next attempt can succeed.
    bool refuseNext = false;
    std::int16_t nextHandle = 1;
    // What the card's ports read, indexed by the offset from the base address; Tweak changes
    // single bytes between calls.
    std::uint8_t inputs[16] = {};
    bool loaded = false;
    std::int16_t handle = 0;
    std::int32_t base = 0;
    // Fire compares this count before and after a callback to see whether an expired timer touched
    // the card.
    std::size_t accesses = 0;
};

// ---- the host ---------------------------------------------------------------------
struct Host {
    Pool pool;
    CheckingPorts ports;
    std::vector<Timer> timers;
    // Keyed by the record's address because that is what the module hands back in a completion and
    // what its queues link. The unique_ptr keeps a Req at one address while other entries come and
    // go, so references to it stay valid.
    std::map<RequestBlock*, std::unique_ptr<Req>> active;  // in a call or pending
    // 1 while Driver or a timer callback runs and 0 otherwise. The callbacks insist on exactly 1,
    // which catches both a call that comes from nowhere and a call into the module from within
    // another.
    int depth = 0;
    bool attached = false;
    int failCreate = 0;  // bit 0: the first CreateTimer of the next open fails, bit 1: the second
    // Counts the CreateTimer calls of the running Driver call, refused ones included, so that
    // failCreate can tell the first from the second.
    int createsInCall = 0;
    // Ids handed out during the running call; Open marks them deleted when the open fails.
    std::vector<std::int16_t> createdInCall;
    std::uint32_t clock = 0;

    ChannelArea* area = nullptr;  // the open channel's memory
    UnitEntry* units = nullptr;
    std::int16_t unitCount = 0;
    std::int16_t timeoutTimer = -1;
    std::int16_t cycleTimer = -1;
    // The request that waited for its reply when the reply timer was last
    // armed: an expiry times that request's wait and no other's.
    const RequestBlock* timeoutArmedFor = nullptr;
    bool monitorSet = false;
    bool detachedWhileOpen = false;  // the channel may stall: the host's doing
    // Compared before and after a callback by Fire, to prove that a closed channel's timer asked
    // nothing of the host.
    long serviceCallCount = 0;

    // A closed channel's memory, which the host may open the channel on
    // again as it stands (area and unit table, or the unit table alone).
    ChannelArea* closedArea = nullptr;
    UnitEntry* closedUnits = nullptr;
    std::int16_t closedUnitCount = 0;

    // A finding of the oracle ends the run like the host's own checks. The text goes through "%s"
    // so that a percent sign in it is not read as a format.
    outcome::Oracle oracle{[](const std::string& m) { Violation("%s", m.c_str()); }};

    // What the host saw since the channel opened or its counters were reset.
    long givenUpSeen = 0;
    // Both tallies are compared with the module's counters 0 and 1 in CheckedStatistics, and they
    // go back to zero when that call resets the counters.
    long retriesSeen = 0;

    Totals totals;
};

// The module's callbacks carry no context argument, so they reach the host's state through this
// pointer. Begin sets it.
Host* H = nullptr;

// ---- callbacks --------------------------------------------------------------------
void NotePendingRetries(Req& r) {
    // The counter starts at 2 and goes down with each retry, so 2 - rc is the number used: 2 means
    // none, 0 means both. The number may not fall and may not pass 2. Just the difference is added
    // to the host's total: a counter seen at 1 adds one, and the same request completed later at 0
    // adds one more. Call this before Retire, since the bytes are poisoned afterwards.
    if (!r.data || r.block == nullptr) return;
    std::int16_t rc;
    std::memcpy(&rc, static_cast<std::uint8_t*>(r.params) + 256, 2);
    int used = 2 - rc;
    if (used < r.retriesSeen || used > 2) {
        Violation("the retry counter of a request went from %d retries used to %d",
                  r.retriesSeen, used);
    }
    H->retriesSeen += used - r.retriesSeen;
    r.retriesSeen = used;
}

bool InQueues(const void* block) {
    // Follows the links of both queues, so it finds a record that is still linked whatever its
    // Busy flag says. Without an open channel there is no queue to search.
    if (H->area == nullptr) return false;
    for (const BravikQueue* q : {&H->area->SendQueue, &H->area->ReplyQueue}) {
        for (const void* p : bravik::QueueContents(q)) {
            if (p == block) return true;
        }
    }
    return false;
}

// The host is done with a request: its memory is poisoned.
void Retire(Req& r) {
    // Clears the pointers after giving the memory back, but leaves the entry in the active map;
    // the caller erases it and must have the key at hand, as r.block is null from here on.
    H->pool.give(r.block);
    H->pool.give(r.params);
    for (void* p : r.extra) H->pool.give(p);
    r.block = nullptr;
    r.params = nullptr;
    r.extra.clear();
}

void VORTAN_CALL Completion(RequestBlock* request) {
    // Judges one completion. The record must belong to a request the host still has with the
    // module, must no longer be busy or queued, and must carry an error and status that fit
    // together. A request completed inside its own Driver call stays in the map, since Call still
    // holds a reference to it; a pending one is retired here.
    if (H->depth != 1) Violation("a completion ran outside a call of the module");
    auto it = H->active.find(request);
    if (it == H->active.end()) {
        Violation("a request was completed that the host does not have with the module "
                  "(completed twice, after it was taken back, or a stray record)");
    }
    Req& r = *it->second;
    if (r.state == State::InCall && NeverCompleted(r.callCommand)) {
        Violation("command %d was completed through the completion routine", r.callCommand);
    }
    if (++r.completions > 1) Violation("a request was completed twice");
    if (request->Busy != 0) Violation("a request was completed with Busy still 1");
    if (InQueues(request)) Violation("a request was completed while it was still queued");
    std::uint32_t error = request->DriverError;
    std::int16_t status = request->Status;
    if (!KnownDriverError(error)) Violation("a request was completed with driver error %u", error);
    // Error 0 goes with status 0, and any other error goes with StatusUntranslated; a mix of the
    // two is a violation.
    if ((error == 0 && status != 0) || (error != 0 && status != StatusUntranslated)) {
        Violation("driver error %u was completed with status %d", error, status);
    }
    r.driverError = error;
    r.status = status;
    // The oracle and the retry count read the record and its data buffer, so they come before
    // Retire poisons both.
    if (r.data) H->oracle.Completed(request);
    if (r.data) {
        NotePendingRetries(r);
        if (error == ErrTimeout || error == ErrUnitTimeouts) {
            ++H->givenUpSeen;
            ++H->totals.givenUp;
        }
    }
    // Nobody is waiting for this request on the stack, so its memory goes back at once. If the
    // module touches the record after its completion returns, AddressSanitizer reports it.
    if (r.state == State::Pending) {
        ++H->totals.completed;
        Retire(r);
        H->active.erase(it);
    }
}

void VORTAN_CALL Monitor(const char* label, const std::uint8_t* buffer, std::uint16_t length) {
    if (H->depth != 1) Violation("the monitor ran outside a call of the module");
    // The monitor's address sits in the Completion field of a CmdSetMonitor record. Were it called
    // as a completion, its first argument would be a request's address and not a text, so the
    // pointer is looked up among the requests before it is read as a string.
    if (H->active.count(reinterpret_cast<RequestBlock*>(const_cast<char*>(label))) != 0) {
        Violation("the monitor was called as a completion");
    }
    if (!H->monitorSet || H->area == nullptr) {
        Violation("the monitor was called while no monitor was set on an open channel");
    }
    bool known = false;
    for (const char* l : KnownLabels) known = known || std::strcmp(label, l) == 0;
    int counter = 0;
    char rest[8] = {};
    // The conversion %7c stores no terminator, so rest is zeroed beforehand. It also keeps blanks,
    // so the comparison accepts exactly one blank after the dashes and nothing more.
    if (!known && std::sscanf(label, "------ TESTCOUNTER [%d] ------%7c", &counter, rest) == 2 &&
        std::strcmp(rest, " ") == 0) {
        known = true;
    }
    if (!known) Violation("the monitor got the label '%.60s'", label);
    if (buffer != H->area->TxBuffer && buffer != H->area->RxBuffer) {
        Violation("the monitor got a frame outside the channel's buffers");
    }
    if (length > FrameBufferSize) Violation("the monitor got a frame of %u bytes", length);
    // Reads each byte of the frame so that AddressSanitizer can object to a length that reaches
    // into memory that may not be read; the sum itself is not used.
    unsigned sum = 0;
    for (std::uint16_t i = 0; i < length; ++i) sum += buffer[i];
    (void)sum;
    ++H->totals.monitorCalls;
}

std::int32_t VORTAN_CALL Service(std::int32_t code, std::int32_t a, std::int32_t b) {
    if (H->depth != 1) Violation("the host service was called outside a call of the module");
    // Rejects ids that were never handed out as well as those already deleted, so arming, stopping
    // or deleting a timer twice removed ends the run. It returns a reference into the vector,
    // valid until the next timer is added.
    auto timer = [](std::int32_t id, const char* what) -> Timer& {
        if (id < 0 || static_cast<std::size_t>(id) >= H->timers.size() ||
            H->timers[static_cast<std::size_t>(id)].deleted) {
            Violation("%s of timer %d, which the host does not have", what, id);
        }
        return H->timers[static_cast<std::size_t>(id)];
    };
    ++H->serviceCallCount;
    switch (code) {
        case 0: {
            int n = H->createsInCall++;
            // Attempt n tests bit n & 1 of failCreate. With failCreate at 2 the first CreateTimer
            // succeeds and the second returns -1; with 3 both fail. A refused attempt has already
            // been counted, so the next one tests the other bit.
            if ((H->failCreate >> (n & 1) & 1) != 0) return -1;
            if (b == 0) Violation("CreateTimer without a callback");
            Timer t;
            t.value = a;
            // The callback arrives as a signed 32-bit number. Going through uint32_t first keeps
            // an address above 2^31 from being sign-extended into a wrong 64-bit pointer.
            t.callback = reinterpret_cast<TimerCallbackFn*>(
                static_cast<std::uintptr_t>(static_cast<std::uint32_t>(b)));
            // Takes the lowest deleted slot before growing the list, so ids come round again. The
            // whole entry is overwritten, which also clears the flags of its former timer.
            std::size_t id = 0;
            while (id < H->timers.size() && !H->timers[id].deleted) ++id;
            if (id == H->timers.size()) H->timers.push_back(t);
            else H->timers[id] = t;
            H->createdInCall.push_back(static_cast<std::int16_t>(id));
            return static_cast<std::int32_t>(id);
        }
        case 1:
            timer(a, "ArmTimer").armed = true;
            // Notes which request stands at the head of the ReplyQueue as the reply timer is
            // armed; Fire compares it with the head at expiry. Any other timer leaves the note
            // alone.
            if (a == H->timeoutTimer && H->area != nullptr) {
                auto head = bravik::QueueContents(&H->area->ReplyQueue);
                H->timeoutArmedFor =
                    head.empty() ? nullptr : static_cast<const RequestBlock*>(head.front());
            }
            return 0;
        case 2:
            timer(a, "StopTimer").armed = false;
            if (a == H->timeoutTimer) H->timeoutArmedFor = nullptr;
            return 0;
        case 3: {
            Timer& t = timer(a, "DeleteTimer");
            t.armed = false;
            t.deleted = true;
            return 0;
        }
        // Time is a counter that goes up by one with each query, so runs do not depend on the real
        // clock.
        case 4: return static_cast<std::int32_t>(++H->clock);
        case 5: return b + 5;
        default: Violation("host service code %d", code);
    }
}

std::int16_t CheckingPorts::load(std::int32_t ioAddress, std::int32_t portCount) {
    if (loaded) Violation("LoadHardware while the hardware is loaded (handle %d)", handle);
    if (portCount != 16) Violation("LoadHardware for %d ports", portCount);
    // The refusal comes after the checks on state and port count, and leaves loaded false, so a
    // FreeHardware that follows a refused load is a violation.
    if (refuseNext) {
        refuseNext = false;
        return -1;
    }
    loaded = true;
    handle = nextHandle;
    base = ioAddress;
    return handle;
}

void CheckingPorts::free(std::int32_t h) {
    // Each free must match the last successful load: the same handle, and once. A second free
    // finds loaded already false.
    if (!loaded) Violation("FreeHardware(%d) without loaded hardware", h);
    if (h != handle) Violation("FreeHardware(%d), but LoadHardware gave %d", h, handle);
    loaded = false;
}

void CheckingPorts::check(std::int32_t port, const char* what) const {
    // Run before the access is counted or answered. The loaded test comes first because handle and
    // base mean nothing until a load has succeeded. With base 0x300 the ports 0x300 to 0x30F pass
    // and 0x310 does not.
    std::int32_t h = bravik::CurrentPortHandle();
    if (!loaded) Violation("%s of port 0x%x without loaded hardware (handle %d)", what, port, h);
    if (h != handle) Violation("%s with handle %d, but LoadHardware gave %d", what, h, handle);
    if (port < base || port >= base + 16) {
        Violation("%s of port 0x%x outside the 16 ports from 0x%x", what, port, base);
    }
}

std::uint8_t CheckingPorts::in(std::int32_t port) {
    check(port, "PortIn");
    ++accesses;
    std::uint8_t value = inputs[(port - base) & 15];
    // The oracle gets the very byte the module is given, so it can work out the result that the
    // request must end with.
    H->oracle.PortIn(port - base, value);
    return value;
}

void CheckingPorts::out(std::int32_t port, std::uint8_t value) {
    check(port, "PortOut");
    ++accesses;
    H->oracle.PortOut(port - base, value);
}

// ---- calls ------------------------------------------------------------------------
Req& NewReq(std::int8_t command, std::int16_t channel, std::size_t paramsBytes) {
    // Builds a request from zeroed pool memory and enters it in the active map before it is sent,
    // because a completion during Driver looks it up there. With paramsBytes 0 the Params field
    // stays zero, and the caller may set it itself.
    auto r = std::make_unique<Req>();
    r->block = static_cast<RequestBlock*>(H->pool.take(RecordBytes));
    r->params = paramsBytes > 0 ? H->pool.take(paramsBytes) : nullptr;
    r->command = command;
    r->block->Command = command;
    r->block->Channel = channel;
    if (r->params != nullptr) r->block->Params.set(r->params);
    r->block->Completion.set(&Completion);
    r->data = DataCommand(command);
    if (r->data && paramsBytes >= DataBufferBytes) {
        // The retry counter as the module sets it, so that a request the
        // module never queued reads as one without retries.
        std::int16_t two = 2;
        std::memcpy(static_cast<std::uint8_t*>(r->params) + 256, &two, 2);
    }
    // The reference is taken before the move empties r; the Req object itself does not move.
    Req& ref = *r;
    H->active[r->block] = std::move(r);
    return ref;
}

void CheckQueues();

enum class Outcome { AtOnce, Pending, NotCompleted };

// Calls Driver with a request and classifies what became of it. The caller
// may look at the record, then settles it.
Outcome Call(Req& r) {
    // Resets what belongs to a single call, then runs Driver between the oracle's BeginCall and
    // EndCall. The command is read from the record and not from r.command, since Cancel has
    // changed it there.
    RequestBlock* block = r.block;
    r.state = State::InCall;
    r.callCommand = block->Command;
    r.completions = 0;
    H->createsInCall = 0;
    H->createdInCall.clear();
    bool receive = r.callCommand == CmdReceive;
    H->oracle.BeginCall(OpenChannelAt(0), receive ? outcome::Oracle::Call::Receive
                                                  : outcome::Oracle::Call::Other,
                        receive && block->Channel == 0);
    ++H->depth;
    Driver(block);
    --H->depth;
    H->oracle.EndCall(OpenChannelAt(0));
    std::int8_t c = r.callCommand;
    // Completed within the call: the record is still readable here, as Completion retires pending
    // requests alone. The caller reads the results and then settles it.
    if (r.completions > 0) {
        ++H->totals.atOnce;
        return Outcome::AtOnce;
    }
    std::uint8_t busy = block->Busy;
    if (NeverCompleted(c)) {
        // Among the commands without a completion, these three must leave Busy at 1 and the others
        // must leave it at 0.
        bool keepsBusy = c == CmdInitCard || c == CmdNoOperation || c == CmdPing;
        if (keepsBusy && busy != 1) Violation("command %d ended with Busy %d", c, busy);
        if (!keepsBusy && busy != 0) Violation("command %d ended with Busy %d", c, busy);
        return Outcome::NotCompleted;
    }
    if (DataCommand(c) && busy == 1) {
        // Without a host service entry no reply timer can end it.
        if (!H->attached) Violation("command %d was kept while no host service entry was attached", c);
        r.state = State::Pending;
        ++H->totals.submitted;
        return Outcome::Pending;
    }
    // What is left is a command that neither completed nor may stay queued, so the host would wait
    // for it in vain.
    Violation("command %d ended with Busy %d and no completion", c, busy);
}

void Done(Req& r) {
    // The key is saved first because Retire sets r.block to null. The erase destroys r, so the
    // caller must not use it afterwards.
    RequestBlock* block = r.block;
    Retire(r);
    H->active.erase(block);
}

// Gives the host's memory of a finished call back; a pending request stays.
void Settle(Req& r, Outcome o) {
    if (o != Outcome::Pending) Done(r);
}

void Fire(std::int16_t id) {
    Timer& t = H->timers[static_cast<std::size_t>(id)];
    // A timer that was stopped or deleted has no expiry, so callers may pass any valid id without
    // asking first.
    if (!t.armed || t.deleted) return;
    // Timers fire once. The flag is cleared before the callback because the callback may arm the
    // same timer again, and that must last.
    t.armed = false;
    // A reply timer's expiry acts only on the request whose wait it times:
    // a request framed while the timer could not be armed for it (or after
    // it was armed for another) must be neither retried nor given up by it.
    RequestBlock* other = nullptr;
    std::int16_t otherRetries = 0;
    if (id == H->timeoutTimer && H->area != nullptr) {
        auto head = bravik::QueueContents(&H->area->ReplyQueue);
        // The head now waiting is not the one the timer was armed for. Its retry count is noted
        // here so that the check after the callback can tell whether the expiry touched it.
        if (!head.empty() && head.front() != H->timeoutArmedFor) {
            other = const_cast<RequestBlock*>(static_cast<const RequestBlock*>(head.front()));
            otherRetries = GetRetryCounter(other);
        }
    }
    // Taken before the callback, these three counts show whether it completed a request, called
    // the host service or used a port.
    long completedBefore = H->totals.completed;
    long callsBefore = H->serviceCallCount;
    std::size_t portsBefore = H->ports.accesses;
    H->oracle.BeginCall(OpenChannelAt(0), outcome::Oracle::Call::Timer);
    ++H->depth;
    t.callback(t.value);
    --H->depth;
    H->oracle.EndCall(OpenChannelAt(0));
    // No timer acts after its channel closed.
    if (t.ofClosedChannel &&
        (H->totals.completed != completedBefore || H->serviceCallCount != callsBefore ||
         H->ports.accesses != portsBefore)) {
        Violation("the expiry of timer %d, whose channel was closed, acted on the channel "
                  "open now",
                  id);
    }
    if (other != nullptr) {
        auto it = H->active.find(other);
        // The request must still be pending with the same retry count. It is looked up by address
        // first, because a completed request is gone from the map and its memory is poisoned.
        if (it == H->active.end() || it->second->state != State::Pending ||
            GetRetryCounter(other) != otherRetries) {
            Violation("a reply timer armed for another request's wait retried or gave up the "
                      "request framed after it");
        }
    }
}

std::vector<Req*> Pending() {
    // Returns a snapshot, so callers can end requests while they walk the list without disturbing
    // the map's iteration. A pointer in it is dead once its own request is done.
    std::vector<Req*> out;
    for (auto& [block, r] : H->active) {
        if (r->state == State::Pending) out.push_back(r.get());
    }
    return out;
}

// A pending request that came back with Busy 0 (Abort, CloseChannel).
void TakenBack(Req& r, const char* by) {
    // Status, retries and the oracle's entry all need the record, so Done comes last. The count in
    // takenBack is the other half of the balance that Finish checks against submitted.
    if (r.block->Status != StatusAborted) {
        Violation("%s took a request back with status %d", by, r.block->Status);
    }
    NotePendingRetries(r);
    H->oracle.Forget(r.block);
    ++H->totals.takenBack;
    Done(r);
}

void CheckQueues() {
    // Compares the module's queues with the active map in both directions: a queued record must be
    // a pending request of the host, and a pending request must stand in a queue. The first
    // catches stray or stale records, the second lost ones.
    std::set<const void*> queued;
    if (H->area != nullptr) {
        auto send = bravik::QueueContents(&H->area->SendQueue);
        auto reply = bravik::QueueContents(&H->area->ReplyQueue);
        if (reply.size() > 1) Violation("%zu requests in the ReplyQueue", reply.size());
        // The module keeps a count beside the links; both are compared here because either can go
        // wrong by itself.
        if (QueueCount(&H->area->SendQueue) != static_cast<std::int16_t>(send.size()) ||
            QueueCount(&H->area->ReplyQueue) != static_cast<std::int16_t>(reply.size())) {
            Violation("a queue's count disagrees with its links");
        }
        for (const void* p : send) {
            if (!queued.insert(p).second) Violation("a request stands twice in the queues");
        }
        for (const void* p : reply) {
            if (!queued.insert(p).second) Violation("a request stands twice in the queues");
        }
        for (const void* p : queued) {
            auto it = H->active.find(const_cast<RequestBlock*>(static_cast<const RequestBlock*>(p)));
            if (it == H->active.end() || it->second->state != State::Pending) {
                Violation("a queue holds a request that the host does not have with the module");
            }
        }
        // A channel with queued requests moves on only through its timers.
        if (H->attached && !H->detachedWhileOpen && !queued.empty()) {
            bool armed = false;
            for (std::int16_t id : {H->timeoutTimer, H->cycleTimer}) {
                if (id >= 0 && static_cast<std::size_t>(id) < H->timers.size() &&
                    H->timers[static_cast<std::size_t>(id)].armed) {
                    armed = true;
                }
            }
            if (!armed) Violation("requests are queued but neither timer is armed: the channel stalls");
        }
    }
    for (Req* r : Pending()) {
        if (queued.count(r->block) == 0) {
            Violation("a request that the host has with the module stands in no queue (lost)");
        }
    }
}

// ---- actions -----------------------------------------------------------------------
std::string RandomText(Source& s, std::size_t maxLength = 64) {
    // Three times in four the length is 0 to 8, otherwise 0 to maxLength. Zero bytes are replaced
    // in the loop below, so that the C string ends where the std::string does.
    std::size_t n = s.below(4) == 0 ? s.below(static_cast<unsigned>(maxLength + 1)) : s.below(9);
    std::string t;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t c = s.u8();
        t += static_cast<char>(c == 0 ? 'x' : c);
    }
    return t;
}

std::string Pick(Source& s, std::initializer_list<const char*> choices) {
    auto i = s.below(static_cast<unsigned>(choices.size()));
    return *(choices.begin() + i);
}

std::int16_t ChannelIndex(Source& s) {
    // 13 of the 16 outcomes give 0, the one channel this host opens. The rest try the neighbours
    // -1 and 1 and arbitrary numbers.
    switch (s.below(16)) {
        case 0: return -1;
        case 1: return 1;
        case 2: return static_cast<std::int16_t>(s.u16());
        default: return 0;
    }
}

std::int16_t UnitIndex(Source& s) {
    switch (s.below(8)) {
        case 0: return -1;
        case 1: return static_cast<std::int16_t>(s.u16());
        // One past the last row of the unit table, the nearest index that must not be used.
        case 2: return H->unitCount;
        case 3: return static_cast<std::int16_t>(s.below(4));
        default: return 0;
    }
}

void DataFields(Source& s, RequestBlock* b) {
    // The values 1 to 5 stand twice in the table and so fill 10 of its 14 places; the others lie
    // at or beyond the edges of that range. 16 of 256 bytes take any 32-bit number instead.
    static const std::int32_t types[] = {1, 2, 3, 4, 5, 1, 2, 3, 4, 5, 0, 6, 7, -1};
    std::uint8_t t = s.u8();
    b->DataType = t < 240 ? types[t % 14] : static_cast<std::int32_t>(s.u32());
    // Addresses over the whole 32-bit range: mostly points the card has,
    // the rest of the frame's byte, the edges of the signed range where a
    // sum with the count would wrap (near 2^31, near -2^31, just below 0),
    // and now and then any number.
    switch (s.below(8)) {
        case 0:
            switch (s.below(4)) {
                case 0: b->Address = static_cast<std::int32_t>(s.u32()); break;
                case 1:
                    // Half of these lie within 3 of the largest value, the others within 599, so
                    // that sums with both small and large counts wrap.
                    b->Address = INT32_MAX - static_cast<std::int32_t>(
                                                 s.below(2) ? s.below(4) : s.u16() % 600);
                    break;
                case 2: b->Address = INT32_MIN + static_cast<std::int32_t>(s.below(32)); break;
                default: b->Address = -1 - static_cast<std::int32_t>(s.u16() % 600); break;
            }
            break;
        case 1: b->Address = 240 + s.below(40); break;
        case 2: case 3: b->Address = s.u8(); break;
        default: b->Address = s.below(16); break;
    }
    if (b->DataType == TypeCN && s.below(2) == 0) b->Address = 0;  // the one counter
    // Counts and widths reach past what a read's reply carries: more than
    // one word of a DI, DO or CN reply, more than 250 analog elements, more
    // than the data buffer's 256 bytes; writes carry 0 to 3 elements.
    static const std::int16_t counts[] = {1, 1, 1, 2, 4, 16, 0, 128, 250, 251, 255, 256, -1, 3};
    std::uint8_t c = s.u8();
    if (b->Command == CmdWrite && c < 200) {
        // Below 120 a write has one element; from 120 to 199 the remainder decides, so 121 gives 1
        // and 123 gives 3. Higher bytes use the same table as the other commands.
        b->Count = static_cast<std::int16_t>(c < 120 ? 1 : c % 4);
    } else {
        b->Count = c < 240 ? counts[c % 14] : static_cast<std::int16_t>(s.u16());
    }
    // Element widths from -32 to 32, the hosts' 1 and 16 more often, and
    // now and then any number.
    std::uint8_t e = s.u8();
    if (e < 128) {
        // One in eight of these bytes gives a width of 1, the others 16.
        b->ElementBits = e % 8 == 0 ? 1 : 16;
    } else if (e < 240) {
        // The remainder is 0 to 64, so the width is -32 to 32: a byte of 130 gives -32 and 194
        // gives 32.
        b->ElementBits = static_cast<std::int16_t>(static_cast<int>(e % 65) - 32);
    } else {
        b->ElementBits = static_cast<std::int16_t>(s.u16());
    }
    // A host's digital read: 16 one-bit elements.
    if (b->Command == CmdRead && (b->DataType == TypeDI || b->DataType == TypeDO) && e < 64) {
        b->Count = 16;
        b->ElementBits = 1;
    }
    b->Qualifier = s.u8();
    b->Unit = UnitIndex(s);
}

void DataRequest(Source& s, std::int8_t command) {
    Req& r = NewReq(command, ChannelIndex(s), DataBufferBytes);
    DataFields(s, r.block);
    // Fills the first data word, which a write of one element sends; the rest of the buffer stays
    // zero apart from the retry counter.
    std::uint16_t value = s.u16();
    std::memcpy(r.params, &value, 2);
    Settle(r, Call(r));
}

void InitUnit(Source& s) {
    Req& r = NewReq(CmdInitUnit, ChannelIndex(s), DataBufferBytes);
    std::string address;
    switch (s.below(6)) {
        case 0: address = RandomText(s); break;
        // Texts that a number parser can trip over: out of a byte's range, negative, a leading
        // blank with letters behind, empty, a plus sign, a hex prefix, and a value that does not
        // fit 32 bits.
        case 1: address = Pick(s, {"300", "-5", " 42abc", "", "+7", "256", "0x10", "99999999999"}); break;
        default: address = std::to_string(s.below(6)); break;
    }
    char* text = H->pool.text(address);
    r.extra.push_back(text);
    // The parameter block holds the text's address as 32 bits, which is why the text comes from
    // the low arena. It is copied bytewise to its offset in the block.
    std::uint32_t raw = Ptr32<char>::toRaw(text);
    std::memcpy(static_cast<std::uint8_t*>(r.params) + InitUnitAddressTextOffset, &raw, 4);
    // A copy of the unit table from before the call, left empty when no channel is open; the check
    // after the call is then skipped.
    std::vector<std::uint8_t> table;
    if (H->units != nullptr && H->unitCount > 0) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(H->units);
        table.assign(bytes, bytes + sizeof(UnitEntry) * static_cast<std::size_t>(H->unitCount));
    }
    Outcome o = Call(r);
    // A refused InitUnit registers nothing: the unit table is as it was
    // (a claimed row would let the unit's reads be served).
    if (o == Outcome::AtOnce && r.block->DriverError != 0 && !table.empty() &&
        std::memcmp(table.data(), H->units, table.size()) != 0) {
        Violation("an InitUnit refused with driver error %u changed the unit table",
                  r.block->DriverError);
    }
    // The address text is read at once; the host may drop it.
    if (o == Outcome::Pending) {
        for (void* p : r.extra) H->pool.give(p);
        // The list is emptied so that Retire does not give the same blocks back a second time when
        // the request ends.
        r.extra.clear();
    }
    Settle(r, o);
}

void Receive(Source& s) {
    Req& r = NewReq(CmdReceive, ChannelIndex(s), 0);
    Settle(r, Call(r));
}

void Cancel(Source& s) {
    std::vector<Req*> pending = Pending();
    // Seven times in eight a request that is really queued is cancelled; the other times, or with
    // nothing pending, the module gets a record it has not seen.
    if (!pending.empty() && s.below(8) != 0) {
        Req& r = *pending[s.below(static_cast<unsigned>(pending.size()))];
        r.block->Command = CmdCancel;  // the very record, its channel unchanged
        // Call puts the request back to InCall with CmdCancel as its command, so a completion for
        // it would be a violation. The result is not needed, since the record is judged directly.
        Call(r);
        std::uint32_t error = r.block->DriverError;
        if (r.block->Busy != 0) Violation("Cancel left Busy 1");
        if (error == ErrNotQueued) {
            Violation("Cancel found a request that the host has with the module in neither queue");
        }
        if (error != 0) Violation("Cancel of a queued request ended with driver error %u", error);
        // The request's retries must be counted before its buffer goes back, or the total would
        // fall behind the module's counter 1.
        NotePendingRetries(r);
        H->oracle.Forget(r.block);
        ++H->totals.takenBack;
        Done(r);
        return;
    }
    // A record the module does not have: nothing to take back.
    Req& r = NewReq(CmdCancel, ChannelIndex(s), 0);
    Outcome o = Call(r);
    std::uint32_t error = r.block->DriverError;
    // Both answers are right for a record in neither queue: the channel index drawn may name the
    // open channel or one that is not open.
    if (error != ErrNotQueued && error != ErrChannelNotOpen) {
        Violation("Cancel of an unknown request ended with driver error %u", error);
    }
    Settle(r, o);
}

void Abort(std::int16_t channel) {
    Req& r = NewReq(CmdAbort, channel, 0);
    Outcome o = Call(r);
    // The error is copied out first because Settle poisons the record.
    std::uint32_t error = r.block->DriverError;
    Settle(r, o);
    // With no open channel, or when the command was refused, for instance for another channel
    // index, no request was taken back and the pending ones stay as they are.
    if (H->area == nullptr || error != 0) return;
    for (Req* p : Pending()) {
        if (p->block->Busy != 0) Violation("Abort left a queued request with Busy 1");
        TakenBack(*p, "Abort");
    }
}

void ForgetChannel() {
    // The host keeps the memory of the last closed channel, as a host that
    // owns one memory block per channel does; the one kept before goes.
    if (H->closedArea != nullptr) {
        H->pool.give(H->closedArea);
        // The comparison keeps the table of the channel now closing from being poisoned, as it is
        // about to become the kept one.
        if (H->closedUnits != H->units) H->pool.give(H->closedUnits);
    }
    H->closedArea = H->area;
    H->closedUnits = H->units;
    H->closedUnitCount = H->unitCount;
    H->area = nullptr;
    H->units = nullptr;
    H->unitCount = 0;
    H->monitorSet = false;
}

void Close(std::int16_t channel) {
    Req& r = NewReq(CmdCloseChannel, channel, 0);
    Settle(r, Call(r));
    // Whether the close took effect is read from the module itself: a wrong channel index leaves
    // the channel open, and then nothing changes in the books.
    if (H->area == nullptr || OpenChannelAt(0) != nullptr) return;
    for (Req* p : Pending()) {
        if (p->block->Busy != 0) Violation("CloseChannel left a queued request with Busy 1");
        TakenBack(*p, "CloseChannel");
    }
    for (std::int16_t id : {H->timeoutTimer, H->cycleTimer}) {
        if (id < 0) continue;
        Timer& t = H->timers[static_cast<std::size_t>(id)];
        // With the service attached, the module must have deleted both timers through it during
        // the call. Without it the timers cannot have been deleted yet.
        if (H->attached && !H->detachedWhileOpen) {
            if (!t.deleted) Violation("CloseChannel left timer %d", id);
        } else if (!t.deleted) {
            // Deleted through the next entry attached; it stays armed as
            // the host holds it, and may expire before.
            t.ofClosedChannel = true;
            continue;
        }
        t.deleted = true;  // the module no longer uses it
        t.armed = false;
    }
    ForgetChannel();
}

void Open(Source& s) {
    std::string name = RandomText(s);
    std::int16_t unitCount;
    // Gives 0 to 64 units, or -1 to 1, and mostly 4. A negative count goes to the module as it is,
    // while the table taken for it has no bytes.
    switch (s.below(6)) {
        case 0: unitCount = static_cast<std::int16_t>(s.below(65)); break;
        case 1: unitCount = static_cast<std::int16_t>(s.below(3)) - 1; break;
        default: unitCount = 4; break;
    }
    // Mostly new zeroed memory; sometimes the closed channel's memory as it
    // stands, or its unit table with new channel memory.
    unsigned reuse = H->closedArea != nullptr ? s.below(6) : 5;
    bool freshArea = reuse > 1;
    bool freshUnits = reuse > 2;
    auto* area = freshArea ? static_cast<ChannelArea*>(H->pool.take(sizeof(ChannelArea)))
                           : H->closedArea;
    // A kept table has the size it was taken with, so its own count goes with it; the drawn one
    // could be larger than the memory.
    if (!freshUnits) unitCount = H->closedUnitCount;
    auto* units = freshUnits
                      ? static_cast<UnitEntry*>(H->pool.take(
                            sizeof(UnitEntry) * static_cast<std::size_t>(std::max<int>(0, unitCount))))
                      : H->closedUnits;
    // The kept pointers are cleared while the module has the memory, so that one block does not
    // have two owners. A refused open puts them back at the end.
    if (!freshArea) H->closedArea = nullptr;
    if (!freshUnits) H->closedUnits = nullptr;
    // The block grows with the name: for "abc" it is sizeof(OpenChannelParams) + 3 bytes.
    Req& r = NewReq(CmdOpenChannel, ChannelIndex(s), sizeof(OpenChannelParams) - 1 + name.size() + 1);
    auto* params = static_cast<OpenChannelParams*>(r.params);
    params->UnitCount = unitCount;
    params->Area.set(area);
    params->Units.set(units);
    std::memcpy(params->ChannelName, name.c_str(), name.size() + 1);
    // One open in eight runs with 1, 2 or 3 here: the first, the second or both timer creations
    // fail. It is set back to 0 right after the call, so that no later one inherits it.
    H->failCreate = s.below(8) == 0 ? 1 + static_cast<int>(s.below(3)) : 0;
    bool wasOpen = H->area != nullptr;
    Settle(r, Call(r));
    H->failCreate = 0;
    std::vector<std::int16_t> created = H->createdInCall;
    // Success is judged by the area that the module now has open, not by the record's error, so a
    // half-done open cannot pass as refused.
    if (OpenChannelAt(0) == area) {
        if (wasOpen) Violation("a second OpenChannel replaced the open channel");
        H->area = area;
        H->units = units;
        H->unitCount = unitCount;
        // The module stored the ids it got from CreateTimer in the area; the host reads them there
        // to know which timer is the reply timer.
        H->timeoutTimer = area->TimeoutTimer;
        H->cycleTimer = area->CycleTimer;
        // Memory opened as it stood keeps the counters and the monitor the
        // host left in it.
        H->givenUpSeen = area->Stats.Counters[CounterGivenUp];
        H->retriesSeen = area->Stats.Counters[CounterRetries];
        H->monitorSet = area->Monitor.raw() != 0;
        H->detachedWhileOpen = !H->attached;
        return;
    }
    // New memory was zeroed by the pool, so a single nonzero byte proves a write. Reused memory
    // had content before and cannot be judged this way.
    if (wasOpen && freshArea) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(area);
        for (std::size_t i = 0; i < sizeof(ChannelArea); ++i) {
            if (bytes[i] != 0) Violation("a refused OpenChannel wrote into the area it was given");
        }
    }
    // The module no longer uses timers of a failed open; the host reclaims them.
    for (std::int16_t id : created) H->timers[static_cast<std::size_t>(id)].deleted = true;
    if (freshArea) {
        H->pool.give(area);
    } else {
        H->closedArea = area;
    }
    if (freshUnits) {
        H->pool.give(units);
    } else {
        H->closedUnits = units;
    }
}

void InitCard(Source& s) {
    // The configuration that InitBoard reads.
    bravik::ConfigStore& config = bravik::Config();
    for (const char* key : {"SimulateDigInputs", "SimulateDigOutputs", "SimulateAnaInputs",
                            "SimulateAnaOutputs", "SimulateVortan", "Debug"}) {
        std::uint8_t v = s.u8();
        // Below 160 gives 0, below 250 gives 1, and the last six bytes give -2 to 3, so that odd
        // settings are read as well.
        config.set("VORTAN", key, static_cast<std::int16_t>(v < 160 ? 0 : v < 250 ? 1 : v - 252));
    }
    for (int i = 0; i < 16; ++i) {
        std::uint8_t v = s.u8();
        config.set("VORTAN", "Gain" + std::to_string(i),
                   static_cast<std::int16_t>(v < 200 ? v % 5 : static_cast<int>(v) - 230));
    }

    std::string card = s.below(4) == 0 ? RandomText(s) : "ACL";
    int boards = static_cast<int>(s.below(4));
    int ports = static_cast<int>(s.below(4));
    Req& r = NewReq(CmdInitCard, 0, sizeof(InitCardParams));
    auto text = [&r](const std::string& t) {
        // The texts join r.extra and are poisoned when the command is settled. A module that kept
        // a pointer to a name instead of a copy is caught at its next use.
        char* p = H->pool.text(t);
        r.extra.push_back(p);
        return p;
    };
    // The lists hold exactly the number of entries announced, and that may be none, so each count
    // from 0 to 3 is tried.
    auto* boardList = static_cast<BoardDefinition*>(H->pool.take(sizeof(BoardDefinition) * boards));
    auto* portList = static_cast<PortDefinition*>(H->pool.take(sizeof(PortDefinition) * ports));
    r.extra.push_back(boardList);
    r.extra.push_back(portList);
    std::vector<std::string> boardNames;
    for (int i = 0; i < boards; ++i) {
        BoardDefinition& b = boardList[i];
        b.CardName.set(text(s.below(5) == 0 ? RandomText(s) : s.below(2) ? card : "acl"));
        std::string boardName = s.below(3) == 0 ? RandomText(s) : "Board" + std::to_string(i);
        boardNames.push_back(boardName);
        b.BoardName.set(text(boardName));
        // The right name stands twice and in two other spellings, beside one that is a letter
        // short and one that is different.
        b.DriverName.set(text(Pick(s, {"VORTAN", "VORTAN", "vortan", "VorTan", "VORTA", "OTHER"})));
        b.BoardNumber = static_cast<std::int32_t>(s.u32());
        // 0x200 and 0x3F0 are the ends of the permitted range, 0x1FF and 0x3F1 lie just outside,
        // 0x221 is odd, and 0x8000 turns negative in 16 bits.
        static const std::int16_t addresses[] = {0x300, 0x220, 0x200, 0x3F0, 0x1FF, 0x3F1,
                                                 0x221, static_cast<std::int16_t>(0x8000), -1, 0};
        std::uint8_t a = s.u8();
        b.IoAddress = a < 240 ? addresses[a % 10] : static_cast<std::int16_t>(s.u16());
        b.Claimed = s.u8();
    }
    for (int j = 0; j < ports; ++j) {
        PortDefinition& p = portList[j];
        p.CardName.set(text(s.below(5) == 0 ? RandomText(s) : card));
        p.PortName.set(text(s.below(3) == 0 ? RandomText(s) : "Port" + std::to_string(j)));
        // Three times in four the port names a board of this very list, so that ports really get
        // matched; one in four of the names is then put in lower case.
        std::string board = !boardNames.empty() && s.below(4) != 0
                                ? boardNames[s.below(static_cast<unsigned>(boardNames.size()))]
                                : RandomText(s);
        if (s.below(4) == 0) {
            for (char& c : board) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        p.BoardName.set(text(board));
    }
    auto* params = static_cast<InitCardParams*>(r.params);
    params->BoardCount = static_cast<std::int16_t>(boards);
    params->PortCount = static_cast<std::int16_t>(ports);
    params->Boards.set(boardList);
    params->Ports.set(portList);
    params->CardName.set(text(card));
    // Claimed is filled with a random byte, so a board can arrive with 1 already there. Its old
    // value is needed to tell the module's claim from that.
    std::vector<std::uint8_t> claimedBefore;
    for (int i = 0; i < boards; ++i) claimedBefore.push_back(boardList[i].Claimed);
    Outcome o = Call(r);
    if (r.block->Status != 0 && r.block->Status != 1) {
        Violation("command 18 ended with status %d", r.block->Status);
    }
    // A board the module claims is one it set up: at an address the card
    // can have (0x200 to 0x3F0, even).
    for (int i = 0; i < boards; ++i) {
        std::int16_t address = boardList[i].IoAddress;
        // The address is signed, so 0x8000 counts as below 0x200 and fails the range test as it
        // should.
        if (claimedBefore[static_cast<std::size_t>(i)] != 1 && boardList[i].Claimed == 1 &&
            (address < 0x200 || address > 0x3F0 || (address & 1) != 0)) {
            Violation("command 18 claimed a board at 0x%x, where the card cannot be set up",
                      static_cast<unsigned>(static_cast<std::uint16_t>(address)));
        }
    }
    Settle(r, o);
}

// A commissioning engineer flips one simulation switch (or a gain) and sends
// command 18 again while requests run: the board (already taken, or taken
// now) makes InitBoard read the configuration anew.
void FlipSwitch(Source& s) {
    static const char* const Keys[] = {"SimulateVortan", "SimulateDigOutputs",
                                       "SimulateAnaOutputs", "SimulateDigInputs"};
    bravik::ConfigStore& config = bravik::Config();
    unsigned k = s.below(6);
    if (k < 4) {
        // Turns 0 into 1 and any other value into 0, so a setting of -2 left by InitCard becomes
        // 0.
        config.set("VORTAN", Keys[k], static_cast<std::int16_t>(config.value("VORTAN", Keys[k], 0) == 0));
    } else {
        config.set("VORTAN", "Gain" + std::to_string(s.below(16)),
                   static_cast<std::int16_t>(s.below(6)));
    }
    Req& r = NewReq(CmdInitCard, 0, sizeof(InitCardParams));
    auto text = [&r](const char* t) {
        char* p = H->pool.text(t);
        r.extra.push_back(p);
        return p;
    };
    auto* board = static_cast<BoardDefinition*>(H->pool.take(sizeof(BoardDefinition)));
    r.extra.push_back(board);
    // The board already set up, named again at its address, so that the
    // command reads the configuration anew and succeeds.
    board->CardName.set(text("ACL"));
    board->BoardName.set(text(BoardTableCount > 0 ? BoardTable[0] : "Board0"));
    board->DriverName.set(text("VORTAN"));
    board->IoAddress = static_cast<std::int16_t>(BoardTableCount > 0 ? Card.IoAddress : 0x300);
    auto* params = static_cast<InitCardParams*>(r.params);
    params->BoardCount = 1;
    params->PortCount = 0;
    params->Boards.set(board);
    params->Ports.set(nullptr);
    params->CardName.set(text("ACL"));
    Outcome o = Call(r);
    if (r.block->Status != 0 && r.block->Status != 1) {
        Violation("command 18 ended with status %d", r.block->Status);
    }
    Settle(r, o);
}

void SetMonitor(Source& s) {
    Req& r = NewReq(CmdSetMonitor, ChannelIndex(s), 0);
    std::uint8_t m = s.u8();
    // Mostly 0 to 3, otherwise 200 to 255.
    r.block->Unit = static_cast<std::int16_t>(m < 200 ? m % 4 : m);
    bool on = s.below(5) != 0;
    // Stored raw because the field is typed for a completion routine while the monitor has another
    // signature; 0 switches the monitor off.
    if (on) r.block->Completion.setRaw(Ptr32<MonitorFn>::toRaw(&Monitor));
    else r.block->Completion.setRaw(0);
    Outcome o = Call(r);
    // The books follow when the command succeeded on channel 0. Monitor uses this flag to reject
    // calls after the monitor was switched off.
    if (r.block->DriverError == 0 && r.block->Channel == 0 && H->area != nullptr) {
        H->monitorSet = on;
    }
    Settle(r, o);
}

// GetStatistics with the copy checked against what the host saw.
void CheckedStatistics(bool reset, std::int16_t channel = 0) {
    // The module counts a retry when it happens, while the host notes it when it looks. Pending
    // requests are therefore read first, or the comparison of counter 1 would be behind.
    for (Req* p : Pending()) NotePendingRetries(*p);
    auto* buffer = static_cast<vortan::Statistics*>(H->pool.take(sizeof(vortan::Statistics)));
    Req& r = NewReq(CmdGetStatistics, channel, 0);
    // The buffer is set by hand and not as r.params, so that Settle leaves it readable for the
    // checks.
    r.block->Params.set(buffer);
    r.block->Unit = reset ? 1 : 0;
    Outcome o = Call(r);
    std::uint32_t error = r.block->DriverError;
    Settle(r, o);
    if (H->area == nullptr || channel != 0 || error != 0) {
        H->pool.give(buffer);
        return;
    }
    vortan::Statistics st;
    std::memcpy(&st, buffer, sizeof st);
    H->pool.give(buffer);
    ++H->totals.statisticsChecks;
    // The copy holds the counts from before a reset, so it is compared with the host's tallies
    // first and these are cleared at the end.
    if (st.Counters[CounterGivenUp] != H->givenUpSeen) {
        Violation("counter 0 says %d requests were given up, the host saw %ld",
                  st.Counters[CounterGivenUp], H->givenUpSeen);
    }
    if (st.Counters[CounterRetries] != H->retriesSeen) {
        Violation("counter 1 says %d retries, the host saw %ld", st.Counters[CounterRetries],
                  H->retriesSeen);
    }
    if (st.Counters[CounterRejected] != 0) {
        Violation("counter 2 says %d rejected replies", st.Counters[CounterRejected]);
    }
    if (std::strcmp(st.Labels[0].get(), "Total Cmds") != 0 ||
        std::strcmp(st.Labels[1].get(), "Total Req") != 0) {
        Violation("the counter labels changed");
    }
    if (reset) {
        H->givenUpSeen = 0;
        H->retriesSeen = 0;
    }
}

void Attach(Source& s) {
    Req& r = NewReq(CmdAttach, 0, sizeof(AttachParams));
    bool on = s.below(6) != 0;
    auto* params = static_cast<AttachParams*>(r.params);
    // When detaching, the field stays zero from the pool, which tells the module that there is no
    // service.
    if (on) params->HostService.set(&Service);
    Settle(r, Call(r));
    H->attached = on;
    if (on) {
        for (std::size_t id = 0; id < H->timers.size(); ++id) {
            Timer& t = H->timers[id];
            if (!t.ofClosedChannel) continue;
            // The module had to call DeleteTimer for these during the Attach just made. Once that
            // is confirmed the flag goes, and the slot is like any other deleted one.
            if (!t.deleted) {
                Violation("timer %zu of a channel closed while detached outlived the next Attach",
                          id);
            }
            t.ofClosedChannel = false;
        }
    }
    // Detached, the channel waits; attached again, it moves on: queued
    // requests are sent and timed again, so the channel must not stall.
    if (H->area != nullptr) H->detachedWhileOpen = !on;
}

// Any command code, with the buffer its code documents.
void AnyCommand(Source& s) {
    // Covers all 256 codes. Those with an action of their own are sent there, because they need
    // their parameter blocks and their effects on the books.
    auto code = static_cast<std::int8_t>(s.u8());
    switch (code) {
        case CmdAttach: return Attach(s);
        case CmdOpenChannel: return Open(s);
        case CmdInitUnit: return InitUnit(s);
        case CmdRead: case CmdWrite: case CmdProbeUnit: case CmdReadAlt: case CmdWriteAlt:
            return DataRequest(s, code);
        case CmdCancel: return Cancel(s);
        case CmdReceive: return Receive(s);
        case CmdAbort: return Abort(ChannelIndex(s));
        case CmdCloseChannel: return Close(ChannelIndex(s));
        case CmdGetStatistics: return CheckedStatistics(s.below(2) == 0, ChannelIndex(s));
        case CmdSetMonitor: return SetMonitor(s);
        case CmdInitCard: return InitCard(s);
        default: break;
    }
    std::size_t bytes = 0;
    switch (code) {
        case CmdGetTypeInfo: bytes = sizeof(TypeInfo); break;
        case CmdFormatAddress: bytes = 13; break;
        case CmdGetDriverInfo: bytes = 4; break;
        default: break;
    }
    Req& r = NewReq(code, ChannelIndex(s), bytes);
    DataFields(s, r.block);
    Outcome o = Call(r);
    // GetTypeInfo promises the largest block the module serves: a read of
    // that many elements is served, one more is not.
    if (code == CmdGetTypeInfo && r.block->DriverError == 0) {
        TypeInfo info;
        std::memcpy(&info, r.params, sizeof info);
        // Works on a copy of the record, so the questions to the oracle change nothing in the
        // request. Word[1] is the promised count: that many elements must be served and one more
        // must not. A promise of 0 is held to the second half alone.
        RequestBlock read = *r.block;
        read.Command = CmdRead;
        read.Address = 0;
        read.Count = info.Word[1];
        bool served = outcome::Unserved(read).empty();
        read.Count = static_cast<std::int16_t>(info.Word[1] + 1);
        bool moreServed = outcome::Unserved(read).empty();
        if ((info.Word[1] > 0 && !served) || moreServed) {
            Violation("GetTypeInfo for type %d, %d bits promised blocks of %d elements; the module "
                      "serves %s",
                      static_cast<int>(read.DataType), static_cast<int>(read.ElementBits),
                      static_cast<int>(info.Word[1]), served ? "more" : "not that many");
        }
    }
    Settle(r, o);
}

void Tweak(Source& s) {
    switch (s.below(5)) {
        case 4: FlipSwitch(s); break;
        case 0: H->ports.refuseNext = s.below(2) == 0; break;
        // The handles stay at 0 or above, since -1 is what a refused load returns.
        case 1: H->ports.nextHandle = static_cast<std::int16_t>(s.below(3) == 0 ? s.u16() & 0x7FFF : 1 + s.below(7)); break;
        default: H->ports.inputs[s.below(16)] = s.u8(); break;
    }
}

void FireTimer(Source& s, bool timeout) {
    std::int16_t id = timeout ? H->timeoutTimer : H->cycleTimer;
    // One time in eight any id is tried, including timers of channels long closed. The draw may
    // give one past the last id, which the next line turns away.
    if (s.below(8) == 0) id = static_cast<std::int16_t>(s.below(static_cast<unsigned>(H->timers.size() + 1)));
    if (id < 0 || static_cast<std::size_t>(id) >= H->timers.size()) return;
    // Sometimes a run of expiries with no Receive between them, as with a
    // line that went quiet: several requests, of several units, given up
    // one after the other.
    unsigned times = timeout && s.below(4) == 0 ? 1 + s.below(24) : 1;
    for (unsigned i = 0; i < times; ++i) {
        Fire(id);
        // The queues must be right between two expiries too; Step checks them after the last one.
        if (i + 1 < times) CheckQueues();
    }
}

}  // namespace

void Begin() {
    // The host outlives a run, so a field added to Host carries its old value into the next run
    // unless it is set back here.
    static Host host;
    H = &host;
    ResetModuleState();
    bravik::Arena::instance().reset();
    bravik::Config().clear();
    bravik::ResetReportErrors();
    bravik::SetReportErrorEcho(false);
    // Must go with the arena's reset above, as the pool's lists point into it.
    H->pool.clear();
    H->active.clear();
    H->timers.clear();
    H->ports = CheckingPorts{};
    H->attached = false;
    H->area = nullptr;
    H->units = nullptr;
    H->unitCount = 0;
    H->timeoutTimer = H->cycleTimer = -1;
    H->monitorSet = false;
    H->detachedWhileOpen = false;
    H->givenUpSeen = H->retriesSeen = 0;
    H->closedArea = nullptr;
    H->closedUnits = nullptr;
    H->closedUnitCount = 0;
    H->oracle.Reset();
    H->totals = Totals{};
    bravik::SetPortBackend(&H->ports);
    // Counts each message the module reports and holds it to 199 characters.
    bravik::SetMessageHandler([](const std::string& text) {
        if (text.size() > 199) Violation("a message of %zu characters", text.size());
        ++H->totals.messages;
    });
}

bool Step(Source& s) {
    if (s.exhausted()) return false;
    ++H->totals.actions;
    std::uint8_t a = s.u8();
    // The first action of a fixed input sets the scene: attach, configure,
    // open, register a unit, as a host starts up.
    if (H->totals.actions == 1) {
        // Bit 4: the channel is opened before the card is configured, so
        // that its handle covers no board until it is opened again.
        if (s.random()) a = (a & 0x10) | 0x0F;
        if (a & 1) {
            Req& r = NewReq(CmdAttach, 0, sizeof(AttachParams));
            static_cast<AttachParams*>(r.params)->HostService.set(&Service);
            Settle(r, Call(r));
            H->attached = true;
        }
        // Bit 2 asks for an open and bit 4 for its place: 0x1F opens here, before InitCard, and
        // 0x0F opens after it.
        if ((a & 0x14) == 0x14) Open(s);
        if (a & 2) InitCard(s);
        if ((a & 0x14) == 0x04) Open(s);
        if (a & 8) InitUnit(s);
        CheckQueues();
        return true;
    }
    // A host keeps its channel open most of the time.
    if (H->area == nullptr && s.below(4) == 0) a = 16;
    // 256 is 10 times 24 plus 16, so actions 0 to 15 come up for 11 byte values and 16 to 23 for
    // 10. Reordering the cases changes what a saved input does.
    switch (a % 24) {
        case 0: case 1: case 2: DataRequest(s, CmdRead); break;
        case 3: case 4: DataRequest(s, CmdWrite); break;
        case 5: DataRequest(s, s.below(2) ? CmdReadAlt : CmdWriteAlt); break;
        case 6: DataRequest(s, CmdProbeUnit); break;
        case 7: case 8: case 9: Receive(s); break;
        case 10: case 11: FireTimer(s, true); break;
        case 12: FireTimer(s, false); break;
        case 13: Cancel(s); break;
        case 14: Abort(ChannelIndex(s)); break;
        case 15:
            if (s.below(3) == 0) Close(ChannelIndex(s));
            else Receive(s);
            break;
        case 16: Open(s); break;
        case 17: InitCard(s); break;
        case 18: SetMonitor(s); break;
        case 19: CheckedStatistics(s.below(2) == 0); break;
        case 20: InitUnit(s); break;
        case 21: AnyCommand(s); break;
        case 22: Tweak(s); break;
        case 23:
            if (s.below(4) == 0) Attach(s);
            else CheckedStatistics(s.below(3) == 0, ChannelIndex(s));
            break;
    }
    CheckQueues();
    return true;
}

void Finish() {
    if (H->area != nullptr) {
        // Without the service the module has no timers to end a wait with, so the drain below
        // would not finish.
        if (!H->attached) {
            Req& r = NewReq(CmdAttach, 0, sizeof(AttachParams));
            static_cast<AttachParams*>(r.params)->HostService.set(&Service);
            Settle(r, Call(r));
            H->attached = true;
            H->detachedWhileOpen = false;
        }
        // Attached, every request the module kept ends by itself: its reply
        // is received, or its reply timer gives it up after the retries,
        // whatever the host's attach state was while it waited.
        if (!H->detachedWhileOpen) {
            // Each round offers a Receive and then one expiry of both timers. A request that gets
            // no good reply needs several rounds, since it has two retries before it is given up.
            // The limit of 400 turns a request that does not end into a violation instead of an
            // endless loop.
            for (int round = 0; round < 400 && !Pending().empty(); ++round) {
                Req& r = NewReq(CmdReceive, 0, 0);
                Settle(r, Call(r));
                for (std::int16_t id : {H->timeoutTimer, H->cycleTimer}) {
                    if (id >= 0) Fire(id);
                }
                CheckQueues();
            }
            if (!Pending().empty()) {
                Violation("%zu requests stay busy with the module although the host is attached "
                          "and sends Receive and every timer's expiry",
                          Pending().size());
            }
        }
        Abort(0);
    }
    // A callback may arm its timer again, so the timers are swept until a pass finds none armed.
    // The limit ends the loop even for a timer that keeps arming itself.
    for (int round = 0; round < 100; ++round) {
        bool any = false;
        for (std::size_t id = 0; id < H->timers.size(); ++id) {
            if (H->timers[id].armed && !H->timers[id].deleted) {
                any = true;
                Fire(static_cast<std::int16_t>(id));
            }
        }
        if (!any) break;
    }
    CheckQueues();
    std::vector<Req*> left = Pending();
    if (!left.empty()) {
        Violation("%zu requests are still busy with the module after Abort and every timer",
                  left.size());
    }
    for (auto& [block, r] : H->active) {
        if (r->state == State::InCall) continue;
        Violation("a request is still with the module");
    }
    // Each request counted as kept must have ended in one way, by a completion or by being taken
    // back; a difference means one was counted twice or not at all.
    if (H->totals.submitted != H->totals.completed + H->totals.takenBack) {
        Violation("%ld requests were kept by the module, %ld completed and %ld taken back",
                  H->totals.submitted, H->totals.completed, H->totals.takenBack);
    }
    // A last comparison of the module's counters with the host's tallies, made when a channel is
    // still open.
    CheckedStatistics(false);
    if (std::getenv("STREAM_HOST_VERBOSE") != nullptr) {
        const Totals& t = H->totals;
        std::fprintf(stderr,
                     "stream host: %ld actions; %ld requests kept, %ld completed, %ld taken back, "
                     "%ld given up; %ld completed at once; %ld monitor calls; %ld messages; "
                     "%ld frames judged, %ld of them with a failed card access\n",
                     t.actions, t.submitted, t.completed, t.takenBack, t.givenUp, t.atOnce,
                     t.monitorCalls, t.messages, H->oracle.framesJudged(),
                     H->oracle.framesFailed());
    }
}

const Totals& Counts() { return H->totals; }

std::size_t ResidentBytes() {
    // The second number in statm is the resident size in pages, taken here as 4096 bytes each:
    // 2500 pages give 10240000 bytes. The result is 0 when the file cannot be opened or read.
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    unsigned long size = 0, resident = 0;
    int n = std::fscanf(f, "%lu %lu", &size, &resident);
    std::fclose(f);
    return n == 2 ? resident * 4096ul : 0;
}

}  // namespace streamhost
