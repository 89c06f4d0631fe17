#include "runtime/card_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vhost {

namespace {

constexpr const char* LockFolder = "/run/lock";

// Reads at most `limit` bytes of a small file; empty when it cannot be read.
std::string ReadSmall(int fd, std::size_t limit) {
    std::string text;
    char buffer[512];
    off_t at = 0;
    while (text.size() < limit) {
        ssize_t got = pread(fd, buffer, sizeof buffer, at);
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        at += got;
    }
    return text.substr(0, limit);
}

// "process 1234 (vortan-host -f /etc/vortan/plant.ini serve)": the process
// id the holder wrote into the lock file and, where /proc lets this process
// read it, that process's command line.
std::string Holder(int fd) {
    std::string note = ReadSmall(fd, 32);
    long pid = 0;
    for (char c : note) {
        if (c < '0' || c > '9') break;
        pid = pid * 10 + (c - '0');
        if (pid > 0x7FFFFFFF) return "another process";
    }
    if (pid <= 0) return "another process";
    std::string who = "process " + std::to_string(pid);
    int cmd = open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (cmd < 0) return who;
    std::string line = ReadSmall(cmd, 4096);
    close(cmd);
    while (!line.empty() && line.back() == '\0') line.pop_back();
    if (line.empty()) return who;
    // The arguments joined by blanks; control characters shown as '?', and
    // a long line cut (never inside a UTF-8 sequence).
    constexpr std::size_t limit = 200;
    std::string shown;
    for (std::size_t k = 0; k < line.size(); ++k) {
        auto c = static_cast<unsigned char>(line[k]);
        if (shown.size() >= limit && (c & 0xC0) != 0x80) {
            shown += "\xE2\x80\xA6";
            break;
        }
        shown += c == 0 ? ' ' : (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
    }
    return who + " (" + shown + ")";
}

}  // namespace

CardLock::~CardLock() {
    if (fd_ >= 0) close(fd_);
}

std::string CardLock::PathFor(std::int32_t ioAddress) {
    char name[64];
    std::snprintf(name, sizeof name, "%s/vortan-0x%03x.lock", LockFolder,
                  static_cast<unsigned>(ioAddress) & 0xFFFFu);
    return name;
}

bool CardLock::take(std::int32_t ioAddress, std::string& reason) {
    const std::string path = PathFor(ioAddress);
    // /run/lock is writable by everyone: the file is never followed as a
    // link, and an existing one is opened without O_CREAT (which the kernel
    // refuses for another user's file in a sticky folder). Whoever makes it
    // makes it writable by all, so that the gateway's own user and an
    // administrator's command can each note their process id in it.
    int fd = -1;
    for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
        // O_NONBLOCK: a FIFO planted under the lock's name must not hold the
        // start in open(2); what is not a regular file is refused below.
        fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
        if (fd < 0 && errno == EACCES) {
            fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
        }
        if (fd < 0 && errno == ENOENT) {
            fd = open(path.c_str(),
                      O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK,
                      0666);
            if (fd >= 0) fchmod(fd, 0666);
            else if (errno == EEXIST) continue;  // made by another process meanwhile
        }
        if (fd < 0) break;
    }
    if (fd < 0) {
        reason = "cannot open the card's lock " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        close(fd);
        reason = "the card's lock " + path + " is not a plain file";
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        if (error == EWOULDBLOCK) {
            reason = "the card at I/O address 0x" + [&] {
                char hex[8];
                std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(ioAddress) & 0xFFFFu);
                return std::string(hex);
            }() + " is in use by " + Holder(fd) + ", which holds its lock " + path;
        } else {
            reason = "cannot lock the card's lock " + path + ": " + std::strerror(error);
        }
        close(fd);
        return false;
    }
    // The note for the next one who asks: this process's id.
    std::string note = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) == 0) (void)!pwrite(fd, note.data(), note.size(), 0);
    fd_ = fd;
    return true;
}

}  // namespace vhost
