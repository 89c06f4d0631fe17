// The counting allocation hook. The replacements count and then hand the
// request to the C library's own allocator, so free, operator delete and
// everything else stay as they are.
#include "alloc_hook.h"

#include <cstddef>
#include <cstdlib>
#include <new>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
}

namespace {
// Plain integer: the benchmarks run on one thread, and the hook must not
// allocate or take a lock of its own.
std::uint64_t Allocations = 0;

void* Allocate(std::size_t size) {
    ++Allocations;
    return __libc_malloc(size == 0 ? 1 : size);
}
}  // namespace

namespace benchhost {
std::uint64_t HeapAllocations() { return Allocations; }
}  // namespace benchhost

extern "C" {

void* malloc(std::size_t size) {
    ++Allocations;
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
    ++Allocations;
    return __libc_calloc(count, size);
}

void* realloc(void* block, std::size_t size) {
    ++Allocations;
    return __libc_realloc(block, size);
}

}  // extern "C"

void* operator new(std::size_t size) {
    void* p = Allocate(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void* operator new[](std::size_t size) {
    void* p = Allocate(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
