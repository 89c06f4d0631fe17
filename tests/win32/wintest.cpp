// vortan-wintest.exe: a Win32 test host for the real vortan.dll.
//
// It plays the host I/O server: BRAVIK.DLL (the host library stand-in with
// the virtual ACL-812PG behind its port operations) is loaded with the
// program, vortan.dll is loaded with LoadLibraryA and Driver is found with
// GetProcAddress. The HostService entry keeps timers that this program fires
// itself; Completion and the monitor record what they get. Every call into
// the module (Driver and the timer callbacks) goes through CallChecked,
// which compares the stack pointer before and after the call with what the
// calling convention promises. One line per step, then "N passed, M failed".
//
// usage: vortan-wintest.exe [path of vortan.dll]
#include <windows.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bravik/bravik_dll.h"
#include "testing/test_access.h"
#include "vortan/driver.h"

using namespace vortan;

namespace {

// ---- the results ---------------------------------------------------------

int Passed = 0;
int Failed = 0;
// The watchdog thread and the exception filter read this too, to name the step that hung or
// crashed. It keeps the pointer, not a copy, so the text given to Begin must stay unchanged until
// the step ends.
const char* volatile CurrentStep = "start";
// Begin empties this, End does not, so Road can still ask after End whether the step failed.
std::vector<std::string> Problems;

// Records a problem of the current step.
void Check(bool ok, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A failed check does not stop the step; End prints all the problems together. Texts beyond 299
// characters are cut.
void Check(bool ok, const char* format, ...) {
    if (ok) return;
    char text[300];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    Problems.emplace_back(text);
}

void Begin(const char* step) {
    CurrentStep = step;
    Problems.clear();
}

// The detail is printed for a passed step only; a failed one lists its problems instead. It must
// not be null, since its first character is read.
void End(const char* detail = "") {
    if (Problems.empty()) {
        ++Passed;
        std::printf("PASS  %s%s%s\n", CurrentStep, *detail ? ": " : "", detail);
    } else {
        ++Failed;
        std::printf("FAIL  %s:", CurrentStep);
        for (const std::string& p : Problems) std::printf(" %s;", p.c_str());
        std::printf("\n");
    }
    std::fflush(stdout);
}

// ---- calls into the module -------------------------------------------------

// Bytes the callee removes from the stack for one 4-byte argument.
#if VORTAN_CALLEE_POPS
constexpr int CalleePops = 4;
#else
// Under __cdecl the argument is still on the stack after the call, so CallChecked expects 4 bytes
// there.
constexpr int CalleePops = 0;
#endif

// A call that does not return within this time is a message box (or
// anything else) waiting for the user: the watchdog ends the run. 20 s by
// default; VORTAN_WINTEST_CALL_LIMIT (seconds) sets it, larger for a run in
// an emulated machine, where a loaded host can stretch a call far beyond.
DWORD CallLimitMs = 20000;
// Written by the main thread in CallChecked and read by the watchdog thread, hence volatile. It is
// 1 only while a call into the module runs, so time spent in the test's own code does not count
// against the limit.
volatile LONG InCall = 0;
volatile DWORD CallStart = 0;
int UnbalancedCalls = 0;

// Calls fn(arg) with one 4-byte argument pushed on the stack and checks that
// the stack pointer afterwards is where the convention puts it: under
// __stdcall the callee has removed the argument (ret $4), under __cdecl it
// is still there for the caller to remove. The stack pointer is restored
// from a callee-saved register either way, so that the run goes on and
// reports.
std::int32_t CallChecked(const void* fn, std::uint32_t arg, const char* what) {
    std::int32_t result;
    std::uint32_t before;
    std::uint32_t after;
    // The start time is stored before the flag is raised; the other way round, the watchdog could
    // measure a new call from the start of an old one.
    CallStart = GetTickCount();
    InCall = 1;
    // ESI keeps the stack pointer from before the push and EDI the one from after the call. Both
    // outputs are early-clobber because ESI is written before arg and fn are read; without the &
    // the compiler could place an input there and lose it. The last move puts the stack back
    // whatever the callee did.
    asm volatile(
        "movl %%esp, %%esi\n\t"
        "pushl %[arg]\n\t"
        "call *%[fn]\n\t"
        "movl %%esp, %%edi\n\t"
        "movl %%esi, %%esp\n\t"
        : "=a"(result), "=&S"(before), "=&D"(after)
        : [arg] "r"(arg), [fn] "r"(fn)
        : "ecx", "edx", "memory", "cc");
    InCall = 0;
    int moved = static_cast<int>(before - after);  // bytes still on the stack after the call
    // Under __cdecl 4 bytes remain and 4 - 0 are expected; under __stdcall none remain and 4 - 4
    // are expected. A callee that pops its argument in a __cdecl build gives 0 - 4, reported as
    // off by -4.
    if (moved != 4 - CalleePops) {
        ++UnbalancedCalls;
        Check(false, "the stack is off by %d bytes after %s", moved - (4 - CalleePops), what);
    }
    return result;
}

// Looks at the call in progress every 100 ms from its own thread, because the main thread is stuck
// inside the module when this is needed. Exit code 3 tells a hang from failed steps (1) and from a
// refused setting or exhausted pool (2).
DWORD WINAPI Watchdog(LPVOID) {
    for (;;) {
        Sleep(100);
        // The unsigned difference stays right when the tick count wraps: from 0xFFFFFF00 to 0x100
        // it gives 0x200, or 512 ms.
        if (InCall != 0 && GetTickCount() - CallStart > CallLimitMs) {
            std::printf("FAIL  %s: the call did not return within %lu s (a message box "
                        "waiting for a click?)\n",
                        CurrentStep, static_cast<unsigned long>(CallLimitMs / 1000));
            std::fflush(stdout);
            TerminateProcess(GetCurrentProcess(), 3);
        }
    }
}

// Where the message box can open a window (a desktop, Wine with a display),
// the host presses its OK button as soon as it is activated, and counts it.
int BoxesClosed = 0;

// Windows calls this on the main thread through the WH_CBT hook set in main, while the module
// waits inside its message box. Thus Driver can return without a user.
LRESULT CALLBACK CloseMessageBoxes(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_ACTIVATE) {
        auto* window = reinterpret_cast<HWND>(wParam);
        char name[16] = {};
        GetClassNameA(window, name, sizeof name);
        // #32770 is the window class of dialogs, message boxes included. The OK command is posted,
        // not sent, so that the box handles it in its own message loop once activation is over.
        if (std::strcmp(name, "#32770") == 0) {
            ++BoxesClosed;
            PostMessageA(window, WM_COMMAND, IDOK, 0);
        }
    }
    // The hook's result decides whether the activation may go on, so it is passed along from the
    // next hook.
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

// Reports a crash under the name of the current step. The return value ends the process, so the
// closing totals are not printed after a crash.
LONG WINAPI Crash(EXCEPTION_POINTERS* info) {
    std::printf("FAIL  %s: exception 0x%08lx at %p\n", CurrentStep,
                static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode),
                info->ExceptionRecord->ExceptionAddress);
    std::fflush(stdout);
    return EXCEPTION_EXECUTE_HANDLER;
}

// ---- host memory -------------------------------------------------------------

// Records, buffers and channel memory come zero-filled from a pool that
// lives as long as the program.
alignas(16) unsigned char Pool[1 << 20];
// Only ever grows. No block is handed out twice, so the zero fill of static storage holds for each
// one, and a record's address identifies it for the whole run.
std::size_t PoolUsed = 0;

void* Alloc(std::size_t bytes) {
    // Rounds up to the next multiple of 16: with 260 bytes used, the next block starts at 272.
    std::size_t start = (PoolUsed + 15) & ~std::size_t{15};
    // Running out ends the program with code 2, so callers need no null check.
    if (start + bytes > sizeof Pool) {
        std::printf("FAIL  %s: host memory exhausted\n", CurrentStep);
        std::exit(2);
    }
    PoolUsed = start + bytes;
    return Pool + start;
}

// No constructor runs: the record is the pool's zero bytes, and the fields a step does not set are
// 0.
template <class T>
T* Make() {
    return static_cast<T*>(Alloc(sizeof(T)));
}

// The copy is writable and outlives the step, so records can hold its address.
char* Text(const char* s) {
    auto* p = static_cast<char*>(Alloc(std::strlen(s) + 1));
    std::memcpy(p, s, std::strlen(s) + 1);
    return p;
}

template <class T>
T V(T value) {
    return value;
}

// Copied with memcpy because the offset need not be aligned.
std::uint16_t Word(const void* p, std::size_t offset) {
    std::uint16_t v;
    std::memcpy(&v, static_cast<const unsigned char*>(p) + offset, 2);
    return v;
}

// ---- the host's entry points -------------------------------------------------

struct Timer {
    std::int32_t value = 0;
    const void* callback = nullptr;
    // Set by service 1; cleared by services 2 and 3 and by Fire.
    bool armed = false;
    // A deleted timer keeps its place in Timers. Using its number again counts as a bad service
    // call.
    bool deleted = false;
    // The time from the last arming. Stopping or firing leaves it in place, so a step can compare
    // it with ReplyWait.
    std::int32_t time = 0;
};

// A timer's number is its index here, so entries must not be erased: that would renumber the ones
// after them.
std::vector<Timer> Timers;
// One entry per callback, repeats included, which is how a request completed twice is noticed.
std::vector<RequestBlock*> Completions;
struct MonitorCall {
    std::string label;
    std::vector<std::uint8_t> frame;
};
std::vector<MonitorCall> MonitorCalls;
// HostService runs in the middle of module calls, so it only counts misuse; Road checks the total
// near the end.
int BadServiceCalls = 0;

// The services behind Attach's HostService pointer. No timer here runs by itself: arming one only
// marks it, and its callback is called when a step uses Fire, so the order of events is the same
// in every run.
std::int32_t VORTAN_CALL HostService(std::int32_t code, std::int32_t a, std::int32_t b) {
    switch (code) {
        case 0: {  // CreateTimer(value, callback)
            Timer t;
            t.value = a;
            t.callback = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(
                static_cast<std::uint32_t>(b)));
            Timers.push_back(t);
            return static_cast<std::int32_t>(Timers.size() - 1);
        }
        case 1:
        case 2:
        case 3: {
            // The range is tested before the index is used. An unknown or deleted timer gives -1
            // and is counted.
            if (a < 0 || static_cast<std::size_t>(a) >= Timers.size() ||
                Timers[static_cast<std::size_t>(a)].deleted) {
                ++BadServiceCalls;
                return -1;
            }
            Timer& t = Timers[static_cast<std::size_t>(a)];
            // Code 1 arms; codes 2 and 3 both disarm, and 3 also deletes.
            t.armed = code == 1;
            t.deleted = code == 3;
            if (code == 1) t.time = b;
            return 0;
        }
        case 4: return static_cast<std::int32_t>(GetTickCount());
        // Milliseconds since the tick count b, with an unsigned difference so that a wrap does no
        // harm.
        case 5: return static_cast<std::int32_t>(GetTickCount() - static_cast<DWORD>(b));
        default: ++BadServiceCalls; return 0;
    }
}

