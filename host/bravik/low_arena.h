// Host memory below 4 GiB for records, buffers, channel memory and unit
// tables: the module keeps 32-bit pointers to all of them. Each allocation
// is zero-filled and, under AddressSanitizer, surrounded by poisoned
// redzones.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>

namespace bravik {

class Arena {
public:
    static Arena& instance();
    void* alloc(std::size_t bytes);
    void reset();

    template <class T>
    T* make() {
        return static_cast<T*>(alloc(sizeof(T)));
    }
    char* text(const char* s) {
        auto* p = static_cast<char*>(alloc(std::strlen(s) + 1));
        std::memcpy(p, s, std::strlen(s) + 1);
        return p;
    }

private:
    Arena();
    unsigned char* base_ = nullptr;
    std::size_t used_ = 0;
};

}  // namespace bravik
