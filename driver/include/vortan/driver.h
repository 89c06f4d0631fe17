// The module's public face: everything a host needs to load VORTAN and drive
// it through its one export, Driver.
//
// - the calling conventions of the boundary (VORTAN_CALL, BRAVIK_CALL);
// - Ptr32, the 4-byte pointer field of every record;
// - the callback types: Completion, the host service entry, timer callbacks
//   and the monitor;
// - the records the host and the module exchange, packed, each with the
//   static_asserts that pin its layout: RequestBlock, the parameter records
//   of commands 0, 1, 3 and 18, TypeInfo, DriverInfoBlock, BoardDefinition,
//   PortDefinition, UnitEntry, Statistics and the ChannelArea the host
//   supplies for the channel;
// - the command codes, the driver error codes, the host status values, the
//   data type codes and the codes of the host service entry;
// - Driver itself.
//
// The host library operations that the module imports (queues, port access,
// configuration values, the error report, the message box) are declared in
// vortan/bravik.h. Nothing else of the module is meant for a host.
//
// Two forms of the same records, byte for byte: compiled as C++17 or later
// (__cplusplus, or _MSVC_LANG for MSVC) the header gives the C++ form (namespace vortan, Ptr32<T> with its
// conversions, typed enums); compiled as C (C99 and later) or as C++ before
// C++17, or with VORTAN_C_RECORDS defined, it gives the C form: the same
// names with the prefix Vortan (VortanRequestBlock, VortanCmdRead,
// VortanPtr32, ...), Driver unchanged. Both pin every offset with layout
// checks (static_assert, C11 _Static_assert, or a negative array size in
// C99).
#pragma once

// The C++ form where the compiler offers C++17; the C form elsewhere. MSVC
// reports __cplusplus as 199711L unless /Zc:__cplusplus is given, and its
// language standard in _MSVC_LANG.
#if defined(__cplusplus) && !defined(VORTAN_C_RECORDS) && \
    (__cplusplus >= 201703L || (defined(_MSVC_LANG) && _MSVC_LANG >= 201703L))
#  define VORTAN_CXX_RECORDS 1
#endif

// ---- calling conventions and visibility -------------------------------------
//
// VORTAN_CALL is the convention of Driver and of every function that crosses
// the boundary through a record: Completion, the HostService entry, the timer
// callbacks and the monitor. BRAVIK_CALL is the convention of the host
// library's operations. On Linux both are the platform's only C convention;
// a Win32 build may select another one with -DVORTAN_CALLCONV=... . A host
// of the cdecl build of vortan.dll defines VORTAN_CDECL (before including
// this header, or -DVORTAN_CDECL), which makes both __cdecl.
#if defined(_WIN32)
#  if defined(VORTAN_CDECL)
#    if !defined(VORTAN_CALLCONV)
#      define VORTAN_CALLCONV __cdecl
#    endif
#    if !defined(BRAVIK_CALLCONV)
#      define BRAVIK_CALLCONV __cdecl
#    endif
#  endif
#  if !defined(VORTAN_CALLCONV)
#    define VORTAN_CALLCONV __stdcall
#  endif
#  if !defined(BRAVIK_CALLCONV)
#    define BRAVIK_CALLCONV __stdcall
#  endif
#  define VORTAN_EXPORT
#else
#  if !defined(VORTAN_CALLCONV)
#    define VORTAN_CALLCONV
#  endif
#  if !defined(BRAVIK_CALLCONV)
#    define BRAVIK_CALLCONV
#  endif
#  define VORTAN_EXPORT __attribute__((visibility("default")))
#endif

#define VORTAN_CALL VORTAN_CALLCONV
#define BRAVIK_CALL BRAVIK_CALLCONV

// ---- the host library's queue header ------------------------------------------

// A queue is a 10-byte header in channel memory whose bytes belong to the
// host library: the module never reads or writes them (vortan/bravik.h).
typedef struct BravikQueue {
    unsigned char bytes[10];
} BravikQueue;