void VORTAN_CALL Completion(RequestBlock* request) { Completions.push_back(request); }

void VORTAN_CALL Monitor(const char* label, const std::uint8_t* frame, std::uint16_t length) {
    // Label and bytes are copied, so later checks do not depend on the module's buffers. A null
    // label becomes an empty string.
    MonitorCalls.push_back(MonitorCall{label ? label : "", std::vector<std::uint8_t>(frame, frame + length)});
}

// ---- the host around Driver ----------------------------------------------------

const void* DriverEntry = nullptr;
// Null until the OpenChannel step. Pump reads the timer numbers through it and must not be used
// earlier.
ChannelArea* Area = nullptr;
UnitEntry* Units = nullptr;
// NewRequest stamps this and UnitRowOfCard into each request. Both start at 0 and take the
// module's answers in the OpenChannel and InitUnit steps, so requests made before then carry 0.
std::int16_t ChannelIndex = 0;
std::int16_t UnitRowOfCard = 0;
// Points to a block the module supplied, not to a copy, so it must not be read after FreeLibrary.
const DriverInfoBlock* Info = nullptr;

std::int32_t Call(RequestBlock* r) {
    return CallChecked(DriverEntry, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(r)),
                       "Driver");
}

// Completion is set even for commands that should not be completed; otherwise an unwanted
// completion would go unseen.
RequestBlock* NewRequest(std::int8_t command) {
    auto* r = Make<RequestBlock>();
    r->Command = command;
    r->Channel = ChannelIndex;
    r->Unit = UnitRowOfCard;
    r->Completion.set(&Completion);
    return r;
}

