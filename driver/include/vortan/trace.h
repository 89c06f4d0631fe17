// The trace file of the trace build (vortan-trace.dll, the native library
// vortan_trace): what crossed the module's boundary, in order. Its layout
// is described in docs/trace-format.md; this header gives the numbers that
// the recorder writes and the readers of vortan-host check.
//
// Everything is little-endian. A file is the file header, then records,
// each a record header followed by its payload. A payload's fixed part is
// described by the structs below; blobs (copies of host memory) follow it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vortan::tracefile {

inline constexpr char Magic[8] = {'V', 'O', 'R', 'T', 'R', 'A', 'C', 'E'};
inline constexpr std::uint16_t FormatVersion = 1;

// Calling convention of the recorded build.
enum Convention : std::uint8_t { ConvNative = 0, ConvStdcall = 1, ConvCdecl = 2 };
enum OperatingSystem : std::uint8_t { OsLinux = 1, OsWindows = 2 };

#pragma pack(push, 1)

struct FileHeader {
    char Magic[8];
    std::uint16_t Version;       // FormatVersion
    std::uint16_t HeaderBytes;   // sizeof(FileHeader)
    std::uint8_t Convention;     // Convention
    std::uint8_t PointerBits;    // 32 or 64
    std::uint8_t Os;             // OperatingSystem
    std::uint8_t Reserved0;
    char ModuleVersion[16];      // "1.0.0", NUL-padded
    std::uint64_t StartNs;       // the monotonic clock when recording began
    std::uint64_t SizeLimit;     // bytes the file may grow to
    std::uint8_t Reserved[8];
};

struct RecordHeader {
    std::uint16_t Type;  // RecordType
    std::uint16_t Reserved;
    std::uint32_t Length;  // payload bytes after this header
    std::uint64_t TimeNs;  // monotonic, since StartNs
};

// A copy of host (or module) memory: this header, then Length bytes.
struct BlobHeader {
    std::uint8_t Kind;  // BlobKind
    std::uint8_t Reserved[3];
    std::uint32_t Address;  // as the recorded build saw it
    std::uint32_t Length;
};

#pragma pack(pop)

static_assert(sizeof(FileHeader) == 56);
static_assert(sizeof(RecordHeader) == 16);
static_assert(sizeof(BlobHeader) == 12);

enum RecordType : std::uint16_t {
    RecDriverCall = 1,    // DriverCallPayload, blobs: the memory before the call
    RecDriverReturn = 2,  // DriverReturnPayload, blobs: the same memory after it
    RecHostCall = 3,      // HostCallPayload, then the operation's extra bytes
    RecCompletion = 4,    // CallbackPayload, blobs: the request and its buffer
    RecMonitor = 5,       // CallbackPayload, MonitorPayload, label, frame
    RecCallbackEnd = 6,   // CallbackEndPayload: the host's callback returned
    RecTimer = 7,         // TimerPayload: the host delivers a timer expiry
    RecTimerEnd = 8,      // no payload: the module's timer callback returned
    RecLost = 9,          // LostPayload: records dropped before this one
    RecEnd = 10,          // EndPayload: the last record of a whole file
};

enum BlobKind : std::uint8_t {
    BlobRequest = 1,     // the 61-byte RequestBlock
    BlobParams = 2,      // what Params points to, as far as the command reads or writes it
    BlobText = 3,        // a NUL-terminated text the module reads (names, address text)
    BlobArea = 4,        // the 1223-byte ChannelArea of command 1
    BlobUnits = 5,       // the unit table of command 1
    BlobBoards = 6,      // the board list of command 18
    BlobPorts = 7,       // the port list of command 18
    BlobModuleData = 8,  // the module's own memory the host was pointed at (command 16)
};

enum HostOperation : std::uint8_t {
    OpLoadHardware = 1,
    OpFreeHardware = 2,
    OpReportError = 3,  // extra: the request's 61 bytes
    OpQueuePut = 4,
    OpQueueGet = 5,
    OpQueueRemove = 6,
    OpQueueCount = 7,
    OpQueuePeek = 8,
    OpQueueReturn = 9,
    OpPortIn = 10,
    OpPortOut = 11,
    OpGetConfigValue = 12,  // extra: section NUL key NUL
    OpService = 13,         // the host service entry: code, arg1, arg2
    OpMessage = 14,         // extra: the message text NUL
};

enum EndReason : std::uint8_t { EndClosed = 0, EndSizeLimit = 1 };

#pragma pack(push, 1)

struct DriverCallPayload {
    std::uint32_t Request;
    std::int8_t Command;
    std::uint8_t Reserved;
    std::uint16_t BlobCount;
};

struct DriverReturnPayload {
    std::uint32_t Request;
    std::int32_t Result;
    std::uint16_t BlobCount;
    std::uint16_t Reserved;
};

struct HostCallPayload {
    std::uint8_t Operation;  // HostOperation
    std::uint8_t Reserved[3];
    std::int32_t Args[7];
    std::int32_t Result;
    std::uint32_t ExtraLength;
};

struct CallbackPayload {
    std::uint32_t Callback;  // the host's function the module calls
    std::uint32_t Request;   // completions: the request; monitor: 0
    std::uint16_t BlobCount;
    std::uint16_t Reserved;
};

struct MonitorPayload {
    std::uint16_t LabelLength;
    std::uint16_t FrameLength;
};

struct CallbackEndPayload {
    std::uint16_t Of;  // RecCompletion or RecMonitor
    std::uint16_t Reserved;
};

struct TimerPayload {
    std::uint32_t Callback;  // the module's timer callback, as CreateTimer gave it
    std::int32_t Value;
};

struct LostPayload {
    std::uint32_t Count;
};

struct EndPayload {
    std::uint8_t Reason;  // EndReason
    std::uint8_t Reserved[3];
    std::uint32_t Lost;
    std::uint64_t Records;
};

#pragma pack(pop)

// The bytes of a command's Params that the recorder copies before and after a
// call (0: none). Transactions use a 258-byte buffer: the data and, at
// offset 256, the retry counter.
inline constexpr std::uint32_t TransactionBufferBytes = 258;
inline constexpr std::uint32_t MaxTextBytes = 256;
inline constexpr std::uint32_t MaxListRows = 256;

}  // namespace vortan::tracefile