#if defined(VORTAN_CXX_RECORDS)

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace vortan {

// ---- the 32-bit pointer field ---------------------------------------------------
//
// Records exchanged with the host are packed and carry 4-byte pointers on
// every build. Ptr32 holds the four bytes (alignment 1, so it may sit at any
// offset of a packed record) and converts them to and from a real pointer.
// Turning a pointer that does not fit in 32 bits into a field is a host
// fault that would silently corrupt the record, so it stops the process.

[[noreturn]] void PointerDoesNotFit(std::uintptr_t value);

template <class T>
struct Ptr32 {
    unsigned char bytes[4];

    std::uint32_t raw() const {
        std::uint32_t v;
        std::memcpy(&v, bytes, 4);
        return v;
    }
    void setRaw(std::uint32_t v) { std::memcpy(bytes, &v, 4); }

    T* get() const {
        return reinterpret_cast<T*>(static_cast<std::uintptr_t>(raw()));
    }
    bool isNull() const { return raw() == 0; }

    static std::uint32_t toRaw(T* p) {
        auto v = reinterpret_cast<std::uintptr_t>(p);
        if (v > 0xFFFFFFFFu) PointerDoesNotFit(v);
        return static_cast<std::uint32_t>(v);
    }
    static Ptr32 of(T* p) {
        Ptr32 r;
        r.setRaw(toRaw(p));
        return r;
    }
    void set(T* p) { setRaw(toRaw(p)); }
};

static_assert(sizeof(Ptr32<int>) == 4 && alignof(Ptr32<int>) == 1);
static_assert(std::is_trivially_copyable_v<Ptr32<int>>);

// ---- callbacks, requests, driver information -----------------------------------

struct RequestBlock;

using CompletionFn = void VORTAN_CALL(RequestBlock* request);
using HostServiceFn = std::int32_t VORTAN_CALL(std::int32_t code, std::int32_t arg1,
                                              std::int32_t arg2);
using TimerCallbackFn = void VORTAN_CALL(std::int32_t value);
using MonitorFn = void VORTAN_CALL(const char* label, const std::uint8_t* buffer,
                                  std::uint16_t length);

#pragma pack(push, 1)

struct RequestBlock {
    std::uint8_t HostHeader[12];  // the host's own; the module never touches it
    std::uint8_t Busy;
    std::int8_t Command;
    std::int16_t Channel;
    std::uint8_t HostReserved1[6];
    Ptr32<void> Params;
    std::int16_t Unit;
    std::uint8_t Qualifier;
    std::int16_t ElementBits;
    std::int32_t DataType;
    std::int32_t Address;
    std::int16_t Count;
    std::int16_t Status;
    std::int16_t SubStatus;
    std::uint32_t DriverError;
    std::uint32_t Timing;
    std::uint8_t HostReserved2[4];
    Ptr32<CompletionFn> Completion;
};

// Command 0, Attach: the host service entry (codes below, ServiceCode).
struct AttachParams {
    Ptr32<HostServiceFn> HostService;
    std::uint32_t HostValue;
};

// What command 9 writes to Params: the element width and the elements per
// block.
struct TypeInfo {
    std::int16_t Word[3];
};

// Command 16 writes the 32-bit address of the module's DriverInfoBlock to
// Params.
struct DriverInfoBlock {
    std::int16_t Version;          // 2
    std::int16_t ChannelAreaSize;  // 1223
    std::int16_t Reserved4;
    std::int16_t UnitEntrySize;  // 4
    std::int16_t Reserved8;
    std::int16_t RetryCounterOffset;  // 256
    std::int16_t RetryCounterSize;    // 2
    std::int16_t DataBytes;           // 256
    std::int16_t KeepWriteStatus;
    std::int16_t RetryCount;
    std::int16_t CycleDelay;
    std::int16_t ReplyWait;
    std::int16_t Reserved24;  // 3
    std::int16_t Reserved26;
    std::uint32_t Reserved28;  // 8000
    char Banner[64];
    char ShortName[32];
};

#pragma pack(pop)

static_assert(offsetof(RequestBlock, Busy) == 12);
static_assert(offsetof(RequestBlock, Command) == 13);
static_assert(offsetof(RequestBlock, Channel) == 14);
static_assert(offsetof(RequestBlock, Params) == 22);
static_assert(offsetof(RequestBlock, Unit) == 26);
static_assert(offsetof(RequestBlock, Qualifier) == 28);
static_assert(offsetof(RequestBlock, ElementBits) == 29);
static_assert(offsetof(RequestBlock, DataType) == 31);
static_assert(offsetof(RequestBlock, Address) == 35);
static_assert(offsetof(RequestBlock, Count) == 39);
static_assert(offsetof(RequestBlock, Status) == 41);
static_assert(offsetof(RequestBlock, SubStatus) == 43);
static_assert(offsetof(RequestBlock, DriverError) == 45);
static_assert(offsetof(RequestBlock, Timing) == 49);
static_assert(offsetof(RequestBlock, Completion) == 57);
static_assert(sizeof(RequestBlock) == 61);

static_assert(offsetof(AttachParams, HostService) == 0);
static_assert(offsetof(AttachParams, HostValue) == 4);
static_assert(sizeof(AttachParams) == 8);

static_assert(sizeof(TypeInfo) == 6);

static_assert(offsetof(DriverInfoBlock, ChannelAreaSize) == 2);
static_assert(offsetof(DriverInfoBlock, UnitEntrySize) == 6);
static_assert(offsetof(DriverInfoBlock, RetryCounterOffset) == 10);
static_assert(offsetof(DriverInfoBlock, RetryCounterSize) == 12);
static_assert(offsetof(DriverInfoBlock, DataBytes) == 14);
static_assert(offsetof(DriverInfoBlock, KeepWriteStatus) == 16);
static_assert(offsetof(DriverInfoBlock, RetryCount) == 18);
static_assert(offsetof(DriverInfoBlock, CycleDelay) == 20);
static_assert(offsetof(DriverInfoBlock, ReplyWait) == 22);
static_assert(offsetof(DriverInfoBlock, Reserved24) == 24);
static_assert(offsetof(DriverInfoBlock, Reserved26) == 26);
static_assert(offsetof(DriverInfoBlock, Reserved28) == 28);
static_assert(offsetof(DriverInfoBlock, Banner) == 32);
static_assert(offsetof(DriverInfoBlock, ShortName) == 96);
static_assert(sizeof(DriverInfoBlock) == 128);

// ---- codes ---------------------------------------------------------------------

// Command codes.
enum Command : std::int8_t {
    CmdAttach = 0,
    CmdOpenChannel = 1,
    CmdInitChannel = 2,
    CmdInitUnit = 3,
    CmdRead = 4,
    CmdWrite = 5,
    CmdCancel = 7,
    CmdReceive = 8,
    CmdGetTypeInfo = 9,
    CmdReleaseUnit = 10,
    CmdAbort = 11,
    CmdCloseChannel = 12,
    CmdFormatAddress = 13,
    CmdGetStatistics = 14,
    CmdSetMonitor = 15,
    CmdGetDriverInfo = 16,
    CmdProbeUnit = 17,
    CmdInitCard = 18,
    CmdNoOperation = 19,
    CmdReadAlt = 20,
    CmdWriteAlt = 21,
    CmdPing = 22,
};

// Driver error codes.
enum DriverErrorCode : std::uint32_t {
    ErrNone = 0,
    ErrNotHandled = 15,
    ErrTimerCreate = 16,
    ErrNoFreeChannel = 17,
    ErrChannelNotOpen = 18,
    ErrNotQueued = 19,
    ErrTimeout = 21,
    ErrUnitNotClaimed = 22,
    ErrUnitTimeouts = 23,
    ErrBadDataType = 25,
    ErrNoUnitRow = 26,
    ErrHardware = 33,
};

// Host status values.
inline constexpr std::int16_t StatusAborted = 8194;      // 0x2002
inline constexpr std::int16_t StatusUntranslated = 8200;  // 0x2008

// Data type codes.
enum DataTypeCode : std::int32_t {
    TypeDI = 1,
    TypeDO = 2,
    TypeAI = 3,
    TypeAO = 4,
    TypeCN = 5,
};

// Codes of the host service entry (AttachParams::HostService). Without an
// attached entry the module gives every call its default and calls nothing.
enum ServiceCode : std::int32_t {
    ServiceCreateTimer = 0,
    ServiceArmTimer = 1,
    ServiceStopTimer = 2,
    ServiceDeleteTimer = 3,
    ServiceStartTiming = 4,
    ServiceEndTiming = 5,
};

// ---- the channel: statistics, unit rows and the channel area ---------------------
//
// The host supplies the ChannelArea (and the UnitEntry rows) with command 1;
// the module owns its contents while the channel is open.

inline constexpr int CounterCount = 24;
inline constexpr int LabelCount = 20;
inline constexpr int FrameBufferSize = 500;

// Counter indexes.
inline constexpr int CounterGivenUp = 0;
inline constexpr int CounterRetries = 1;
inline constexpr int CounterRejected = 2;

// Channel states.
inline constexpr std::int32_t StateIdle = 0;
inline constexpr std::int32_t StateScheduled = 1;
inline constexpr std::int32_t StateRunning = 2;

#pragma pack(push, 1)

struct Statistics {
    std::int32_t Counters[CounterCount];
    Ptr32<const char> Labels[LabelCount];
};

struct UnitEntry {
    std::uint8_t UnitAddress;
    std::uint8_t InUse;
    std::uint16_t TimeoutCount;
};

struct ChannelArea {
    std::uint8_t TraceMode;
    Ptr32<MonitorFn> Monitor;
    Statistics Stats;
    std::int16_t UnitCount;
    Ptr32<UnitEntry> Units;
    std::int16_t ChannelIndex;
    std::int32_t State;
    BravikQueue SendQueue;
    BravikQueue ReplyQueue;
    std::int16_t TimeoutTimer;
    std::int16_t CycleTimer;
    std::int16_t TraceError;
    std::uint8_t TxBuffer[FrameBufferSize];
    std::uint16_t TxLength;
    std::uint8_t RxBuffer[FrameBufferSize];
    std::uint16_t RxLength;
};

#pragma pack(pop)

static_assert(offsetof(Statistics, Counters) == 0);
static_assert(offsetof(Statistics, Labels) == 96);
static_assert(sizeof(Statistics) == 176);

static_assert(offsetof(UnitEntry, UnitAddress) == 0);
static_assert(offsetof(UnitEntry, InUse) == 1);
static_assert(offsetof(UnitEntry, TimeoutCount) == 2);
static_assert(sizeof(UnitEntry) == 4);

static_assert(offsetof(ChannelArea, TraceMode) == 0);
static_assert(offsetof(ChannelArea, Monitor) == 1);
static_assert(offsetof(ChannelArea, Stats) == 5);
static_assert(offsetof(ChannelArea, UnitCount) == 181);
static_assert(offsetof(ChannelArea, Units) == 183);
static_assert(offsetof(ChannelArea, ChannelIndex) == 187);
static_assert(offsetof(ChannelArea, State) == 189);
static_assert(offsetof(ChannelArea, SendQueue) == 193);
static_assert(offsetof(ChannelArea, ReplyQueue) == 203);
static_assert(offsetof(ChannelArea, TimeoutTimer) == 213);
static_assert(offsetof(ChannelArea, CycleTimer) == 215);
static_assert(offsetof(ChannelArea, TraceError) == 217);
static_assert(offsetof(ChannelArea, TxBuffer) == 219);
static_assert(offsetof(ChannelArea, TxLength) == 719);
static_assert(offsetof(ChannelArea, RxBuffer) == 721);
static_assert(offsetof(ChannelArea, RxLength) == 1221);
static_assert(sizeof(ChannelArea) == 1223);

// ---- parameter records ------------------------------------------------------------

// Command 1, OpenChannel.
#pragma pack(push, 1)

struct OpenChannelParams {
    std::int16_t UnitCount;
    Ptr32<ChannelArea> Area;
    Ptr32<UnitEntry> Units;
    std::uint8_t Reserved[2];
    char ChannelName[1];  // NUL-terminated text that runs on past the record's fixed part
};

#pragma pack(pop)

static_assert(offsetof(OpenChannelParams, UnitCount) == 0);
static_assert(offsetof(OpenChannelParams, Area) == 2);
static_assert(offsetof(OpenChannelParams, Units) == 6);
static_assert(offsetof(OpenChannelParams, Reserved) == 10);
static_assert(offsetof(OpenChannelParams, ChannelName) == 12);

// Command 3, InitUnit: Params points to a buffer that holds, at this offset,
// the 32-bit pointer of the unit's address as NUL-terminated decimal text.
// The request then runs as a transaction with the same buffer as its data
// buffer (retry counter at 256, reply at 0), so it holds at least 258 bytes.
inline constexpr std::size_t InitUnitAddressTextOffset = 14;

// Command 18, initCard: the host's board and port lists.
#pragma pack(push, 1)

struct BoardDefinition {
    Ptr32<const char> CardName;
    Ptr32<const char> BoardName;
    Ptr32<const char> DriverName;
    std::int32_t BoardNumber;
    std::int16_t IoAddress;
    std::uint8_t Reserved[6];
    std::uint8_t Claimed;
};

struct PortDefinition {
    Ptr32<const char> CardName;
    Ptr32<const char> PortName;
    Ptr32<const char> BoardName;
    std::uint8_t Reserved[15];
};

struct InitCardParams {
    std::int16_t BoardCount;
    std::int16_t PortCount;
    Ptr32<BoardDefinition> Boards;
    Ptr32<PortDefinition> Ports;
    Ptr32<const char> CardName;
};

#pragma pack(pop)

static_assert(offsetof(BoardDefinition, CardName) == 0);
static_assert(offsetof(BoardDefinition, BoardName) == 4);
static_assert(offsetof(BoardDefinition, DriverName) == 8);
static_assert(offsetof(BoardDefinition, BoardNumber) == 12);
static_assert(offsetof(BoardDefinition, IoAddress) == 16);
static_assert(offsetof(BoardDefinition, Reserved) == 18);
static_assert(offsetof(BoardDefinition, Claimed) == 24);
static_assert(sizeof(BoardDefinition) == 25);

static_assert(offsetof(PortDefinition, CardName) == 0);
static_assert(offsetof(PortDefinition, PortName) == 4);
static_assert(offsetof(PortDefinition, BoardName) == 8);
static_assert(offsetof(PortDefinition, Reserved) == 12);
static_assert(sizeof(PortDefinition) == 27);

static_assert(offsetof(InitCardParams, BoardCount) == 0);
static_assert(offsetof(InitCardParams, PortCount) == 2);
static_assert(offsetof(InitCardParams, Boards) == 4);
static_assert(offsetof(InitCardParams, Ports) == 8);
static_assert(offsetof(InitCardParams, CardName) == 12);
static_assert(sizeof(InitCardParams) == 16);

}  // namespace vortan

