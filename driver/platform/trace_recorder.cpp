// The recorder of the trace build: everything that crosses the module's
// boundary, written to a trace file (docs/trace-format.md) without the host's
// thread ever waiting for the disk.
//
// The export Driver and the wrappers of the host library operations live
// here; the module's sources call them under their usual names
// (trace_rename.h). Records are built in a static ring under a spin lock;
// a writer thread of the recorder's own moves whole records from the ring to
// the file. When the ring is full a record is dropped and counted, and the
// next record that fits is preceded by a record that says how many were
// lost. When the file reaches its size limit, an end record closes it and
// nothing more is written. No heap is used.
#if defined(VORTAN_TRACE)

#undef Driver
#undef LoadHardware
#undef FreeHardware
#undef ReportError
#undef QueuePut
#undef QueueGet
#undef QueueRemove
#undef QueueCount
#undef QueuePeek
#undef QueueReturn
#undef PortIn
#undef PortOut
#undef GetConfigValue

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/trace_hooks.h"
#include "platform/trace_recorder.h"
#include "vortan/bravik.h"
#include "vortan/driver.h"
#include "vortan/trace.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define TRACE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TRACE_ASAN 1
#endif
#endif
#if defined(TRACE_ASAN)
#include <sanitizer/asan_interface.h>
#endif

using namespace vortan;
using namespace vortan::tracefile;

// The module's entry, renamed by trace_rename.h in its own sources.
extern "C" std::int32_t VORTAN_CALL VortanTraceModuleDriver(RequestBlock* request);

#ifndef VORTAN_TRACE_VERSION
#define VORTAN_TRACE_VERSION "0"
#endif

