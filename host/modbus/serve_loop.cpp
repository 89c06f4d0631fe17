// The serve loop: poll on the listening sockets and the clients, the
// module's timers and Receive commands in between, until Ctrl-C.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <iostream>

#include "bravik/bravik_host.h"
#include "modbus/map.h"
#include "modbus/server.h"
#include "runtime/service_notify.h"

namespace vhost {

namespace {

volatile std::sig_atomic_t StopServing = 0;  // the signal that ended serving

void OnStopSignal(int sig) {
    if (StopServing != 0) {
        // A second signal while serving ends: the program ends at once.
        signal(sig, SIG_DFL);
        raise(sig);
        return;
    }
    StopServing = sig;
}

// Ctrl-C, SIGTERM and SIGHUP (the terminal went away) end serving instead
// of the program while the server runs; a second one while serving ends
// ends the program at once. A signal the caller left ignored (nohup) stays
// ignored. SIGPIPE stays ignored from serving on, for the rest of the
// program: a client that vanishes, or a reader of the output that has gone
// (a script that took the start-up line with grep -m1), must not kill the
// program before the queued lines and the end line had their chance and
// the channel is closed; a write to a reader that has gone fails instead,
// and is counted.
class ServeSignals {
public:
    static constexpr int Signals[] = {SIGINT, SIGTERM, SIGHUP};
    ServeSignals() {
        StopServing = 0;
        struct sigaction stop {};
        stop.sa_handler = OnStopSignal;
        sigemptyset(&stop.sa_mask);
        for (int i = 0; i < 3; ++i) {
            sigaction(Signals[i], nullptr, &old_[i]);
            if (old_[i].sa_handler == SIG_IGN) continue;
            sigaction(Signals[i], &stop, nullptr);
        }
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, nullptr);
    }
    // Gives the signals back to what they did before serving.
    ~ServeSignals() {
        for (int i = 0; i < 3; ++i) sigaction(Signals[i], &old_[i], nullptr);
    }
    ServeSignals(const ServeSignals&) = delete;
    ServeSignals& operator=(const ServeSignals&) = delete;

private:
    struct sigaction old_[3] {};
};

}  // namespace