RequestBlock* DataRequest(std::int8_t command, std::int32_t type, std::int32_t address,
                          std::uint16_t value = 0) {
    RequestBlock* r = NewRequest(command);
    // The buffer serves both directions: a write sends the value in its first two bytes, and a
    // read's answer comes back there for DataWord. Reads start from 0, so a nonzero answer cannot
    // be left over.
    auto* data = static_cast<std::uint8_t*>(Alloc(260));
    std::memcpy(data, &value, 2);
    r->Params.set(data);
    r->DataType = type;
    r->Address = address;
    r->Count = 1;
    r->ElementBits = 16;
    return r;
}

std::uint16_t DataWord(RequestBlock* r) { return Word(r->Params.get(), 0); }

// A negative or unknown number counts as not armed, so callers can test a timer field without
// checking it first.
bool Armed(std::int16_t timer) {
    return timer >= 0 && static_cast<std::size_t>(timer) < Timers.size() &&
           Timers[static_cast<std::size_t>(timer)].armed;
}

// An expiry: the host disarms the timer and calls its callback with the
// value given at creation.
void Fire(std::int16_t timer) {
    Timer& t = Timers.at(static_cast<std::size_t>(timer));
    // Disarmed before the callback, because the callback may arm the same timer again; clearing
    // the flag afterwards would lose that.
    t.armed = false;
    CallChecked(t.callback, static_cast<std::uint32_t>(t.value), "a timer callback");
}

void Receive() {
    RequestBlock* r = NewRequest(CmdReceive);
    Call(r);
}

// What the host does after a submission: the cycle timer when it is armed,
// then Receive, until the request is done (at most a few rounds).
void Pump(RequestBlock* r) {
    // The limit of four rounds turns a request that never ends into a failed ExpectDone instead of
    // an endless loop. The reply timer is not fired here, so Pump itself causes no timeouts or
    // retries.
    for (int round = 0; round < 4 && V(r->Busy) != 0; ++round) {
        if (Armed(Area->CycleTimer)) Fire(Area->CycleTimer);
        Receive();
    }
}