// The request record under its C name, as vortan/bravik.h declares the host
// library with it.
typedef vortan::RequestBlock VortanRequestBlock;

// The module's one export.
extern "C" VORTAN_EXPORT std::int32_t VORTAN_CALL Driver(vortan::RequestBlock* request);


#else

// ---- the C form ----------------------------------------------------------------
#include <stddef.h>
#include <stdint.h>

#if defined(__cplusplus)
#  define VORTAN_LAYOUT_CHECK(condition, name) static_assert(condition, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#  define VORTAN_LAYOUT_CHECK(condition, name) _Static_assert(condition, #name)
#else
#  define VORTAN_LAYOUT_CHECK(condition, name) \
     typedef char vortan_layout_check_##name[(condition) ? 1 : -1]
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The 4-byte pointer field of every record (alignment 1). VortanPtr32Set
// stores a pointer and returns 1, or returns 0 and leaves the field as it
// was when the pointer does not fit in 32 bits; VortanPtr32Get reads it.
typedef struct VortanPtr32 {
    unsigned char bytes[4];
} VortanPtr32;

static inline int VortanPtr32Set(VortanPtr32* field, const void* pointer) {
    uintptr_t v = (uintptr_t)pointer;
    if (v > 0xFFFFFFFFu) return 0;
    field->bytes[0] = (unsigned char)(v & 0xFFu);
    field->bytes[1] = (unsigned char)((v >> 8) & 0xFFu);
    field->bytes[2] = (unsigned char)((v >> 16) & 0xFFu);
    field->bytes[3] = (unsigned char)((v >> 24) & 0xFFu);
    return 1;
}

