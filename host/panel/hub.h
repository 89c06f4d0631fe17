// What the panel's web server thread and the thread that drives the module
// share. The web server never touches the module: it queues commands here
// (a write, a rate, the self-test), which the module's thread takes at its
// next turn, woken through an eventfd, and answers there; the module's
// thread publishes the latest sample and the log lines (monitor trace,
// errors, self-test steps) here, and tells the web server that there is
// news, which wakes the viewers' suspended event streams.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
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
    // Not carried out when taken later (the loop was held up by a
    // self-test): a change must not come long after the viewer asked.
    std::chrono::steady_clock::time_point takeBy = std::chrono::steady_clock::time_point::max();
    // The outcome, as the answer to the viewer: {"ok": ..., "error": ...};
    // called once, on the module's thread.
    std::function<void(nlohmann::json)> done;
    void answer(nlohmann::json outcome) {
        if (!done) return;
        auto d = std::move(done);
        done = nullptr;
        d(std::move(outcome));
    }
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
    // Its `done` is then called by the module's thread.
    bool post(PanelCommand command);
    // Fills a state newer than `seenState` and the log lines after
    // `seenLog`, without waiting; false once the panel stops.
    bool news(std::uint64_t& seenState, std::uint64_t& seenLog, std::string& state,
              std::vector<std::string>& lines) const;
    std::string state() const;
    // Called (on the module's thread, no lock held) whenever there is news
    // or the panel stops.
    void onNews(std::function<void()> wake);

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
    void told();

    mutable std::mutex mutex_;
    std::function<void()> wake_;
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