namespace {

constexpr std::uint32_t RingBytes = 4u << 20;
constexpr std::uint64_t DefaultLimit = 256ull << 20;
constexpr std::uint32_t MaxRecord = RingBytes / 4;

unsigned char Ring[RingBytes];
std::atomic<std::uint64_t> Head{0};  // bytes ever published by producers
std::atomic<std::uint64_t> Tail{0};  // bytes ever taken by the writer
std::atomic_flag Lock = ATOMIC_FLAG_INIT;

// Off: never started or stopped; Running: records go to the ring.
std::atomic<int> State{0};
enum { Off = 0, Running = 1 };
std::atomic<bool> Tried{false};
std::atomic<bool> StopWriter{false};
// The writer thread: Idle (none runs), Active, or Abandoned (Finish gave up
// waiting for it; it closes the file itself when it stops).
enum { WriterIdle = 0, WriterActive = 1, WriterAbandoned = 2 };
std::atomic<int> WriterPhase{WriterIdle};
std::atomic<bool> FlushSoon{false};
std::atomic<bool> Held{false};
std::atomic<bool> Full{false};  // the size limit was reached
bool WaitWhenFull = false;

std::uint32_t LostSinceLast = 0;   // under Lock
std::atomic<std::uint64_t> LostTotal{0};  // counted under Lock, read by the writer
std::uint64_t RecordsWritten = 0;  // by the writer
std::uint64_t FileBytes = 0;       // by the writer
std::uint64_t Limit = DefaultLimit;
std::uint64_t StartNs = 0;
char Path[512];

#if defined(_WIN32)
HANDLE File = INVALID_HANDLE_VALUE;
HANDLE Thread = nullptr;
#else
int File = -1;
pthread_t Thread;
bool ThreadStarted = false;
#endif

std::uint64_t NowNs() {
#if defined(_WIN32)
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return static_cast<std::uint64_t>(c.QuadPart) / static_cast<std::uint64_t>(f.QuadPart) *
               1000000000ull +
           static_cast<std::uint64_t>(c.QuadPart) % static_cast<std::uint64_t>(f.QuadPart) *
               1000000000ull / static_cast<std::uint64_t>(f.QuadPart);
#else
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull +
           static_cast<std::uint64_t>(ts.tv_nsec);
#endif
}

void Pause() {
#if defined(_WIN32)
    Sleep(2);
#else
    timespec ts{0, 2000000};
    nanosleep(&ts, nullptr);
#endif
}

// ---- the file ---------------------------------------------------------------------

bool OpenFile() {
#if defined(_WIN32)
    File = CreateFileA(Path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    return File != INVALID_HANDLE_VALUE;
#else
    File = open(Path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    return File >= 0;
#endif
}

bool WriteFileBytes(const void* data, std::uint32_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (n > 0) {
#if defined(_WIN32)
        DWORD done = 0;
        if (!WriteFile(File, p, n, &done, nullptr) || done == 0) return false;
#else
        ssize_t done = write(File, p, n);
        if (done <= 0) return false;
#endif
        p += done;
        n -= static_cast<std::uint32_t>(done);
    }
    return true;
}

void SyncFile() {
#if defined(_WIN32)
    FlushFileBuffers(File);
#else
    fdatasync(File);
#endif
}

void CloseFile() {
#if defined(_WIN32)
    if (File != INVALID_HANDLE_VALUE) CloseHandle(File);
    File = INVALID_HANDLE_VALUE;
#else
    if (File >= 0) close(File);
    File = -1;
#endif
}

// ---- the ring ---------------------------------------------------------------------

void RingCopyIn(std::uint64_t at, const void* src, std::uint32_t n) {
    std::uint32_t off = static_cast<std::uint32_t>(at % RingBytes);
    std::uint32_t first = n < RingBytes - off ? n : RingBytes - off;
    std::memcpy(Ring + off, src, first);
    if (n > first) std::memcpy(Ring, static_cast<const unsigned char*>(src) + first, n - first);
}

void RingCopyOut(std::uint64_t at, void* dst, std::uint32_t n) {
    std::uint32_t off = static_cast<std::uint32_t>(at % RingBytes);
    std::uint32_t first = n < RingBytes - off ? n : RingBytes - off;
    std::memcpy(dst, Ring + off, first);
    if (n > first) std::memcpy(static_cast<unsigned char*>(dst) + first, Ring, n - first);
}

// A record is built in two passes over the same description: the first
// counts its bytes, the second copies them into the ring. The host's memory
// is read twice and may change in between (a text, a count): the copy is
// held to the counted length, cut where it grew and padded with zeros where
// it shrank, so that the record's header stays true and the copy never
// leaves the space reserved for it.
struct Builder {
    bool counting = true;
    std::uint32_t length = 0;
    std::uint32_t room = 0;  // the counted length, while copying
    std::uint64_t at = 0;

    void put(const void* data, std::uint32_t n) {
        if (!counting && length < room) {
            std::uint32_t fits = n < room - length ? n : room - length;
            RingCopyIn(at + length, data, fits);
        }
        length += n;
    }

    void padTo(std::uint32_t n) {
        static const unsigned char zeros[64] = {};
        while (length < n) {
            std::uint32_t k = n - length < sizeof zeros ? n - length : static_cast<std::uint32_t>(sizeof zeros);
            put(zeros, k);
        }
    }
    template <class T>
    void value(const T& v) {
        put(&v, sizeof v);
    }
};

bool Readable(const void* p, std::uint32_t n) {
#if defined(TRACE_ASAN)
    return __asan_region_is_poisoned(const_cast<void*>(p), n) == nullptr;
#else
    (void)p;
    (void)n;
    return true;
#endif
}

void Blob(Builder& b, std::uint8_t kind, const void* p, std::uint32_t n) {
    BlobHeader h{};
    h.Kind = kind;
    h.Address = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
    if (p == nullptr || !Readable(p, n)) n = 0;
    h.Length = n;
    b.value(h);
    if (n > 0) b.put(p, n);
}

std::uint32_t TextBytes(const char* text, std::uint32_t max = MaxTextBytes) {
    if (text == nullptr) return 0;
    std::uint32_t n = 0;
    while (n < max && Readable(text + n, 1) && text[n] != '\0') ++n;
    return n < max ? n + 1 : n;
}

void TextBlob(Builder& b, const char* text) {
    if (text != nullptr) Blob(b, BlobText, text, TextBytes(text));
}

bool Recording() { return State.load(std::memory_order_acquire) == Running; }

// Appends one record of `type`; `body(Builder&)` describes its payload.
// Out of line, so that a wrapper costs only the check while nothing records.
template <class Body>
[[gnu::noinline]] void EmitRecord(std::uint16_t type, Body& body) {
    Builder count;
    body(count);
    std::uint32_t payload = count.length;
    std::uint32_t total = static_cast<std::uint32_t>(sizeof(RecordHeader)) + payload;
    constexpr std::uint32_t LostBytes = sizeof(RecordHeader) + sizeof(LostPayload);
    while (Lock.test_and_set(std::memory_order_acquire)) {
    }
    std::uint64_t head = Head.load(std::memory_order_relaxed);
    std::uint64_t used = head - Tail.load(std::memory_order_acquire);
    std::uint32_t need = total + (LostSinceLast > 0 ? LostBytes : 0);
    while (WaitWhenFull && !Full.load(std::memory_order_relaxed) && total <= MaxRecord &&
           used + need > RingBytes && WriterPhase.load() == WriterActive) {
        Lock.clear(std::memory_order_release);
        Pause();
        while (Lock.test_and_set(std::memory_order_acquire)) {
        }
        head = Head.load(std::memory_order_relaxed);
        used = head - Tail.load(std::memory_order_acquire);
    }
    if (Full.load(std::memory_order_relaxed) || total > MaxRecord || used + need > RingBytes) {
        ++LostSinceLast;
        LostTotal.fetch_add(1, std::memory_order_relaxed);
        Lock.clear(std::memory_order_release);
        return;
    }
    // Taken under the lock: the records' times rise in the order of the file.
    std::uint64_t now = NowNs() - StartNs;
    if (LostSinceLast > 0) {
        RecordHeader lh{RecLost, 0, sizeof(LostPayload), now};
        LostPayload lp{LostSinceLast};
        RingCopyIn(head, &lh, sizeof lh);
        RingCopyIn(head + sizeof lh, &lp, sizeof lp);
        head += LostBytes;
        LostSinceLast = 0;
    }
    RecordHeader h{type, 0, payload, now};
    RingCopyIn(head, &h, sizeof h);
    Builder fill;
    fill.counting = false;
    fill.room = payload;
    fill.at = head + sizeof h;
    body(fill);
    fill.padTo(payload);
    Head.store(head + total, std::memory_order_release);
    Lock.clear(std::memory_order_release);
}

template <class Body>
inline void Emit(std::uint16_t type, Body body) {
    if (Recording()) EmitRecord(type, body);
}

// ---- the writer ---------------------------------------------------------------------

void WriteEnd(std::uint8_t reason) {
    RecordHeader h{RecEnd, 0, sizeof(EndPayload), NowNs() - StartNs};
    EndPayload e{};
    e.Reason = reason;
    std::uint64_t lost = LostTotal.load(std::memory_order_relaxed);
    e.Lost = static_cast<std::uint32_t>(lost > 0xFFFFFFFFu ? 0xFFFFFFFFu : lost);
    e.Records = RecordsWritten;
    WriteFileBytes(&h, sizeof h);
    WriteFileBytes(&e, sizeof e);
}

constexpr std::uint64_t EndBytes = sizeof(RecordHeader) + sizeof(EndPayload);

// Moves whole published records from the ring to the file. Returns false
// when the file cannot take more.
bool Drain() {
    static unsigned char chunk[64 * 1024];
    for (;;) {
        std::uint64_t tail = Tail.load(std::memory_order_relaxed);
        std::uint64_t head = Head.load(std::memory_order_acquire);
        if (tail == head || Full.load()) return true;
        RecordHeader h;
        RingCopyOut(tail, &h, sizeof h);
        std::uint32_t total = static_cast<std::uint32_t>(sizeof h) + h.Length;
        if (FileBytes + total + EndBytes > Limit) {
            Full.store(true);
            WriteEnd(EndSizeLimit);
            SyncFile();
            Tail.store(head, std::memory_order_release);
            return false;
        }
        for (std::uint32_t done = 0; done < total;) {
            std::uint32_t n = total - done < sizeof chunk ? total - done
                                                          : static_cast<std::uint32_t>(sizeof chunk);
            RingCopyOut(tail + done, chunk, n);
            if (!WriteFileBytes(chunk, n)) {
                Full.store(true);
                return false;
            }
            done += n;
        }
        FileBytes += total;
        if (h.Type != RecLost) ++RecordsWritten;
        Tail.store(tail + total, std::memory_order_release);
    }
}

void WriterLoop() {
    while (!StopWriter.load()) {
        if (!Held.load()) Drain();
        if (FlushSoon.exchange(false) && !Full.load()) SyncFile();
        Pause();
    }
    int active = WriterActive;
    if (!WriterPhase.compare_exchange_strong(active, WriterIdle)) {
        // Abandoned: the file is this thread's to end. It stays cut where the
        // last whole write left it, with no end record.
        SyncFile();
        CloseFile();
        WriterPhase.store(WriterIdle);
    }
}

#if defined(_WIN32)
DWORD WINAPI WriterThread(LPVOID) {
    WriterLoop();
    return 0;
}
#else
void* WriterThread(void*) {
    WriterLoop();
    return nullptr;
}
#endif

void WriteFileHeader() {
    FileHeader fh{};
    std::memcpy(fh.Magic, Magic, sizeof fh.Magic);
    fh.Version = FormatVersion;
    fh.HeaderBytes = sizeof(FileHeader);
#if defined(_WIN32) && (defined(VORTAN_CDECL) || defined(VORTAN_TRACE_CDECL))
    fh.Convention = ConvCdecl;
#elif defined(_WIN32)
    fh.Convention = ConvStdcall;
#else
    fh.Convention = ConvNative;
#endif
    fh.PointerBits = static_cast<std::uint8_t>(sizeof(void*) * 8);
#if defined(_WIN32)
    fh.Os = OsWindows;
#else
    fh.Os = OsLinux;
#endif
    std::strncpy(fh.ModuleVersion, VORTAN_TRACE_VERSION, sizeof fh.ModuleVersion - 1);
    fh.StartNs = StartNs;
    fh.SizeLimit = Limit;
    WriteFileBytes(&fh, sizeof fh);
    FileBytes = sizeof fh;
}

bool StartWriter() {
    StopWriter.store(false);
    WriterPhase.store(WriterActive);
#if defined(_WIN32)
    Thread = CreateThread(nullptr, 0, WriterThread, nullptr, 0, nullptr);
    if (Thread == nullptr) {
        WriterPhase.store(WriterIdle);
        return false;
    }
#else
    if (pthread_create(&Thread, nullptr, WriterThread, nullptr) != 0) {
        WriterPhase.store(WriterIdle);
        return false;
    }
    ThreadStarted = true;
#endif
    return true;
}

// Ends the file. `threadsAlive` is false when the process is ending and
// the writer thread may already be gone.
void Finish(bool threadsAlive) {
    if (State.exchange(Off) != Running) return;
    StopWriter.store(true);
    Held.store(false);
    if (threadsAlive) {
        for (int i = 0; i < 2000 && WriterPhase.load() == WriterActive; ++i) Pause();
        int active = WriterActive;
        if (WriterPhase.compare_exchange_strong(active, WriterAbandoned)) {
            // The writer is still inside a write (a disk that does not
            // answer). It keeps the ring, the file and its chunk: nothing is
            // drained here and no end record is written; the writer closes
            // the file when it stops, and no new recording starts before.
#if !defined(_WIN32)
            if (ThreadStarted) pthread_detach(Thread);
            ThreadStarted = false;
#else
            if (Thread != nullptr) CloseHandle(Thread);
            Thread = nullptr;
#endif
            return;
        }
    }
#if !defined(_WIN32)
    if (ThreadStarted && WriterPhase.load() == WriterIdle) pthread_join(Thread, nullptr);
    ThreadStarted = false;
#else
    if (Thread != nullptr) CloseHandle(Thread);
    Thread = nullptr;
#endif
    // The producers are off; whatever the writer left is written here.
    while (Lock.test_and_set(std::memory_order_acquire)) {
    }
    if (Drain() && !Full.load()) {
        if (LostSinceLast > 0) {
            RecordHeader lh{RecLost, 0, sizeof(LostPayload), NowNs() - StartNs};
            LostPayload lp{LostSinceLast};
            WriteFileBytes(&lh, sizeof lh);
            WriteFileBytes(&lp, sizeof lp);
            LostSinceLast = 0;
        }
        WriteEnd(EndClosed);
    }
    Lock.clear(std::memory_order_release);
    SyncFile();
    CloseFile();
}

bool Begin(const char* path, std::uint64_t limit) {
    // A writer given up by Finish still owns the ring and its file.
    if (WriterPhase.load() != WriterIdle) return false;
    std::size_t n = std::strlen(path);
    if (n == 0 || n >= sizeof Path) return false;
    std::memcpy(Path, path, n + 1);
    Limit = limit != 0 ? limit : DefaultLimit;
    if (Limit < sizeof(FileHeader) + EndBytes) Limit = sizeof(FileHeader) + EndBytes;
    Head.store(0);
    Tail.store(0);
    LostSinceLast = 0;
    LostTotal.store(0);
    RecordsWritten = 0;
    Full.store(false);
    StartNs = NowNs();
    if (!OpenFile()) return false;
    WriteFileHeader();
    if (!StartWriter()) {
        CloseFile();
        return false;
    }
    State.store(Running, std::memory_order_release);
    return true;
}

#if !defined(_WIN32)
// The native library ends its file when the process exits.
struct AtExit {
    ~AtExit() { Finish(true); }
} EndAtExit;
#endif

// The first Driver call starts recording when VORTAN_TRACE_FILE names a file.
inline void StartFromEnvironment() {
    // One caller only, even when two threads make the first calls at once.
    if (Tried.load(std::memory_order_relaxed) || Tried.exchange(true)) return;
    const char* path = std::getenv("VORTAN_TRACE_FILE");
    if (path == nullptr || path[0] == '\0') return;
    std::uint64_t limit = 0;
    if (const char* l = std::getenv("VORTAN_TRACE_LIMIT")) limit = std::strtoull(l, nullptr, 10);
    Begin(path, limit);
}

// ---- what the module reads and writes of a request ------------------------------------

bool IsTransaction(std::int8_t command) {
    return command == CmdInitUnit || command == CmdRead || command == CmdWrite ||
           command == CmdProbeUnit || command == CmdReadAlt || command == CmdWriteAlt;
}

std::int32_t ClampRows(std::int16_t count) {
    if (count <= 0) return 0;
    return count > static_cast<std::int16_t>(MaxListRows) ? static_cast<std::int32_t>(MaxListRows)
                                                          : count;
}

// The bytes of Params that a command writes at most.
std::uint32_t OutputParamsSize(std::int8_t command) {
    switch (command) {
        case CmdGetTypeInfo: return sizeof(TypeInfo);
        case CmdGetStatistics: return sizeof(Statistics);
        case CmdGetDriverInfo: return 4;
        case CmdFormatAddress: return 13;
        default: return 0;
    }
}

// The memory of a request before the module runs it: the request, and what
// its Params lead to as far as its command reads them.
// `command` is the command the request was called with: the record itself
// is the host's and is only read.
std::uint16_t InputBlobs(Builder& b, const RequestBlock* r, std::int8_t command) {
    std::uint16_t count = 1;
    Blob(b, BlobRequest, r, sizeof(RequestBlock));
    void* params = r->Params.get();
    if (params == nullptr) return count;
    auto* bytes = static_cast<unsigned char*>(params);
    switch (command) {
        case CmdAttach: Blob(b, BlobParams, params, sizeof(AttachParams)); ++count; break;
        case CmdOpenChannel: {
            auto* p = static_cast<OpenChannelParams*>(params);
            Blob(b, BlobParams, params, 12 + TextBytes(p->ChannelName));
            Blob(b, BlobArea, p->Area.get(), sizeof(ChannelArea));
            std::int32_t rows = p->UnitCount > 0 ? (p->UnitCount > 4096 ? 4096 : p->UnitCount) : 0;
            Blob(b, BlobUnits, p->Units.get(), static_cast<std::uint32_t>(rows) * sizeof(UnitEntry));
            count = static_cast<std::uint16_t>(count + 3);
            break;
        }
        case CmdInitCard: {
            auto* p = static_cast<InitCardParams*>(params);
            Blob(b, BlobParams, params, sizeof(InitCardParams));
            ++count;
            std::int32_t boards = ClampRows(p->BoardCount), ports = ClampRows(p->PortCount);
            auto* bl = p->Boards.get();
            auto* pl = p->Ports.get();
            if (bl != nullptr && boards > 0) {
                Blob(b, BlobBoards, bl, static_cast<std::uint32_t>(boards) * sizeof(BoardDefinition));
                ++count;
                for (std::int32_t i = 0; i < boards; ++i) {
                    for (const char* t : {bl[i].CardName.get(), bl[i].BoardName.get(),
                                          bl[i].DriverName.get()}) {
                        if (t != nullptr) {
                            TextBlob(b, t);
                            ++count;
                        }
                    }
                }
            }
            if (pl != nullptr && ports > 0) {
                Blob(b, BlobPorts, pl, static_cast<std::uint32_t>(ports) * sizeof(PortDefinition));
                ++count;
                for (std::int32_t i = 0; i < ports; ++i) {
                    for (const char* t :
                         {pl[i].CardName.get(), pl[i].PortName.get(), pl[i].BoardName.get()}) {
                        if (t != nullptr) {
                            TextBlob(b, t);
                            ++count;
                        }
                    }
                }
            }
            if (const char* name = p->CardName.get()) {
                TextBlob(b, name);
                ++count;
            }
            break;
        }
        case CmdGetTypeInfo:
        case CmdGetStatistics:
        case CmdGetDriverInfo:
        case CmdFormatAddress:
            // Only written, and not always: what the host left there.
            Blob(b, BlobParams, params, OutputParamsSize(command));
            ++count;
            break;
        default:
            if (IsTransaction(command)) {
                Blob(b, BlobParams, params, TransactionBufferBytes);
                ++count;
                if (command == CmdInitUnit) {
                    Ptr32<const char> text;
                    std::memcpy(&text, bytes + InitUnitAddressTextOffset, sizeof text);
                    if (const char* t = text.get()) {
                        TextBlob(b, t);
                        ++count;
                    }
                }
            }
            break;
    }
    return count;
}

// The Params bytes a command leaves for the host, beyond what it read.
std::uint32_t OutputParamsBytes(std::int8_t command, const unsigned char* params) {
    switch (command) {
        case CmdGetTypeInfo: return sizeof(TypeInfo);
        case CmdGetStatistics: return sizeof(Statistics);
        case CmdGetDriverInfo: return 4;
        case CmdFormatAddress: {
            std::uint32_t n = 0;
            while (n < 13 && Readable(params + n, 1) && params[n] != '\0') ++n;
            return n < 13 ? n + 1 : n;
        }
        default: return 0;
    }
}

std::uint16_t OutputBlobs(Builder& b, const RequestBlock* r, std::int8_t command) {
    // The request may have changed its command (a host's completion that
    // reused the record): the blobs follow the command it was called with,
    // and the host's record is never written.
    std::uint16_t count = InputBlobs(b, r, command);
    auto* params = static_cast<unsigned char*>(r->Params.get());
    if (params != nullptr) {
        if (std::uint32_t n = OutputParamsBytes(command, params)) {
            Blob(b, BlobParams, params, n);
            ++count;
            if (command == CmdGetDriverInfo && Readable(params, 4)) {
                Ptr32<DriverInfoBlock> info;
                std::memcpy(&info, params, 4);
                Blob(b, BlobModuleData, info.get(), sizeof(DriverInfoBlock));
                ++count;
            }
        }
    }
    return count;
}

// The request and its buffer as a completion hands them over.
std::uint16_t CompletionBlobs(Builder& b, RequestBlock* r) {
    std::uint16_t count = 1;
    Blob(b, BlobRequest, r, sizeof(RequestBlock));
    auto* params = static_cast<unsigned char*>(r->Params.get());
    if (params == nullptr) return count;
    std::uint32_t n = IsTransaction(r->Command) ? TransactionBufferBytes : OutputParamsBytes(r->Command, params);
    if (r->Command == CmdAttach) n = sizeof(AttachParams);
    if (n > 0) {
        Blob(b, BlobParams, params, n);
        ++count;
    }
    return count;
}

// ---- the host library, as the module calls it ----------------------------------------

[[gnu::noinline]] void HostCallRecord(std::uint8_t op, std::int32_t a0, std::int32_t a1,
                                      std::int32_t a2, std::int32_t result, const void* extra,
                                      std::uint32_t extraLength, const std::int32_t* more) {
    Emit(RecHostCall, [&](Builder& b) {
        HostCallPayload p{};
        p.Operation = op;
        p.Args[0] = a0;
        p.Args[1] = a1;
        p.Args[2] = a2;
        if (more != nullptr) {
            for (int i = 3; i < 7; ++i) p.Args[i] = more[i - 3];
        }
        p.Result = result;
        p.ExtraLength = extraLength;
        b.value(p);
        if (extraLength > 0) b.put(extra, extraLength);
    });
}

inline void HostCall(std::uint8_t op, std::int32_t a0, std::int32_t a1, std::int32_t a2,
                     std::int32_t result, const void* extra = nullptr,
                     std::uint32_t extraLength = 0, const std::int32_t* more = nullptr) {
    if (Recording()) HostCallRecord(op, a0, a1, a2, result, extra, extraLength, more);
}

std::int32_t Addr(const void* p) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)));
}

