// Card configuration from the host's board and port lists (command 18).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ptr32.h"

namespace vortan {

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

inline constexpr int NameRowSize = 32;
inline constexpr int BoardRows = 1;
inline constexpr int PortRows = 1;

struct PortRow {
    char Name[NameRowSize];
    std::int16_t Board;
};

extern char BoardTable[BoardRows][NameRowSize];
extern std::int16_t BoardTableCount;
extern PortRow PortTable[PortRows];
extern std::int16_t PortTableCount;

// Whole-text comparison with A-Z equal to a-z. A null text equals nothing.
bool NamesEqual(const char* a, const char* b);

// 1 for success, 0 for failure.
std::int16_t initCard(const char* cardName, std::int16_t boardCount, std::int16_t portCount,
                      BoardDefinition* boards, PortDefinition* ports);
// 0 when the board was taken, 1 when it was refused.
std::int16_t InitBoard(BoardDefinition* board);
// 0 when the port was taken, 1 when it was refused.
std::int16_t initPort(PortDefinition* port, std::int16_t boardRow);

void ResetCardConfiguration();

}  // namespace vortan
