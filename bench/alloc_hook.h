// Counts the heap allocations of the whole process: every malloc, calloc,
// realloc and operator new goes through this binary's replacements.
#pragma once

#include <cstdint>

namespace benchhost {

std::uint64_t HeapAllocations();

}  // namespace benchhost