static inline void* VortanPtr32Get(const VortanPtr32* field) {
    uintptr_t v = (uintptr_t)field->bytes[0] | ((uintptr_t)field->bytes[1] << 8) |
                  ((uintptr_t)field->bytes[2] << 16) | ((uintptr_t)field->bytes[3] << 24);
    return (void*)v;
}

VORTAN_LAYOUT_CHECK(sizeof(VortanPtr32) == 4, Ptr32_size);

struct VortanRequestBlock;

// The callback types (function types; their pointers go into VortanPtr32
// fields).
typedef void VORTAN_CALL VortanCompletionFn(struct VortanRequestBlock* request);
typedef int32_t VORTAN_CALL VortanHostServiceFn(int32_t code, int32_t arg1, int32_t arg2);
typedef void VORTAN_CALL VortanTimerCallbackFn(int32_t value);
typedef void VORTAN_CALL VortanMonitorFn(const char* label, const uint8_t* buffer,
                                        uint16_t length);

#pragma pack(push, 1)

typedef struct VortanRequestBlock {
    uint8_t HostHeader[12];  // the host's own; the module never touches it
    uint8_t Busy;
    int8_t Command;
    int16_t Channel;
    uint8_t HostReserved1[6];
    VortanPtr32 Params;
    int16_t Unit;
    uint8_t Qualifier;
    int16_t ElementBits;
    int32_t DataType;
    int32_t Address;
    int16_t Count;
    int16_t Status;
    int16_t SubStatus;
    uint32_t DriverError;
    uint32_t Timing;
    uint8_t HostReserved2[4];
    VortanPtr32 Completion;  // VortanCompletionFn*
} VortanRequestBlock;