bool ModbusServer::run(Listener& listener, std::string& reason) {
    if (ctx_ == nullptr || mapping_ == nullptr) {
        reason = "libmodbus could not make its context";
        return false;
    }
    listenFds_ = listener.fds();
    std::string names;
    for (const auto& n : listener.names()) names += (names.empty() ? "" : " and ") + n;
    std::vector<int> units = {settings_.unitId};
    if (!settings_.strictUnitId) {
        if (settings_.unitId != 0xFF) units.push_back(0xFF);
        if (settings_.unitId != 0) units.push_back(0);
    }
    bool loopback = listener.loopback();
    ServeSignals signals;
    // The start-up line is written at once: whoever reads it learns the port.
    out_.note("serve",
              "serving Modbus TCP on " + names + " (" + UnitsServed(settings_) + ", up to " +
                  std::to_string(ModbusMaxClients) + " clients" +
                  (loopback ? ", this machine only" : ", reachable from the network") +
                  ", answers within " + std::to_string(settings_.responseTimeoutMs) +
                  " ms, idle clients closed after " +
                  (settings_.idleTimeoutS > 0 ? std::to_string(settings_.idleTimeoutS) + " s"
                                              : std::string("never")) +
                  ", log " + ModbusLogName(log_) + ")" +
                  (simulated_ ? "; the virtual card: simulated signals, not a plant's" : "") +
                  "; Ctrl-C ends",
              {{"address", listener.host()},
               {"addresses", listener.names()},
               {"port", listener.port()},
               {"unitId", settings_.unitId},
               {"unitIds", units},
               {"strictUnitId", settings_.strictUnitId},
               {"idleTimeoutS", settings_.idleTimeoutS},
               {"responseTimeoutMs", settings_.responseTimeoutMs},
               {"log", ModbusLogName(log_)},
               {"loopback", loopback},
               {"maxClients", ModbusMaxClients},
               {"virtualCard", simulated_}});
    std::cout.flush();
    NotifyReady("serving Modbus TCP on " + names +
                (simulated_ ? " from the virtual card (simulated signals)" : " from the card"));
    // From here on no line written holds the server up: the log, the
    // module's message boxes and the host library's error reports.
    sink_.start();
    out_.setSink(&sink_);
    if (!host_.channelOpen()) {
        say("modbus-warning", "the channel is closed: every request will end with exception 0x04",
            {}, true);
    }

    for (;;) {
        NotifyWatchdog();
        pump();
        progress();
        expireRunning();
        progress();  // the next request, when the running one was taken back
        expireQueued();
        if (StopServing == 0 && earlierStop_) {
            if (int earlier = earlierStop_(); earlier != 0) StopServing = earlier;
        }
        if (StopServing != 0 && !stopping_) {
            stopping_ = true;
            stopAtMs_ = host_.nowMs();
        }
        // A request that still runs StopGraceMs after the stop is taken back
        // from the module and answered 0x0B: a card that does not answer
        // cannot hold the end of serving up.
        if (stopping_ && job_ && host_.nowMs() >= stopAtMs_ + StopGraceMs) {
            giveUpAtStop();
            progress();
        }
        if (stopping_ && !queue_.empty()) {
            // Received but never started: what was queued at the stop, and
            // what the running request's answer let a client's buffer give
            // up after it.
            notStarted_ += static_cast<long>(queue_.size());
            queue_.clear();
        }
        if (stopping_ && !job_) break;
        closeIdle();
        double sideWait = sideTurn_ ? sideTurn_() : 1e9;

        std::vector<pollfd> watched;
        std::vector<int> watchedIds;  // the client of each entry; 0 for a listener, -1 the side job
        if (!stopping_) {
            if (host_.nowMs() >= acceptPausedUntilMs_) {
                for (int fd : listenFds_) {
                    watched.push_back({fd, POLLIN, 0});
                    watchedIds.push_back(0);
                }
            }
            for (auto& [id, c] : clients_) {
                if (c.fd >= 0 && !c.readClosed && c.unanswered < MaxQueuedPerClient) {
                    watched.push_back({c.fd, POLLIN, 0});
                    watchedIds.push_back(id);
                }
            }
            if (sideFd_ >= 0) {
                watched.push_back({sideFd_, POLLIN, 0});
                watchedIds.push_back(-1);
            }
        }
        // What this turn logged goes out in one write, if the reader takes it.
        sink_.flush();
        bool busy = job_.has_value() || !host_.pending().empty();
        int waitMs = static_cast<int>(std::ceil(std::min(nextWakeMs(busy), sideWait)));
        int rc = poll(watched.data(), watched.size(), waitMs);
        if (rc <= 0) continue;  // a tick, or a signal
        for (std::size_t i = 0; i < watched.size(); ++i) {
            if (watched[i].revents == 0) continue;
            if (watchedIds[i] == -1) continue;  // the side job's turn takes it
            if (watchedIds[i] == 0) {
                acceptClient(watched[i].fd);
                continue;
            }
            auto it = clients_.find(watchedIds[i]);
            if (it == clients_.end() || it->second.fd < 0) continue;
            readClient(it->second);
            forget(watchedIds[i]);
        }
    }

    NotifyStopping();
    for (auto& [id, c] : clients_) {
        if (c.fd >= 0) {
            close(c.fd);
            c.fd = -1;
        }
    }
    clients_.clear();
    listener.close();
    listenFds_.clear();
    out_.setSink(nullptr);
    stopSignal_ = StopServing;
    // What is still buffered goes out now, as long as a reader takes it
    // within two seconds; then the end line, written the same way.
    sink_.stop();
    std::size_t logDropped = sink_.dropped();
    std::string why;
    if (sink_.droppedFailed() > 0) {
        why = sink_.outputGone() ? "standard output's reader has gone"
                                 : "standard output could not be written: " + sink_.failure();
    }
    std::string counts = std::to_string(logDropped) + " log lines dropped";
    if (sink_.droppedUnread() > 0 && sink_.droppedFailed() > 0) {
        counts += " (" + std::to_string(sink_.droppedUnread()) + " because the output was not read, " +
                  std::to_string(sink_.droppedFailed()) + " because " + why + ")";
    } else if (sink_.droppedFailed() > 0) {
        counts += " because " + why;
    } else {
        counts += " because the output was not read";
    }
    if (sink_.errorsDropped() > 0) {
        counts += "; " + std::to_string(sink_.errorsDropped()) + " lines for standard error dropped";
    }
    // A standard error that nobody reads gets nothing more: the program's
    // last lines must not hold it up for ever.
    if (sink_.errorStalled()) DiscardStream(STDERR_FILENO);
    if (sink_.droppedFailed() > 0 || !OutputTakesALine(std::chrono::milliseconds(2000))) {
        // The end line cannot go where the log went: standard error says it,
        // unless nobody reads that either (the same terminal on hold).
        bool unread = sink_.droppedFailed() == 0;
        if (!OutputTakesALine(std::chrono::milliseconds(unread ? 0 : 2000), STDERR_FILENO)) {
            DiscardStream(STDERR_FILENO);
        }
        std::cerr << JournalPrefix(STDERR_FILENO, PriorityWarning) << "vortan-host: " << (unread ? std::string("standard output is not read") : why)
                  << "; serving ended after " << requests_ << " Modbus requests, " << logDropped
                  << " log lines dropped" << (unread ? "; the rest of it is discarded" : "")
                  << std::endl;
        // Nobody reads standard output: what the program still writes there
        // (the channel's close, the last events) would wait for ever.
        if (unread) DiscardStream(STDOUT_FILENO);
        return true;
    }
    const char* by = stopSignal_ == SIGTERM ? " by SIGTERM"
                     : stopSignal_ == SIGHUP ? " by SIGHUP"
                     : stopSignal_ == SIGINT ? " by Ctrl-C"
                                             : "";
    out_.note("serve-end",
              "serving ended" + std::string(by) + ": " + std::to_string(requests_) + " Modbus requests (" +
                  std::to_string(exceptions_) + " with an exception, " +
                  std::to_string(timedOut_) + " answered 0x0B at ResponseTimeout of which " +
                  std::to_string(timedOutQueued_) + " not started, " + std::to_string(late_) +
                  " finished late, " + std::to_string(dropped_) + " answers dropped, " +
                  std::to_string(notStarted_) + " received but not started at the end); " +
                  std::to_string(idleClosed_) + " idle clients closed; module requests: " +
                  std::to_string(submitted_) + " submitted, " + std::to_string(completedModule_) +
                  " completed, " + std::to_string(takenBack_) + " taken back; " + counts,
              {{"requests", requests_}, {"exceptions", exceptions_}, {"dropped", dropped_},
               {"signal", by[0] != '\0' ? nlohmann::json(by + 4) : nlohmann::json()},
               {"notStarted", notStarted_}, {"timedOut", timedOut_},
               {"timedOutQueued", timedOutQueued_}, {"late", late_},
               {"idleClosed", idleClosed_}, {"logDropped", logDropped},
               {"logDroppedUnread", sink_.droppedUnread()}, {"logDroppedFailed", sink_.droppedFailed()},
               {"errorLinesDropped", sink_.errorsDropped()},
               {"moduleSubmitted", submitted_}, {"moduleCompleted", completedModule_},
               {"moduleTakenBack", takenBack_}});
    std::cout.flush();
    return true;
}

}  // namespace vhost
