// A 32-bit pointer field as it stands in the host's records.
//
// Records exchanged with the host are packed and carry 4-byte pointers on
// every build. Ptr32 holds the four bytes (alignment 1, so it may sit at any
// offset of a packed record) and converts them to and from a real pointer.
// Turning a pointer that does not fit in 32 bits into a field is a host
// fault that would silently corrupt the record, so it stops the process.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace vortan {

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

// A pointer of the module's own data or code as a 32-bit argument.
template <class T>
std::int32_t ToArg32(T* p) {
    return static_cast<std::int32_t>(Ptr32<T>::toRaw(p));
}

}  // namespace vortan