// Command 0, Attach: the host service entry (VortanService... codes).
typedef struct VortanAttachParams {
    VortanPtr32 HostService;  // VortanHostServiceFn*
    uint32_t HostValue;
} VortanAttachParams;

// What command 9 writes to Params: the element width and the elements per
// block.
typedef struct VortanTypeInfo {
    int16_t Word[3];
} VortanTypeInfo;

// Command 16 writes the 32-bit address of the module's driver information
// block to Params.
typedef struct VortanDriverInfoBlock {
    int16_t Version;          // 2
    int16_t ChannelAreaSize;  // 1223
    int16_t Reserved4;
    int16_t UnitEntrySize;  // 4
    int16_t Reserved8;
    int16_t RetryCounterOffset;  // 256
    int16_t RetryCounterSize;    // 2
    int16_t DataBytes;           // 256
    int16_t KeepWriteStatus;
    int16_t RetryCount;
    int16_t CycleDelay;
    int16_t ReplyWait;
    int16_t Reserved24;  // 3
    int16_t Reserved26;
    uint32_t Reserved28;  // 8000
    char Banner[64];
    char ShortName[32];
} VortanDriverInfoBlock;

#pragma pack(pop)

VORTAN_LAYOUT_CHECK(offsetof(VortanRequestBlock, Busy) == 12, RequestBlock_Busy);
VORTAN_LAYOUT_CHECK(offsetof(VortanRequestBlock, Command) == 13, RequestBlock_Command);
VORTAN_LAYOUT_CHECK(offsetof(VortanRequestBlock, Channel) == 14, RequestBlock_Channel);
VORTAN_LAYOUT_CHECK(offsetof(VortanRequestBlock, Params) == 22, RequestBlock_Params);
VORTAN_LAYOUT_CHECK(offsetof(VortanRequestBlock, Unit) == 26, RequestBlock_Unit);
VORTAN_LAYOUT_CHECK(offsetof(VortanRequestBlock, Qualifier) == 28, RequestBlock_Qualifier);
VORTAN_LAYOUT_CHECK(offsetof(VortanRequestBlock, ElementBits) == 29, RequestBlock_ElementBits);
VORTAN_LAYOUT_CHECK(offsetof(VortanRequestBlock, DataType) == 31, RequestBlock_DataType);
VORTAN_LAYOUT_CHECK(offsetof(VortanRequestBlock, Address) == 35, RequestBlock_Address);
VORTAN_LAYOUT_CHECK(offsetof(VortanRequestBlock, Count) == 39, RequestBlock_Count);
VORTAN_LAYOUT_CHECK(offsetof(VortanRequestBlock, Status) == 41, RequestBlock_Status);
VORTAN_LAYOUT_CHECK(offsetof(VortanRequestBlock, SubStatus) == 43, RequestBlock_SubStatus);
VORTAN_LAYOUT_CHECK(offsetof(VortanRequestBlock, DriverError) == 45, RequestBlock_DriverError);
VORTAN_LAYOUT_CHECK(offsetof(VortanRequestBlock, Timing) == 49, RequestBlock_Timing);
VORTAN_LAYOUT_CHECK(offsetof(VortanRequestBlock, Completion) == 57, RequestBlock_Completion);
VORTAN_LAYOUT_CHECK(sizeof(VortanRequestBlock) == 61, RequestBlock_size);

