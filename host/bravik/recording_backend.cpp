/*
 * Keeps loads, frees and port accesses in public vectors in call order, while reads are answered
 * from per-port tables filled beforehand by script and setFixed.
 */
#include "bravik/recording_backend.h"

namespace bravik {

std::int16_t RecordingBackend::load(std::int32_t ioAddress, std::int32_t portCount) {
    loads.emplace_back(ioAddress, portCount);
    return loadResult;
}

void RecordingBackend::free(std::int32_t handle) { frees.push_back(handle); }

std::uint8_t RecordingBackend::in(std::int32_t port) {
    std::uint8_t v = 0;
    // With 1 and 2 scripted and 9 fixed, reads give 1, 2, 9, 9: scripted values are used up, the
    // fixed one stays.
    if (auto s = scripts_.find(port); s != scripts_.end() && !s->second.empty()) {
        v = s->second.front();
        s->second.pop_front();
    } else if (auto f = fixed_.find(port); f != fixed_.end()) {
        v = f->second;
    }
    log.push_back({PortAccess::In, port, v});
    return v;
}

void RecordingBackend::out(std::int32_t port, std::uint8_t value) {
    log.push_back({PortAccess::Out, port, value});
}

void RecordingBackend::script(std::int32_t port, std::vector<std::uint8_t> values) {
    auto& q = scripts_[port];
    // A further call for the same port appends to what is still unread.
    q.insert(q.end(), values.begin(), values.end());
}

void RecordingBackend::setFixed(std::int32_t port, std::uint8_t value) { fixed_[port] = value; }

}  // namespace bravik