int CompletionsOf(RequestBlock* r) {
    int n = 0;
    for (RequestBlock* c : Completions) n += c == r ? 1 : 0;
    return n;
}

// A request that must end once, with driver error 0.
void ExpectDone(RequestBlock* r, std::uint32_t error = 0) {
    Check(CompletionsOf(r) == 1, "completed %d times, not once", CompletionsOf(r));
    Check(V(r->Busy) == 0, "Busy is %d", V(r->Busy));
    Check(V(r->DriverError) == error, "driver error %lu, expected %lu",
          static_cast<unsigned long>(V(r->DriverError)), static_cast<unsigned long>(error));
    // A failed request carries its reason in DriverError, with Status at StatusUntranslated; a
    // good one has both at 0.
    if (error != 0) {
        Check(V(r->Status) == StatusUntranslated, "Status %d, expected %d", V(r->Status),
              StatusUntranslated);
    } else {
        Check(V(r->Status) == 0, "Status %d", V(r->Status));
    }
}

// Searches the whole log, so the caller must clear it first or a write from an earlier step could
// match.
bool PortWritten(int offset, int value) {
    for (int i = 0, n = BravikPortLogSize(); i < n; ++i) {
        int o = 0, v = 0;
        if (BravikPortLogEntry(i, &o, &v) == 'O' && o == offset && v == value) return true;
    }
    return false;
}

int PortWrites() {
    int writes = 0;
    for (int i = 0, n = BravikPortLogSize(); i < n; ++i) {
        writes += BravikPortLogEntry(i, nullptr, nullptr) == 'O' ? 1 : 0;
    }
    return writes;
}

bool Monitored(const char* labelPart, char first, char second) {
    for (const MonitorCall& m : MonitorCalls) {
        // The length is tested before the two bytes are read, so short frames simply do not match.
        if (m.label.find(labelPart) != std::string::npos && m.frame.size() >= 2 &&
            m.frame[0] == first && m.frame[1] == second) {
            return true;
        }
    }
    return false;
}

// ---- the road of a request -------------------------------------------------------

constexpr std::int16_t IoAddress = 0x220;
// Must agree with the InputPattern text in Configure, as IoAddress must with Base.
constexpr std::uint16_t InputPattern = 0xA5C3;

void Configure() {
    BravikSetConfig("VORTAN", "Debug", "1");  // every step that can show a message shows one
    BravikSetConfig("VirtualCard", "Base", "0x220");
    BravikSetConfig("VirtualCard", "InputPattern", "0xA5C3");
    // With its clock at 0 the counter stands still, so the value written in the CN step can be
    // read back exactly.
    BravikSetConfig("VirtualCard", "CounterClock", "0");
    BravikSetConfig("VirtualCard", "AI2", "constant 2.5");
}

