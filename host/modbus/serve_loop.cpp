// The serve loop: poll on the listening sockets and the clients, the
// module's timers and Receive commands in between, until Ctrl-C.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <iostream>

#include "modbus/map.h"
#include "modbus/server.h"
#include "runtime/service_notify.h"

namespace vhost {

namespace {

volatile std::sig_atomic_t StopServing = 0;

void OnStopSignal(int) { StopServing = 1; }

// Ctrl-C (and SIGTERM) end serving instead of the program while the server
// runs; a client that vanishes must not kill the program with SIGPIPE.
class ServeSignals {
public:
    ServeSignals() {
        StopServing = 0;
        struct sigaction stop {};
        stop.sa_handler = OnStopSignal;
        sigemptyset(&stop.sa_mask);
        sigaction(SIGINT, &stop, &oldInt_);
        sigaction(SIGTERM, &stop, &oldTerm_);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, &oldPipe_);
    }
    ~ServeSignals() { restore(); }
    // Gives the signals back to what they did before serving: once serving
    // has stopped, another Ctrl-C ends the program as usual, also while the
    // last lines wait for a reader.
    void restore() {
        if (restored_) return;
        restored_ = true;
        sigaction(SIGINT, &oldInt_, nullptr);
        sigaction(SIGTERM, &oldTerm_, nullptr);
        sigaction(SIGPIPE, &oldPipe_, nullptr);
    }
    ServeSignals(const ServeSignals&) = delete;
    ServeSignals& operator=(const ServeSignals&) = delete;

private:
    struct sigaction oldInt_ {}, oldTerm_ {}, oldPipe_ {};
    bool restored_ = false;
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
                  ", log " + ModbusLogName(log_) + "); Ctrl-C ends",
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
               {"maxClients", ModbusMaxClients}});
    std::cout.flush();
    NotifyReady("serving Modbus TCP on " + names);
    // From here on the log never holds the server up.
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
        expireQueued();
        if (StopServing != 0) stopping_ = true;
        if (stopping_ && !queue_.empty()) {
            // Received but never started: what was queued at the stop, and
            // what the running request's answer let a client's buffer give
            // up after it.
            notStarted_ += static_cast<long>(queue_.size());
            queue_.clear();
        }
        if (stopping_ && !job_) break;
        closeIdle();

        std::vector<pollfd> watched;
        std::vector<int> watchedIds;  // the client of each entry; 0 for a listener
        if (!stopping_) {
            for (int fd : listenFds_) {
                watched.push_back({fd, POLLIN, 0});
                watchedIds.push_back(0);
            }
            for (auto& [id, c] : clients_) {
                if (c.fd >= 0 && c.unanswered < MaxQueuedPerClient) {
                    watched.push_back({c.fd, POLLIN, 0});
                    watchedIds.push_back(id);
                }
            }
        }
        bool busy = job_.has_value() || !host_.pending().empty();
        int waitMs = static_cast<int>(std::ceil(nextWakeMs(busy)));
        int rc = poll(watched.data(), watched.size(), waitMs);
        if (rc <= 0) continue;  // a tick, or a signal
        for (std::size_t i = 0; i < watched.size(); ++i) {
            if (watched[i].revents == 0) continue;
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
    signals.restore();
    // What is still queued goes out now, as long as a reader takes it within
    // two seconds, then the count of what was not.
    std::size_t logDropped = sink_.stop();
    // The end line waits for a reader no longer than the queue did.
    if (!OutputTakesALine(std::chrono::milliseconds(2000))) {
        std::cerr << "vortan-host: standard output is not read; serving ended after "
                  << requests_ << " Modbus requests, " << logDropped
                  << " log lines dropped" << std::endl;
        return true;
    }
    out_.note("serve-end",
              "serving ended: " + std::to_string(requests_) + " Modbus requests (" +
                  std::to_string(exceptions_) + " with an exception, " +
                  std::to_string(timedOut_) + " answered 0x0B at ResponseTimeout of which " +
                  std::to_string(timedOutQueued_) + " not started, " + std::to_string(late_) +
                  " finished late, " + std::to_string(dropped_) + " answers dropped, " +
                  std::to_string(notStarted_) + " received but not started at the end); " +
                  std::to_string(idleClosed_) + " idle clients closed; module requests: " +
                  std::to_string(submitted_) + " submitted, " + std::to_string(completedModule_) +
                  " completed; " + std::to_string(logDropped) +
                  " log lines dropped because the output was not read",
              {{"requests", requests_}, {"exceptions", exceptions_}, {"dropped", dropped_},
               {"notStarted", notStarted_}, {"timedOut", timedOut_},
               {"timedOutQueued", timedOutQueued_}, {"late", late_},
               {"idleClosed", idleClosed_}, {"logDropped", logDropped},
               {"moduleSubmitted", submitted_}, {"moduleCompleted", completedModule_}});
    std::cout.flush();
    return true;
}

}  // namespace vhost
