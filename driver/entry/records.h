// The records of the module's own tables: the data-type table and the error
// map. The records the host exchanges with the module are in vortan/driver.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vortan/driver.h"

namespace vortan {

#pragma pack(push, 1)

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

static_assert(offsetof(DataTypeEntry, Name) == 0);
static_assert(offsetof(DataTypeEntry, Extent) == 4);
static_assert(offsetof(DataTypeEntry, Granule) == 6);
static_assert(offsetof(DataTypeEntry, AddressDivisor) == 8);
static_assert(sizeof(DataTypeEntry) == 10);

static_assert(offsetof(ErrorMapRow, Code) == 0);
static_assert(offsetof(ErrorMapRow, HostStatus) == 4);
static_assert(sizeof(ErrorMapRow) == 6);

}  // namespace vortan
