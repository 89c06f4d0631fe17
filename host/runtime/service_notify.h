// The program as a systemd service: what it tells the service manager
// (libsystemd's sd_notify) and the priorities journald reads from its lines.
// Started by anything else (no NOTIFY_SOCKET, no JOURNAL_STREAM), or built
// where libsystemd is absent, every call here does nothing.
#pragma once

#include <string>

namespace vhost {

// READY=1 with STATUS=status: the listener is open and the card is set up
// (board taken, channel open, unit initialised).
void NotifyReady(const std::string& status);
// WATCHDOG=1, at most once per half of the watchdog interval the manager
// asked for (WATCHDOG_USEC); called on every turn of the serving loop, so
// a loop that no longer turns gets the service restarted.
void NotifyWatchdog();
// STOPPING=1: serving has ended (SIGTERM or Ctrl-C).
void NotifyStopping();

// Syslog priorities of the lines the program writes.
enum LinePriority { PriorityError = 3, PriorityWarning = 4, PriorityNotice = 5, PriorityInfo = 6 };

// "<N>" to put before a line written to the descriptor fd when journald
// reads that descriptor (JOURNAL_STREAM names it), so that journald gives
// the line priority N; otherwise "".
std::string JournalPrefix(int fd, LinePriority priority);

}  // namespace vhost
