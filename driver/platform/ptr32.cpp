/*
 * Prints the offending pointer to stderr, then aborts.
 */
#include "vortan/driver.h"

#include <cstdio>

namespace vortan {

void PointerDoesNotFit(std::uintptr_t value) {
    // The cast matches %llx where uintptr_t is narrower.
    std::fprintf(stderr, "VORTAN: pointer 0x%llx does not fit in a 32-bit record field\n",
                 static_cast<unsigned long long>(value));
    std::abort();
}

}  // namespace vortan