// ---- the host service entry and the timers ---------------------------------------------

HostServiceFn* RealService = nullptr;

// A timer callback of the module handed to the host in place of the module's
// own, so that each expiry is recorded. One per distinct callback.
constexpr int TimerSlots = 8;
TimerCallbackFn* TimerTargets[TimerSlots];

template <int K>
void VORTAN_CALL TimerTrampoline(std::int32_t value) {
    TimerCallbackFn* target = TimerTargets[K];
    Emit(RecTimer, [&](Builder& b) { b.value(TimerPayload{static_cast<std::uint32_t>(Addr(reinterpret_cast<const void*>(target))), value}); });
    target(value);
    Emit(RecTimerEnd, [](Builder&) {});
}

TimerCallbackFn* const Trampolines[TimerSlots] = {
    TimerTrampoline<0>, TimerTrampoline<1>, TimerTrampoline<2>, TimerTrampoline<3>,
    TimerTrampoline<4>, TimerTrampoline<5>, TimerTrampoline<6>, TimerTrampoline<7>};

std::int32_t TrampolineFor(std::int32_t callback) {
    auto* fn = reinterpret_cast<TimerCallbackFn*>(static_cast<std::uintptr_t>(static_cast<std::uint32_t>(callback)));
    for (int k = 0; k < TimerSlots; ++k) {
        if (TimerTargets[k] == fn || TimerTargets[k] == nullptr) {
            TimerTargets[k] = fn;
            return Addr(reinterpret_cast<const void*>(Trampolines[k]));
        }
    }
    return callback;
}