// The steps build on each other: channel, unit row and card state pass from one to the next. Road
// returns early only where the next steps would lack the module, its info block or an open
// channel; after other failures it goes on.
void Road(const char* dllPath) {
    char detail[160];
    Begin("LoadLibraryA and GetProcAddress");
    Configure();
    Check(BravikUseVirtualCard() == 0, "the virtual card's configuration was refused");
    HMODULE dll = LoadLibraryA(dllPath);
    Check(dll != nullptr, "LoadLibraryA(%s) failed with error %lu", dllPath,
          static_cast<unsigned long>(GetLastError()));
    if (dll == nullptr) {
        End();
        return;
    }
    DriverEntry = reinterpret_cast<const void*>(GetProcAddress(dll, "Driver"));
    Check(DriverEntry != nullptr, "no export Driver");
    Check(GetProcAddress(dll, "_Driver@4") == nullptr, "a decorated Driver is exported too");
    Check(GetModuleHandleA(VORTAN_BRAVIK_DLL) != nullptr, "%s is not loaded", VORTAN_BRAVIK_DLL);
    End(dllPath);
    if (DriverEntry == nullptr) return;

    Begin("Ping");
    {
        RequestBlock* r = NewRequest(CmdPing);
        Check(Call(r) == 1, "Driver did not return 1");
    }
    End("Driver returns 1");

    Begin("Attach");
    {
        auto* params = Make<AttachParams>();
        params->HostService.set(&HostService);
        RequestBlock* r = NewRequest(CmdAttach);
        r->Params.set(params);
        Check(Call(r) == 0, "Driver did not return 0");
        ExpectDone(r);
    }
    End();

    Begin("GetDriverInfo");
    {
        RequestBlock* r = NewRequest(CmdGetDriverInfo);
        auto* out = static_cast<std::uint8_t*>(Alloc(16));
        r->Params.set(out);
        Call(r);
        ExpectDone(r);
        std::uint32_t address;
        // The module answers with the 4-byte address of its info block, not with the block itself.
        std::memcpy(&address, out, 4);
        Info = reinterpret_cast<const DriverInfoBlock*>(static_cast<std::uintptr_t>(address));
        Check(Info != nullptr, "no address");
        if (Info != nullptr) {
            Check(std::strcmp(Info->Banner, "Vortan, Version 1.0") == 0, "banner '%.64s'",
                  Info->Banner);
            Check(std::strcmp(Info->ShortName, "VORTAN") == 0, "short name '%.32s'",
                  Info->ShortName);
            // The host allocates the area by its own idea of ChannelArea, so the module must
            // report the same size or the two would disagree about the memory.
            Check(V(Info->ChannelAreaSize) == static_cast<std::int16_t>(sizeof(ChannelArea)), "channel area size %d",
                  V(Info->ChannelAreaSize));
        }
        End(Info != nullptr ? Info->Banner : "");
    }
    if (Info == nullptr) return;

    Begin("initCard (command 18) with Debug 1: its messages do not block");
    {
        // The card name ties board, port and parameters together, and the port names its board;
        // the texts must match for the board to be claimed.
        auto* board = Make<BoardDefinition>();
        board->CardName.set(Text("ACL"));
        board->BoardName.set(Text("Board1"));
        board->DriverName.set(Text("VORTAN"));
        board->BoardNumber = 1;
        board->IoAddress = IoAddress;
        auto* port = Make<PortDefinition>();
        port->CardName.set(Text("ACL"));
        port->PortName.set(Text("Port1"));
        port->BoardName.set(Text("Board1"));
        auto* params = Make<InitCardParams>();
        params->BoardCount = 1;
        params->PortCount = 1;
        params->Boards.set(board);
        params->Ports.set(port);
        params->CardName.set(Text("ACL"));
        RequestBlock* r = NewRequest(CmdInitCard);
        r->Params.set(params);
        Call(r);
        Check(V(r->Status) == 0, "Status %d", V(r->Status));
        Check(CompletionsOf(r) == 0, "command 18 was completed");
        Check(V(board->Claimed) == 1, "the board was not claimed");
    }
    // The number of windows is shown but not checked, since it is 0 where no message box can open.
    std::snprintf(detail, sizeof detail, "returned (%d message windows opened and closed)",
                  BoxesClosed);
    End(detail);

    Begin("OpenChannel");
    {
        Area = Make<ChannelArea>();
        constexpr std::int16_t rows = 4;
        Units = static_cast<UnitEntry*>(Alloc(sizeof(UnitEntry) * rows));
        auto* params = static_cast<OpenChannelParams*>(Alloc(sizeof(OpenChannelParams) + 16));
        params->UnitCount = rows;
        params->Area.set(Area);
        params->Units.set(Units);
        std::strcpy(params->ChannelName, "CH1");
        RequestBlock* r = NewRequest(CmdOpenChannel);
        r->Params.set(params);
        Call(r);
        ExpectDone(r);
        // Later requests must carry the channel number the module gave back.
        ChannelIndex = V(r->Channel);
        Check(Timers.size() == 2, "%u timers created, expected 2",
              static_cast<unsigned>(Timers.size()));
        Check(V(Area->TimeoutTimer) >= 0 && V(Area->CycleTimer) >= 0 &&
                  V(Area->TimeoutTimer) != V(Area->CycleTimer),
              "timers %d and %d", V(Area->TimeoutTimer), V(Area->CycleTimer));
        Check(BravikCardLoaded() == 1, "LoadHardware did not take the card");
    }
    End();
    // End has left the problems of this step in place. Without a good channel and its timers the
    // steps below would have nothing to work on.
    if (!Problems.empty()) return;

    Begin("SetMonitor");
    {
        RequestBlock* r = NewRequest(CmdSetMonitor);
        r->Unit = 0;  // every frame
        // The monitor travels in the Completion field.
        r->Completion.setRaw(Ptr32<MonitorFn>::toRaw(&Monitor));
        Call(r);
        // The Completion field is taken by the monitor, so Busy has to show that the request is
        // over.
        Check(V(r->Busy) == 0, "Busy is %d", V(r->Busy));
        Check(CompletionsOf(r) == 0, "SetMonitor was completed");
    }
    End();

    Begin("InitUnit + Receive");
    {
        RequestBlock* r = NewRequest(CmdInitUnit);
        auto* buffer = static_cast<std::uint8_t*>(Alloc(260));
        std::uint32_t text = Ptr32<char>::toRaw(Text("1"));
        // The buffer holds the address of the text, not the text itself.
        std::memcpy(buffer + InitUnitAddressTextOffset, &text, 4);
        r->Params.set(buffer);
        Call(r);
        // Driver returns with the request still pending; the work is done by the timer and Receive
        // calls in Pump.
        Check(V(r->Busy) == 1, "InitUnit was not queued");
        Pump(r);
        ExpectDone(r);
        UnitRowOfCard = V(r->Unit);
        Check(V(Units[UnitRowOfCard].InUse) == 1 && V(Units[UnitRowOfCard].UnitAddress) == 1,
              "unit row %d not claimed for address 1", UnitRowOfCard);
        Check(!MonitorCalls.empty(), "the monitor was not called");
    }
    End();

    // A read and a write of every data type, the values checked against the
    // virtual card.

    Begin("write DO 3 on");
    {
        BravikClearPortLog();
        RequestBlock* r = DataRequest(CmdWrite, TypeDO, 3, 1);
        Call(r);
        Pump(r);
        ExpectDone(r);
        // Address 3 is bit 3: 1 << 3 is 0x0008, all of it in the low register.
        Check(BravikCardDigitalOutputs() == 0x0008, "card outputs 0x%04x, expected 0x0008",
              BravikCardDigitalOutputs());
        Check(PortWritten(RegDoLow, 0x08), "no write of 0x08 to the low output register");
        std::snprintf(detail, sizeof detail, "card outputs 0x%04x", BravikCardDigitalOutputs());
    }
    End(detail);

    Begin("read DO");
    {
        RequestBlock* r = DataRequest(CmdRead, TypeDO, 0);
        Call(r);
        Pump(r);
        ExpectDone(r);
        // Expects the state the previous step left, read from the card as well as through the
        // module.
        Check(DataWord(r) == BravikCardDigitalOutputs(), "read 0x%04x, the card has 0x%04x",
              DataWord(r), BravikCardDigitalOutputs());
        std::snprintf(detail, sizeof detail, "0x%04x", DataWord(r));
    }
    End(detail);

    Begin("write AO 0 2048");
    {
        BravikClearPortLog();
        RequestBlock* r = DataRequest(CmdWrite, TypeAO, 0, 2048);
        Call(r);
        Pump(r);
        ExpectDone(r);
        Check(BravikCardAnalogOutput(0) == 2048, "card D/A 0 holds %u", BravikCardAnalogOutput(0));
        std::snprintf(detail, sizeof detail, "card D/A 0 holds %u", BravikCardAnalogOutput(0));
    }
    End(detail);

    Begin("read AO 0");
    {
        RequestBlock* r = DataRequest(CmdRead, TypeAO, 0);
        Call(r);
        Pump(r);
        ExpectDone(r);
        Check(DataWord(r) == 2048, "read %u, expected 2048", DataWord(r));
        std::snprintf(detail, sizeof detail, "%u", DataWord(r));
    }
    End(detail);

    Begin("read AI 2");
    {
        RequestBlock* r = DataRequest(CmdRead, TypeAI, 2);
        Call(r);
        Pump(r);
        ExpectDone(r);
        // +2.5 V on the +-5 V range of gain 0: (2.5 + 5) / 10 * 4096.
        Check(BravikCardInputVolts(2) == 2.5, "the card's AI2 is not 2.5 V");
        Check(DataWord(r) == 3072, "read %u counts, expected 3072", DataWord(r));
        std::snprintf(detail, sizeof detail, "%u counts (+2.5 V)", DataWord(r));
    }
    End(detail);

    Begin("write AI 2 (refused: driver error 25, one ReportError)");
    {
        // The report count runs on through the whole program, so only the difference belongs to
        // this step.
        int reports = BravikReportErrorCount();
        BravikClearPortLog();
        RequestBlock* r = DataRequest(CmdWrite, TypeAI, 2, 100);
        Call(r);
        Pump(r);
        ExpectDone(r, ErrBadDataType);
        Check(BravikReportErrorCount() == reports + 1, "%d ReportError calls, expected 1",
              BravikReportErrorCount() - reports);
        // The refusal must come before any register is touched.
        Check(PortWrites() == 0, "%d port writes", PortWrites());
    }
    End();

    Begin("read DI");
    {
        RequestBlock* r = DataRequest(CmdRead, TypeDI, 0);
        // Drops the frames of earlier steps, so the DI frame found below comes from this read.
        MonitorCalls.clear();
        Call(r);
        Pump(r);
        ExpectDone(r);
        Check(DataWord(r) == BravikCardDigitalInputs() && DataWord(r) == InputPattern,
              "read 0x%04x, the card has 0x%04x", DataWord(r), BravikCardDigitalInputs());
        Check(Monitored("DIGITAL INPUT", 'D', 'I'), "the monitor did not see the DI frame");
        std::snprintf(detail, sizeof detail, "0x%04x", DataWord(r));
    }
    End(detail);

    Begin("write DI (refused: driver error 25, one ReportError)");
    {
        int reports = BravikReportErrorCount();
        BravikClearPortLog();
        RequestBlock* r = DataRequest(CmdWrite, TypeDI, 0, 0xFFFF);
        Call(r);
        Pump(r);
        ExpectDone(r, ErrBadDataType);
        Check(BravikReportErrorCount() == reports + 1, "%d ReportError calls, expected 1",
              BravikReportErrorCount() - reports);
        Check(PortWrites() == 0, "%d port writes", PortWrites());
    }
    End();

    Begin("write CN 1000");
    {
        RequestBlock* r = DataRequest(CmdWrite, TypeCN, 0, 1000);
        Call(r);
        Pump(r);
        ExpectDone(r);
        Check(BravikCardCounter() == 1000, "card counter %u", BravikCardCounter());
        std::snprintf(detail, sizeof detail, "card counter %u", BravikCardCounter());
    }
    End(detail);

    Begin("read CN");
    {
        RequestBlock* r = DataRequest(CmdRead, TypeCN, 0);
        Call(r);
        Pump(r);
        ExpectDone(r);
        Check(DataWord(r) == BravikCardCounter() && DataWord(r) == 1000,
              "read %u, the card has %u", DataWord(r), BravikCardCounter());
        std::snprintf(detail, sizeof detail, "%u", DataWord(r));
    }
    End(detail);

    // No Receive: every reply stays uncollected, so each expiry of the reply
    // timer counts; the request is sent RetryCount + 1 times and then given up.
    const int expiries = V(Info->RetryCount) + 1;
    std::snprintf(detail, sizeof detail, "a read given up after %d expiries (driver error 21)",
                  expiries);
    // The step's name lives in detail here, so the buffer must not be rewritten before End, which
    // gets no detail.
    Begin(detail);
    {
        int reports = BravikReportErrorCount();
        RequestBlock* r = DataRequest(CmdRead, TypeDI, 0);
        Call(r);
        for (int i = 1; i <= expiries; ++i) {
            // The cycle timer gets the request sent, which arms the reply timer; so it is fired
            // before each expiry.
            if (Armed(Area->CycleTimer)) Fire(Area->CycleTimer);
            Check(Armed(Area->TimeoutTimer), "the reply timer is not armed before expiry %d", i);
            if (!Armed(Area->TimeoutTimer)) break;
            Check(V(Timers[static_cast<std::size_t>(Area->TimeoutTimer)].time) ==
                      V(Info->ReplyWait),
                  "the reply timer was armed for %d, not ReplyWait",
                  V(Timers[static_cast<std::size_t>(Area->TimeoutTimer)].time));
            Fire(Area->TimeoutTimer);
            // Each expiry but the last must lead to another attempt. With a RetryCount of 2, the
            // first two resend and the third gives up.
            if (i < expiries) {
                Check(CompletionsOf(r) == 0 && V(r->Busy) == 1,
                      "ended after expiry %d of %d", i, expiries);
            }
        }
        ExpectDone(r, ErrTimeout);
        Check(BravikReportErrorCount() == reports + 1, "%d ReportError calls, expected 1",
              BravikReportErrorCount() - reports);
        Receive();  // nothing left to collect
        Check(CompletionsOf(r) == 1, "completed again after the give-up");
    }
    End();

    Begin("Cancel");
    {
        RequestBlock* running = DataRequest(CmdRead, TypeDO, 0);
        RequestBlock* queued = DataRequest(CmdRead, TypeCN, 0);
        Call(running);
        Call(queued);
        // Cancel has no block of its own: the queued request is handed in again with its command
        // changed, and its address says which request is meant.
        queued->Command = CmdCancel;
        Call(queued);
        Check(V(queued->Busy) == 0, "the cancelled request is still busy");
        Check(V(queued->DriverError) == 0, "cancel gave driver error %lu",
              static_cast<unsigned long>(V(queued->DriverError)));
        Check(CompletionsOf(queued) == 0, "the cancelled request was completed");
        Pump(running);
        ExpectDone(running);
        // One more round gives a request wrongly left in the queue the chance to show itself.
        if (Armed(Area->CycleTimer)) Fire(Area->CycleTimer);
        Receive();
        Check(CompletionsOf(queued) == 0, "the cancelled request was sent after all");
    }
    End();

    Begin("Abort");
    {
        RequestBlock* a = DataRequest(CmdRead, TypeDO, 0);
        RequestBlock* b = DataRequest(CmdRead, TypeCN, 0);
        Call(a);
        Call(b);
        RequestBlock* abort = NewRequest(CmdAbort);
        Call(abort);
        ExpectDone(abort);
        // The abort is completed itself, but the requests it ends are not: they show it only in
        // Busy and Status.
        for (RequestBlock* r : {a, b}) {
            Check(V(r->Busy) == 0, "an aborted request is still busy");
            Check(V(r->Status) == StatusAborted, "an aborted request has Status %d",
                  V(r->Status));
        }
        // The reply timer of the aborted transaction may still expire.
        for (int i = 0; i < 3; ++i) {
            if (Armed(Area->TimeoutTimer)) Fire(Area->TimeoutTimer);
            if (Armed(Area->CycleTimer)) Fire(Area->CycleTimer);
            Receive();
        }
        Check(CompletionsOf(a) == 0 && CompletionsOf(b) == 0,
              "an aborted request was completed afterwards");
    }
    End();

    Begin("GetStatistics");
    {
        RequestBlock* r = NewRequest(CmdGetStatistics);
        auto* out = static_cast<Statistics*>(Alloc(sizeof(Statistics)));
        r->Params.set(out);
        Call(r);
        ExpectDone(r);
        // The counts cover the run so far: one give-up, from the timeout step, and its retries.
        // The timers fired after the abort must have added nothing.
        Check(V(out->Counters[CounterGivenUp]) == 1, "%ld requests given up, expected 1",
              static_cast<long>(V(out->Counters[CounterGivenUp])));
        Check(V(out->Counters[CounterRetries]) == expiries - 1, "%ld retries, expected %d",
              static_cast<long>(V(out->Counters[CounterRetries])), expiries - 1);
        const char* label = out->Labels[0].get();
        Check(label != nullptr && std::strcmp(label, "Total Cmds") == 0,
              "label 0 is not \"Total Cmds\"");
        std::snprintf(detail, sizeof detail, "given up %ld, retries %ld",
                      static_cast<long>(V(out->Counters[CounterGivenUp])),
                      static_cast<long>(V(out->Counters[CounterRetries])));
    }
    End(detail);

    Begin("CloseChannel");
    {
        // The numbers are saved first, because the close may change the area's fields.
        std::int16_t timeout = V(Area->TimeoutTimer);
        std::int16_t cycle = V(Area->CycleTimer);
        RequestBlock* r = NewRequest(CmdCloseChannel);
        Call(r);
        ExpectDone(r);
        Check(Timers[static_cast<std::size_t>(timeout)].deleted &&
                  Timers[static_cast<std::size_t>(cycle)].deleted,
              "the channel's timers were not deleted");
        Check(BravikCardLoaded() == 0, "FreeHardware did not release the card");
        RequestBlock* after = DataRequest(CmdRead, TypeDI, 0);
        Call(after);
        // A request on a closed channel must still be completed, with an error, so that its sender
        // is not left waiting.
        ExpectDone(after, ErrChannelNotOpen);
    }
    End();

    Begin("every call balanced the stack");
    Check(UnbalancedCalls == 0, "%d calls left the stack unbalanced", UnbalancedCalls);
    Check(BadServiceCalls == 0, "%d HostService calls named no timer or no service",
          BadServiceCalls);
    std::snprintf(detail, sizeof detail, "%s, callee pops %d bytes",
                  CalleePops != 0 ? "__stdcall" : "__cdecl", CalleePops);
    End(detail);

    Begin("FreeLibrary");
    // Last, because DriverEntry, Info and the timer callbacks all point into the module.
    Check(FreeLibrary(dll) != 0, "FreeLibrary failed");
    End();
}

}  // namespace