VORTAN_LAYOUT_CHECK(offsetof(VortanAttachParams, HostService) == 0, AttachParams_HostService);
VORTAN_LAYOUT_CHECK(offsetof(VortanAttachParams, HostValue) == 4, AttachParams_HostValue);
VORTAN_LAYOUT_CHECK(sizeof(VortanAttachParams) == 8, AttachParams_size);

VORTAN_LAYOUT_CHECK(sizeof(VortanTypeInfo) == 6, TypeInfo_size);

VORTAN_LAYOUT_CHECK(offsetof(VortanDriverInfoBlock, ChannelAreaSize) == 2, DriverInfo_ChannelAreaSize);
VORTAN_LAYOUT_CHECK(offsetof(VortanDriverInfoBlock, UnitEntrySize) == 6, DriverInfo_UnitEntrySize);
VORTAN_LAYOUT_CHECK(offsetof(VortanDriverInfoBlock, RetryCounterOffset) == 10, DriverInfo_RetryCounterOffset);
VORTAN_LAYOUT_CHECK(offsetof(VortanDriverInfoBlock, RetryCounterSize) == 12, DriverInfo_RetryCounterSize);
VORTAN_LAYOUT_CHECK(offsetof(VortanDriverInfoBlock, DataBytes) == 14, DriverInfo_DataBytes);
VORTAN_LAYOUT_CHECK(offsetof(VortanDriverInfoBlock, KeepWriteStatus) == 16, DriverInfo_KeepWriteStatus);
VORTAN_LAYOUT_CHECK(offsetof(VortanDriverInfoBlock, RetryCount) == 18, DriverInfo_RetryCount);
VORTAN_LAYOUT_CHECK(offsetof(VortanDriverInfoBlock, CycleDelay) == 20, DriverInfo_CycleDelay);
VORTAN_LAYOUT_CHECK(offsetof(VortanDriverInfoBlock, ReplyWait) == 22, DriverInfo_ReplyWait);
VORTAN_LAYOUT_CHECK(offsetof(VortanDriverInfoBlock, Reserved24) == 24, DriverInfo_Reserved24);
VORTAN_LAYOUT_CHECK(offsetof(VortanDriverInfoBlock, Reserved26) == 26, DriverInfo_Reserved26);
VORTAN_LAYOUT_CHECK(offsetof(VortanDriverInfoBlock, Reserved28) == 28, DriverInfo_Reserved28);
VORTAN_LAYOUT_CHECK(offsetof(VortanDriverInfoBlock, Banner) == 32, DriverInfo_Banner);
VORTAN_LAYOUT_CHECK(offsetof(VortanDriverInfoBlock, ShortName) == 96, DriverInfo_ShortName);
VORTAN_LAYOUT_CHECK(sizeof(VortanDriverInfoBlock) == 128, DriverInfo_size);

// Command codes.
enum VortanCommand {
    VortanCmdAttach = 0,
    VortanCmdOpenChannel = 1,
    VortanCmdInitChannel = 2,
    VortanCmdInitUnit = 3,
    VortanCmdRead = 4,
    VortanCmdWrite = 5,
    VortanCmdCancel = 7,
    VortanCmdReceive = 8,
    VortanCmdGetTypeInfo = 9,
    VortanCmdReleaseUnit = 10,
    VortanCmdAbort = 11,
    VortanCmdCloseChannel = 12,
    VortanCmdFormatAddress = 13,
    VortanCmdGetStatistics = 14,
    VortanCmdSetMonitor = 15,
    VortanCmdGetDriverInfo = 16,
    VortanCmdProbeUnit = 17,
    VortanCmdInitCard = 18,
    VortanCmdNoOperation = 19,
    VortanCmdReadAlt = 20,
    VortanCmdWriteAlt = 21,
    VortanCmdPing = 22
};

// Driver error codes.
enum VortanDriverErrorCode {
    VortanErrNone = 0,
    VortanErrNotHandled = 15,
    VortanErrTimerCreate = 16,
    VortanErrNoFreeChannel = 17,
    VortanErrChannelNotOpen = 18,
    VortanErrNotQueued = 19,
    VortanErrTimeout = 21,
    VortanErrUnitNotClaimed = 22,
    VortanErrUnitTimeouts = 23,
    VortanErrBadDataType = 25,
    VortanErrNoUnitRow = 26,
    VortanErrHardware = 33
};

