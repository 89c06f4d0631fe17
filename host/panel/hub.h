// What the panel's web server threads and the thread that drives the module
// share. The web server never touches the module: it queues commands here
// (a write, a rate, the self-test), which the module's thread takes at its
// next turn, woken through an eventfd; the module's thread publishes the
// latest sample and the log lines (monitor trace, errors, self-test steps)
// here, and every viewer's event stream waits on them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vhost {

struct PanelCommand {
    enum Kind { Write, Rate, Monitor, SelfTest, ResetStats };
    Kind kind = Write;
    int type = 0;
    int address = 0;
    long value = 0;
    std::string who;  // the viewer's address, for the log
    // Not carried out when taken later: the viewer has had its answer
    // ("no outcome in time") by then, and a change must not come after it.
    std::chrono::steady_clock::time_point takeBy = std::chrono::steady_clock::time_point::max();
    // The outcome, as the answer to the viewer: {"ok": ..., "error": ...}.
    std::promise<nlohmann::json> done;
};

class PanelHub {
public:
    // Log lines kept for viewers that connect or fall behind.
    static constexpr std::size_t LogKept = 400;

    PanelHub();
    ~PanelHub();
    PanelHub(const PanelHub&) = delete;
    PanelHub& operator=(const PanelHub&) = delete;

    // Web server side. Queues a command; false (and nothing queued) once
    // the panel stops or when too many commands wait.
    bool post(PanelCommand command, std::future<nlohmann::json>& outcome);
    // Waits until a state newer than `seenState` or a log line after
    // `seenLog` is there, the panel stops, or `maxWait` passes. Fills what
    // is new; false once the panel stops.
    bool waitNews(std::uint64_t& seenState, std::uint64_t& seenLog, std::string& state,
                  std::vector<std::string>& lines, std::chrono::milliseconds maxWait);
    std::string state() const;

    // Module side.
    int wakeFd() const { return wakeFd_; }
    // Takes the queued commands and clears the wake-up.
    std::vector<PanelCommand> take();
    void publish(std::string stateJson);
    void log(nlohmann::json line);
    // Ends every wait and refuses further commands; what is still queued is
    // answered as not carried out.
    void stop();
    bool stopped() const;

    // Viewers with an open event stream.
    bool addViewer(int limit);
    void removeViewer();
    int viewers() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<PanelCommand> commands_;
    std::string state_ = "{}";
    std::uint64_t stateSeq_ = 0;
    std::deque<std::pair<std::uint64_t, std::string>> log_;
    std::uint64_t logSeq_ = 0;
    bool stopped_ = false;
    int viewers_ = 0;
    int wakeFd_ = -1;
};

}  // namespace vhost
