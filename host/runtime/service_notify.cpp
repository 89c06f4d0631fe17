/*
 * Tells the service manager about readiness, liveness and the end of serving, and builds the
 * priority prefix for journal lines. Without VORTAN_HAVE_SYSTEMD the three notify functions are
 * empty, while JournalPrefix() works in both builds.
 */
#include "runtime/service_notify.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#ifdef VORTAN_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace vhost {

#ifdef VORTAN_HAVE_SYSTEMD

namespace {

// The watchdog interval the manager asked for, in microseconds; 0: none.
std::uint64_t WatchdogUsec() {
    // Asked once and kept for the run. No watchdog and a failed query both give 0.
    static const std::uint64_t usec = [] {
        std::uint64_t u = 0;
        return sd_watchdog_enabled(0, &u) > 0 ? u : std::uint64_t{0};
    }();
    return usec;
}

}  // namespace

void NotifyReady(const std::string& status) {
    sd_notifyf(0, "READY=1\nSTATUS=%s", status.c_str());
}

void NotifyWatchdog() {
    static std::chrono::steady_clock::time_point last{};
    std::uint64_t usec = WatchdogUsec();
    if (usec == 0) return;
    auto now = std::chrono::steady_clock::now();
    // A zero time point means nothing was sent yet, so the first call sends at once. With an
    // interval of 30 s, later calls send after 15 s or more. The static is unguarded, so calls
    // belong on one thread.
    if (last != std::chrono::steady_clock::time_point{} &&
        now - last < std::chrono::microseconds(usec / 2)) {
        return;
    }
    last = now;
    sd_notify(0, "WATCHDOG=1");
}

void NotifyStopping() { sd_notify(0, "STOPPING=1\nSTATUS=serving ended"); }

#else

void NotifyReady(const std::string&) {}
void NotifyWatchdog() {}
void NotifyStopping() {}

#endif

namespace {

// True when JOURNAL_STREAM ("device:inode") names the file open on fd.
bool JournalReads(int fd) {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) return false;
    unsigned long long dev = 0, ino = 0;
    if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    // Both numbers must match, since an inode number is unique only within its device.
    return static_cast<unsigned long long>(st.st_dev) == dev &&
           static_cast<unsigned long long>(st.st_ino) == ino;
}

}  // namespace

std::string JournalPrefix(int fd, LinePriority priority) {
    // Standard output and standard error keep their files for the whole run.
    static const bool outJournal = JournalReads(1);
    static const bool errJournal = JournalReads(2);
    bool journal = fd == 1 ? outJournal : fd == 2 ? errJournal : JournalReads(fd);
    if (!journal) return {};
    return "<" + std::to_string(static_cast<int>(priority)) + ">";
}

}  // namespace vhost