// Host status values, data type codes, codes of the host service entry.
enum VortanStatus { VortanStatusAborted = 8194, VortanStatusUntranslated = 8200 };
enum VortanDataTypeCode {
    VortanTypeDI = 1,
    VortanTypeDO = 2,
    VortanTypeAI = 3,
    VortanTypeAO = 4,
    VortanTypeCN = 5
};
enum VortanServiceCode {
    VortanServiceCreateTimer = 0,
    VortanServiceArmTimer = 1,
    VortanServiceStopTimer = 2,
    VortanServiceDeleteTimer = 3,
    VortanServiceStartTiming = 4,
    VortanServiceEndTiming = 5
};

// The channel: statistics, unit rows and the channel area the host supplies
// with command 1.
enum VortanChannelSizes {
    VortanCounterCount = 24,
    VortanLabelCount = 20,
    VortanFrameBufferSize = 500
};
enum VortanCounterIndex {
    VortanCounterGivenUp = 0,
    VortanCounterRetries = 1,
    VortanCounterRejected = 2
};
enum VortanChannelState { VortanStateIdle = 0, VortanStateScheduled = 1, VortanStateRunning = 2 };

#pragma pack(push, 1)

typedef struct VortanStatistics {
    int32_t Counters[VortanCounterCount];
    VortanPtr32 Labels[VortanLabelCount];  // const char*
} VortanStatistics;

typedef struct VortanUnitEntry {
    uint8_t UnitAddress;
    uint8_t InUse;
    uint16_t TimeoutCount;
} VortanUnitEntry;

typedef struct VortanChannelArea {
    uint8_t TraceMode;
    VortanPtr32 Monitor;  // VortanMonitorFn*
    VortanStatistics Stats;
    int16_t UnitCount;
    VortanPtr32 Units;  // VortanUnitEntry*
    int16_t ChannelIndex;
    int32_t State;
    BravikQueue SendQueue;
    BravikQueue ReplyQueue;
    int16_t TimeoutTimer;
    int16_t CycleTimer;
    int16_t TraceError;
    uint8_t TxBuffer[VortanFrameBufferSize];
    uint16_t TxLength;
    uint8_t RxBuffer[VortanFrameBufferSize];
    uint16_t RxLength;
} VortanChannelArea;

// Command 1, OpenChannel.
typedef struct VortanOpenChannelParams {
    int16_t UnitCount;
    VortanPtr32 Area;   // VortanChannelArea*
    VortanPtr32 Units;  // VortanUnitEntry*
    uint8_t Reserved[2];
    char ChannelName[1];  // NUL-terminated text that runs on past the record's fixed part
} VortanOpenChannelParams;

// Command 18, initCard: the host's board and port lists.
typedef struct VortanBoardDefinition {
    VortanPtr32 CardName;    // const char*
    VortanPtr32 BoardName;   // const char*
    VortanPtr32 DriverName;  // const char*
    int32_t BoardNumber;
    int16_t IoAddress;
    uint8_t Reserved[6];
    uint8_t Claimed;
} VortanBoardDefinition;

typedef struct VortanPortDefinition {
    VortanPtr32 CardName;   // const char*
    VortanPtr32 PortName;   // const char*
    VortanPtr32 BoardName;  // const char*
    uint8_t Reserved[15];
} VortanPortDefinition;

typedef struct VortanInitCardParams {
    int16_t BoardCount;
    int16_t PortCount;
    VortanPtr32 Boards;    // VortanBoardDefinition*
    VortanPtr32 Ports;     // VortanPortDefinition*
    VortanPtr32 CardName;  // const char*
} VortanInitCardParams;

#pragma pack(pop)

// Command 3, InitUnit: Params points to a buffer of at least 258 bytes that
// holds, at this offset, the 32-bit pointer of the unit's address as
// NUL-terminated decimal text.
enum VortanInitUnitLayout { VortanInitUnitAddressTextOffset = 14 };

VORTAN_LAYOUT_CHECK(offsetof(VortanStatistics, Counters) == 0, Statistics_Counters);
VORTAN_LAYOUT_CHECK(offsetof(VortanStatistics, Labels) == 96, Statistics_Labels);
VORTAN_LAYOUT_CHECK(sizeof(VortanStatistics) == 176, Statistics_size);

VORTAN_LAYOUT_CHECK(offsetof(VortanUnitEntry, UnitAddress) == 0, UnitEntry_UnitAddress);
VORTAN_LAYOUT_CHECK(offsetof(VortanUnitEntry, InUse) == 1, UnitEntry_InUse);
VORTAN_LAYOUT_CHECK(offsetof(VortanUnitEntry, TimeoutCount) == 2, UnitEntry_TimeoutCount);
VORTAN_LAYOUT_CHECK(sizeof(VortanUnitEntry) == 4, UnitEntry_size);

