/*
 * Hands out blocks from one fixed 64 MiB mapping by moving an offset upward. The first use of the
 * instance creates the mapping, alloc advances used_, and reset winds it back to zero, which ends
 * all earlier blocks at once.
 */
#include "bravik/low_arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// GCC says __SANITIZE_ADDRESS__, clang __has_feature(address_sanitizer).
#if defined(__SANITIZE_ADDRESS__)
#define ARENA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ARENA_ASAN 1
#endif
#endif

#if defined(ARENA_ASAN)
#include <sanitizer/asan_interface.h>
#define ARENA_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define ARENA_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define ARENA_POISON(p, n) ((void)(p), (void)(n))
#define ARENA_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace bravik {

namespace {
constexpr std::size_t ArenaSize = 64u << 20;
constexpr std::size_t Redzone = 32;
}  // namespace

Arena& Arena::instance() {
    static Arena arena;
    return arena;
}

Arena::Arena() {
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#if defined(MAP_32BIT)
    flags |= MAP_32BIT;
#endif
    void* p = mmap(nullptr, ArenaSize, PROT_READ | PROT_WRITE, flags, -1, 0);
    // Where MAP_32BIT is not defined the kernel may place the mapping anywhere, so its end address
    // is checked as well.
    if (p == MAP_FAILED || reinterpret_cast<std::uintptr_t>(p) + ArenaSize > 0xFFFFFFFFu) {
        std::fprintf(stderr, "host: no memory below 4 GiB for the arena\n");
        std::abort();
    }
    base_ = static_cast<unsigned char*>(p);
    ARENA_POISON(base_, ArenaSize);
}

void* Arena::alloc(std::size_t bytes) {
    // Leaves a redzone, then rounds up to 16: the first block starts at 32, and after 10 bytes
    // there (used_ 42) the next starts at 80.
    std::size_t start = (used_ + Redzone + 15) & ~std::size_t{15};
    if (start + bytes + Redzone > ArenaSize) {
        std::fprintf(stderr, "host: low memory arena exhausted\n");
        std::abort();
    }
    used_ = start + bytes;
    ARENA_UNPOISON(base_ + start, bytes);
    // reset does not clear old contents, so reused memory is zeroed here.
    std::memset(base_ + start, 0, bytes);
    return base_ + start;
}

void Arena::reset() {
    // Everything past used_ is still poisoned from the start.
    ARENA_POISON(base_, std::min(ArenaSize, used_ + Redzone));
    used_ = 0;
}

}  // namespace bravik
