// The records that the host and the module exchange, with the command codes,
// driver error codes and host status values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/callconv.h"
#include "platform/ptr32.h"

namespace vortan {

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

struct AttachParams {
    Ptr32<HostServiceFn> HostService;
    std::uint32_t HostValue;
};

struct TypeInfo {
    std::int16_t Word[3];
};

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

struct DataTypeEntry {
    Ptr32<const char> Name;
    std::int16_t Extent;
    std::int16_t Granule;
    std::int16_t AddressDivisor;
};

struct ErrorMapRow {
    std::uint32_t Code;
    std::int16_t HostStatus;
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

static_assert(offsetof(DataTypeEntry, Name) == 0);
static_assert(offsetof(DataTypeEntry, Extent) == 4);
static_assert(offsetof(DataTypeEntry, Granule) == 6);
static_assert(offsetof(DataTypeEntry, AddressDivisor) == 8);
static_assert(sizeof(DataTypeEntry) == 10);

static_assert(offsetof(ErrorMapRow, Code) == 0);
static_assert(offsetof(ErrorMapRow, HostStatus) == 4);
static_assert(sizeof(ErrorMapRow) == 6);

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

}  // namespace vortan
