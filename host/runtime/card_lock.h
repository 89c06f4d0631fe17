// The lock that makes one process at a time the card's owner: a file per
// I/O address in /run/lock (vortan-0x220.lock), locked with flock(2) for as
// long as the process runs, holding the owner's process id as a note for
// the next one that asks.
#pragma once

#include <cstdint>
#include <string>

namespace vhost {

class CardLock {
public:
    CardLock() = default;
    ~CardLock();
    CardLock(const CardLock&) = delete;
    CardLock& operator=(const CardLock&) = delete;

    // The lock file of the card at `ioAddress`.
    static std::string PathFor(std::int32_t ioAddress);

    // Takes the lock of the card at `ioAddress`; false with the reason when
    // another process holds it (the reason names that process: its id and
    // command line, as far as they can be read) or the file cannot be made.
    bool take(std::int32_t ioAddress, std::string& reason);

private:
    int fd_ = -1;
};

}  // namespace vhost