std::int32_t VORTAN_CALL ServiceWrapper(std::int32_t code, std::int32_t a1, std::int32_t a2) {
    std::int32_t passed = a2;
    if (code == ServiceCreateTimer) passed = TrampolineFor(a2);
    std::int32_t result = RealService != nullptr ? RealService(code, a1, passed) : -1;
    HostCall(OpService, code, a1, a2, result);
    return result;
}

}  // namespace

// ---- the hooks of the module's sources ---------------------------------------------------

namespace vortan::trace {

void CompletionBegin(RequestBlock* request, CompletionFn* completion) {
    Emit(RecCompletion, [&](Builder& b) {
        CallbackPayload p{};
        p.Callback = static_cast<std::uint32_t>(Addr(reinterpret_cast<const void*>(completion)));
        p.Request = static_cast<std::uint32_t>(Addr(request));
        Builder probe;
        p.BlobCount = CompletionBlobs(probe, request);
        b.value(p);
        CompletionBlobs(b, request);
    });
}

void MonitorBegin(MonitorFn* monitor, const char* label, const std::uint8_t* buffer,
                  std::uint16_t length) {
    Emit(RecMonitor, [&](Builder& b) {
        CallbackPayload p{};
        p.Callback = static_cast<std::uint32_t>(Addr(reinterpret_cast<const void*>(monitor)));
        b.value(p);
        MonitorPayload m{};
        std::uint32_t labelBytes = TextBytes(label);
        m.LabelLength = static_cast<std::uint16_t>(labelBytes);
        m.FrameLength = length;
        b.value(m);
        b.put(label, labelBytes);
        b.put(buffer, length);
    });
}

void CallbackEnd(std::uint16_t of) {
    Emit(RecCallbackEnd, [&](Builder& b) { b.value(CallbackEndPayload{of, 0}); });
}

void Message(const char* text) {
    if (!Recording()) return;
    HostCall(OpMessage, 0, 0, 0, 0, text, TextBytes(text, 1024));
}

bool Start(const char* path, std::uint64_t limit, bool waitWhenFull) {
    Tried.store(true);
    Finish(true);
    WaitWhenFull = waitWhenFull;
    return Begin(path, limit);
}

void Stop() { Finish(true); }

std::uint64_t Lost() { return LostTotal.load(std::memory_order_relaxed); }

void HoldWriter(bool hold) { Held.store(hold); }

}  // namespace vortan::trace