VORTAN_LAYOUT_CHECK(offsetof(VortanChannelArea, TraceMode) == 0, ChannelArea_TraceMode);
VORTAN_LAYOUT_CHECK(offsetof(VortanChannelArea, Monitor) == 1, ChannelArea_Monitor);
VORTAN_LAYOUT_CHECK(offsetof(VortanChannelArea, Stats) == 5, ChannelArea_Stats);
VORTAN_LAYOUT_CHECK(offsetof(VortanChannelArea, UnitCount) == 181, ChannelArea_UnitCount);
VORTAN_LAYOUT_CHECK(offsetof(VortanChannelArea, Units) == 183, ChannelArea_Units);
VORTAN_LAYOUT_CHECK(offsetof(VortanChannelArea, ChannelIndex) == 187, ChannelArea_ChannelIndex);
VORTAN_LAYOUT_CHECK(offsetof(VortanChannelArea, State) == 189, ChannelArea_State);
VORTAN_LAYOUT_CHECK(offsetof(VortanChannelArea, SendQueue) == 193, ChannelArea_SendQueue);
VORTAN_LAYOUT_CHECK(offsetof(VortanChannelArea, ReplyQueue) == 203, ChannelArea_ReplyQueue);
VORTAN_LAYOUT_CHECK(offsetof(VortanChannelArea, TimeoutTimer) == 213, ChannelArea_TimeoutTimer);
VORTAN_LAYOUT_CHECK(offsetof(VortanChannelArea, CycleTimer) == 215, ChannelArea_CycleTimer);
VORTAN_LAYOUT_CHECK(offsetof(VortanChannelArea, TraceError) == 217, ChannelArea_TraceError);
VORTAN_LAYOUT_CHECK(offsetof(VortanChannelArea, TxBuffer) == 219, ChannelArea_TxBuffer);
VORTAN_LAYOUT_CHECK(offsetof(VortanChannelArea, TxLength) == 719, ChannelArea_TxLength);
VORTAN_LAYOUT_CHECK(offsetof(VortanChannelArea, RxBuffer) == 721, ChannelArea_RxBuffer);
VORTAN_LAYOUT_CHECK(offsetof(VortanChannelArea, RxLength) == 1221, ChannelArea_RxLength);
VORTAN_LAYOUT_CHECK(sizeof(VortanChannelArea) == 1223, ChannelArea_size);

VORTAN_LAYOUT_CHECK(offsetof(VortanOpenChannelParams, UnitCount) == 0, OpenChannel_UnitCount);
VORTAN_LAYOUT_CHECK(offsetof(VortanOpenChannelParams, Area) == 2, OpenChannel_Area);
VORTAN_LAYOUT_CHECK(offsetof(VortanOpenChannelParams, Units) == 6, OpenChannel_Units);
VORTAN_LAYOUT_CHECK(offsetof(VortanOpenChannelParams, Reserved) == 10, OpenChannel_Reserved);
VORTAN_LAYOUT_CHECK(offsetof(VortanOpenChannelParams, ChannelName) == 12, OpenChannel_ChannelName);

VORTAN_LAYOUT_CHECK(offsetof(VortanBoardDefinition, CardName) == 0, Board_CardName);
VORTAN_LAYOUT_CHECK(offsetof(VortanBoardDefinition, BoardName) == 4, Board_BoardName);
VORTAN_LAYOUT_CHECK(offsetof(VortanBoardDefinition, DriverName) == 8, Board_DriverName);
VORTAN_LAYOUT_CHECK(offsetof(VortanBoardDefinition, BoardNumber) == 12, Board_BoardNumber);
VORTAN_LAYOUT_CHECK(offsetof(VortanBoardDefinition, IoAddress) == 16, Board_IoAddress);
VORTAN_LAYOUT_CHECK(offsetof(VortanBoardDefinition, Reserved) == 18, Board_Reserved);
VORTAN_LAYOUT_CHECK(offsetof(VortanBoardDefinition, Claimed) == 24, Board_Claimed);
VORTAN_LAYOUT_CHECK(sizeof(VortanBoardDefinition) == 25, Board_size);

VORTAN_LAYOUT_CHECK(offsetof(VortanPortDefinition, CardName) == 0, Port_CardName);
VORTAN_LAYOUT_CHECK(offsetof(VortanPortDefinition, PortName) == 4, Port_PortName);
VORTAN_LAYOUT_CHECK(offsetof(VortanPortDefinition, BoardName) == 8, Port_BoardName);
VORTAN_LAYOUT_CHECK(offsetof(VortanPortDefinition, Reserved) == 12, Port_Reserved);
VORTAN_LAYOUT_CHECK(sizeof(VortanPortDefinition) == 27, Port_size);

VORTAN_LAYOUT_CHECK(offsetof(VortanInitCardParams, BoardCount) == 0, InitCard_BoardCount);
VORTAN_LAYOUT_CHECK(offsetof(VortanInitCardParams, PortCount) == 2, InitCard_PortCount);
VORTAN_LAYOUT_CHECK(offsetof(VortanInitCardParams, Boards) == 4, InitCard_Boards);
VORTAN_LAYOUT_CHECK(offsetof(VortanInitCardParams, Ports) == 8, InitCard_Ports);
VORTAN_LAYOUT_CHECK(offsetof(VortanInitCardParams, CardName) == 12, InitCard_CardName);
VORTAN_LAYOUT_CHECK(sizeof(VortanInitCardParams) == 16, InitCard_size);

// The module's one export.
VORTAN_EXPORT int32_t VORTAN_CALL Driver(VortanRequestBlock* request);

#ifdef __cplusplus
}
#endif

#endif  // VORTAN_CXX_RECORDS