// The call limit from VORTAN_WINTEST_CALL_LIMIT: whole seconds, 1 to 3600.
// Anything else is refused, so that a mistyped setting cannot quietly turn
// the watchdog off or make it fire at once.
bool ReadCallLimit() {
    const char* text = std::getenv("VORTAN_WINTEST_CALL_LIMIT");
    if (text == nullptr || *text == '\0') return true;
    char* end = nullptr;
    unsigned long seconds = std::strtoul(text, &end, 10);
    // strtoul accepts a minus sign and wraps the value, so "-4294967295" would pass as 1; hence
    // the test for a sign. Text without digits stops at its first character and fails the first
    // test. The upper limit gives 3600000 ms, well within a DWORD.
    if (*end != '\0' || seconds < 1 || seconds > 3600 || *text == '-' || *text == '+') {
        std::printf("VORTAN_WINTEST_CALL_LIMIT must be whole seconds from 1 to 3600, not '%s'\n",
                    text);
        return false;
    }
    CallLimitMs = static_cast<DWORD>(seconds * 1000);
    return true;
}

int main(int argc, char** argv) {
    // Unbuffered, so that lines already printed survive when the watchdog terminates the process.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (!ReadCallLimit()) return 2;
    SetUnhandledExceptionFilter(&Crash);
    // No error dialog may wait for a click either.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    // The hook covers this thread only, which is enough because Road makes its module calls here.
    // It must be in place before Road starts.
    SetWindowsHookExA(WH_CBT, &CloseMessageBoxes, nullptr, GetCurrentThreadId());
    HANDLE watchdog = CreateThread(nullptr, 0, &Watchdog, nullptr, 0, nullptr);
    if (watchdog == nullptr) std::printf("note: no watchdog thread\n");
    Road(argc > 1 ? argv[1] : "vortan.dll");
    std::printf("%d passed, %d failed\n", Passed, Failed);
    // A run in which no step passed does not count as success.
    return Failed == 0 && Passed > 0 ? 0 : 1;
}