// ---- the export and the wrappers -----------------------------------------------------------

extern "C" {

VORTAN_EXPORT std::int32_t VORTAN_CALL Driver(RequestBlock* request) {
    StartFromEnvironment();
    if (State.load(std::memory_order_acquire) != Running) return VortanTraceModuleDriver(request);
    const std::int8_t command = request->Command;
    Emit(RecDriverCall, [&](Builder& b) {
        DriverCallPayload p{};
        p.Request = static_cast<std::uint32_t>(Addr(request));
        p.Command = command;
        Builder probe;
        p.BlobCount = InputBlobs(probe, request, command);
        b.value(p);
        InputBlobs(b, request, command);
    });
    // The module keeps the host's service entry; it is given the recorder's,
    // which records each call and passes it on. The host's record is left as
    // it was.
    AttachParams* attach = nullptr;
    Ptr32<HostServiceFn> hostEntry{};
    if (command == CmdAttach && request->Params.get() != nullptr) {
        attach = static_cast<AttachParams*>(request->Params.get());
        hostEntry = attach->HostService;
        RealService = hostEntry.get();
        if (RealService != nullptr) attach->HostService.set(&ServiceWrapper);
    }
    std::int32_t result = VortanTraceModuleDriver(request);
    if (attach != nullptr) attach->HostService = hostEntry;
    Emit(RecDriverReturn, [&](Builder& b) {
        DriverReturnPayload p{};
        p.Request = static_cast<std::uint32_t>(Addr(request));
        p.Result = result;
        Builder probe;
        p.BlobCount = OutputBlobs(probe, request, command);
        b.value(p);
        OutputBlobs(b, request, command);
    });
    if (command == CmdCloseChannel) FlushSoon.store(true);
    return result;
}

std::int16_t BRAVIK_CALL VortanTraceLoadHardware(std::int32_t z0, std::int32_t z1,
                                                 std::int32_t z2, std::int32_t z3,
                                                 std::int32_t z4, std::int32_t ioAddress,
                                                 std::int32_t portCount) {
    std::int16_t r = LoadHardware(z0, z1, z2, z3, z4, ioAddress, portCount);
    const std::int32_t more[4] = {z3, z4, ioAddress, portCount};
    HostCall(OpLoadHardware, z0, z1, z2, r, nullptr, 0, more);
    return r;
}

void BRAVIK_CALL VortanTraceFreeHardware(std::int32_t handle) {
    FreeHardware(handle);
    HostCall(OpFreeHardware, handle, 0, 0, 0);
}

void BRAVIK_CALL VortanTraceReportError(RequestBlock* request) {
    HostCall(OpReportError, Addr(request), 0, 0, 0, request, sizeof(RequestBlock));
    ReportError(request);
}

void BRAVIK_CALL VortanTraceQueuePut(BravikQueue* q, RequestBlock* r) {
    QueuePut(q, r);
    HostCall(OpQueuePut, Addr(q), Addr(r), 0, 0);
}

RequestBlock* BRAVIK_CALL VortanTraceQueueGet(BravikQueue* q) {
    RequestBlock* r = QueueGet(q);
    HostCall(OpQueueGet, Addr(q), 0, 0, Addr(r));
    return r;
}

std::uint8_t BRAVIK_CALL VortanTraceQueueRemove(BravikQueue* q, RequestBlock* r) {
    std::uint8_t found = QueueRemove(q, r);
    HostCall(OpQueueRemove, Addr(q), Addr(r), 0, found);
    return found;
}

std::int16_t BRAVIK_CALL VortanTraceQueueCount(BravikQueue* q) {
    std::int16_t n = QueueCount(q);
    HostCall(OpQueueCount, Addr(q), 0, 0, n);
    return n;
}

RequestBlock* BRAVIK_CALL VortanTraceQueuePeek(BravikQueue* q) {
    RequestBlock* r = QueuePeek(q);
    HostCall(OpQueuePeek, Addr(q), 0, 0, Addr(r));
    return r;
}

void BRAVIK_CALL VortanTraceQueueReturn(BravikQueue* q, RequestBlock* r) {
    QueueReturn(q, r);
    HostCall(OpQueueReturn, Addr(q), Addr(r), 0, 0);
}

std::uint8_t BRAVIK_CALL VortanTracePortIn(std::int32_t handle, std::int32_t port) {
    std::uint8_t v = PortIn(handle, port);
    HostCall(OpPortIn, handle, port, 0, v);
    return v;
}

void BRAVIK_CALL VortanTracePortOut(std::int32_t handle, std::int32_t port, std::int32_t value) {
    PortOut(handle, port, value);
    HostCall(OpPortOut, handle, port, value, 0);
}

std::int16_t BRAVIK_CALL VortanTraceGetConfigValue(const char* section, const char* key,
                                                   std::int32_t def) {
    std::int16_t v = GetConfigValue(section, key, def);
    if (!Recording()) return v;
    char names[2 * MaxTextBytes];
    std::uint32_t s = TextBytes(section), k = TextBytes(key);
    std::uint32_t n = 0;
    if (s > 0) std::memcpy(names, section, s);
    n += s > 0 ? s : 0;
    if (s == 0) names[n++] = '\0';
    if (k > 0) std::memcpy(names + n, key, k);
    n += k > 0 ? k : 0;
    if (k == 0) names[n++] = '\0';
    HostCall(OpGetConfigValue, Addr(section), Addr(key), def, v, names, n);
    return v;
}

}  // extern "C"

#if defined(_WIN32)
// The trace DLL ends its file when it is unloaded; at process end the
// writer thread is already gone and the rest is written here.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH) Finish(reserved == nullptr);
    return TRUE;
}
#endif

#endif  // VORTAN_TRACE
