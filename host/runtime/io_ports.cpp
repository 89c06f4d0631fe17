/*
 * Reaches hardware ports through the kernel's port permissions on Linux x86; elsewhere every claim
 * is refused. load() records the granted range, in() and out() check each port against it, and
 * free() gives it back.
 */
#include "runtime/io_ports.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#if defined(__linux__) && (defined(__x86_64__) || defined(__i386__))
#include <sys/io.h>
#define VHOST_HAVE_IOPORTS 1
#endif

namespace vhost {

std::int16_t IoPorts::load(std::int32_t ioAddress, std::int32_t portCount) {
    char range[64];
    std::snprintf(range, sizeof range, "ports 0x%X to 0x%X", static_cast<unsigned>(ioAddress),
                  static_cast<unsigned>(ioAddress + portCount - 1));
    // The end is exclusive: 16 ports from 0x3F0 end at 0x3FF and pass, 17 do not.
    if (ioAddress < 0 || portCount <= 0 || ioAddress + portCount > 0x400) {
        refused_(std::string("cannot claim ") + range + ": outside the ISA port range");
        return -1;
    }
#ifdef VHOST_HAVE_IOPORTS
    // ioperm acts on the calling thread, so threads already running gain no access from this.
    if (ioperm(static_cast<unsigned long>(ioAddress), static_cast<unsigned long>(portCount), 1) != 0) {
        // Saved first, since building the message could change errno.
        int e = errno;
        refused_(std::string("cannot claim ") + range + ": " + std::strerror(e) +
                 (e == EPERM ? " (port access needs root or CAP_SYS_RAWIO)" : ""));
        return -1;
    }
    base_ = ioAddress;
    count_ = portCount;
    granted_ = true;
    return 1;
#else
    refused_(std::string("cannot claim ") + range + ": no port access on this platform");
    return -1;
#endif
}

// The handle is ignored; the remembered range is released, and a repeated call does nothing.
void IoPorts::free(std::int32_t) {
#ifdef VHOST_HAVE_IOPORTS
    if (granted_) {
        ioperm(static_cast<unsigned long>(base_), static_cast<unsigned long>(count_), 0);
    }
#endif
    granted_ = false;
}

// Only the claimed range is touched: a port outside it reads 0xFF and
// ignores writes, as an empty bus would.
std::uint8_t IoPorts::in(std::int32_t port) {
#ifdef VHOST_HAVE_IOPORTS
    // Without the permission, inb would end in a segmentation fault.
    if (granted_ && port >= base_ && port < base_ + count_) {
        return inb(static_cast<unsigned short>(port));
    }
#endif
    (void)port;
    return 0xFF;
}

void IoPorts::out(std::int32_t port, std::uint8_t value) {
#ifdef VHOST_HAVE_IOPORTS
    if (granted_ && port >= base_ && port < base_ + count_) {
        outb(value, static_cast<unsigned short>(port));
    }
#endif
    (void)port;
    (void)value;
}

}  // namespace vhost
