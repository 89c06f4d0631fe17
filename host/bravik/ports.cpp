// Hardware load/free and byte-wide port access, routed to the current backend.
#include "bravik/bravik_host.h"
#include "vortan/bravik.h"

namespace bravik {

namespace {
PortBackend* Backend = nullptr;
// Handle last passed to FreeHardware, PortIn or PortOut. It is stored before the backend is
// called, because the backend's in and out take no handle and can learn it only through
// CurrentPortHandle. Calls taken by an override leave it unchanged.
std::int32_t Handle = 0;
}

std::int32_t CurrentPortHandle() { return Handle; }

// When set, it takes each call before the host's own code does; null selects the host's
// implementation.
LibraryOverride* Override = nullptr;
void SetLibraryOverride(LibraryOverride* library) { Override = library; }

void SetPortBackend(PortBackend* backend) { Backend = backend; }
PortBackend* CurrentPortBackend() { return Backend; }

}  // namespace bravik

extern "C" {

std::int16_t BRAVIK_CALL LoadHardware(std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                                      std::int32_t, std::int32_t ioAddress,
                                      std::int32_t portCount) {
    if (auto* o = bravik::Override) {
        // Only the address and port count are passed on, at indexes 5 and 6; the other five
        // arguments arrive as zeros.
        const std::int32_t args[7] = {0, 0, 0, 0, 0, ioAddress, portCount};
        return o->loadHardware(args);
    }
    if (bravik::Backend == nullptr) return -1;
    return bravik::Backend->load(ioAddress, portCount);
}

void BRAVIK_CALL FreeHardware(std::int32_t handle) {
    if (auto* o = bravik::Override) return o->freeHardware(handle);
    bravik::Handle = handle;
    if (bravik::Backend != nullptr) bravik::Backend->free(handle);
}

std::uint8_t BRAVIK_CALL PortIn(std::int32_t handle, std::int32_t port) {
    if (auto* o = bravik::Override) return o->portIn(handle, port);
    bravik::Handle = handle;
    return bravik::Backend == nullptr ? 0xFF : bravik::Backend->in(port);
}

void BRAVIK_CALL PortOut(std::int32_t handle, std::int32_t port, std::int32_t value) {
    if (auto* o = bravik::Override) return o->portOut(handle, port, value);
    bravik::Handle = handle;
    // Only the low byte reaches the backend, so 0x1FF is written as 0xFF, while an override gets
    // the full value.
    if (bravik::Backend != nullptr) bravik::Backend->out(port, static_cast<std::uint8_t>(value));
}

}  // extern "C"
