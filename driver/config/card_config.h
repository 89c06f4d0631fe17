// Card configuration from the host's board and port lists (command 18): the
// module's board and port tables. The records are in vortan/driver.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vortan/driver.h"

namespace vortan {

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
