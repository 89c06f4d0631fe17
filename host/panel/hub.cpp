#include "panel/hub.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace vhost {

namespace {

// Commands that may wait for the module's thread; beyond, a viewer is told
// to try again rather than the queue growing.
constexpr std::size_t MaxQueued = 64;

}  // namespace

PanelHub::PanelHub() { wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

PanelHub::~PanelHub() {
    stop();
    if (wakeFd_ >= 0) close(wakeFd_);
}

bool PanelHub::post(PanelCommand command, std::future<nlohmann::json>& outcome) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_ || commands_.size() >= MaxQueued) return false;
        outcome = command.done.get_future();
        commands_.push_back(std::move(command));
    }
    std::uint64_t one = 1;
    if (wakeFd_ >= 0) (void)!write(wakeFd_, &one, sizeof one);
    return true;
}

std::vector<PanelCommand> PanelHub::take() {
    std::uint64_t count = 0;
    if (wakeFd_ >= 0) (void)!read(wakeFd_, &count, sizeof count);
    std::vector<PanelCommand> out;
    std::lock_guard<std::mutex> lock(mutex_);
    while (!commands_.empty()) {
        out.push_back(std::move(commands_.front()));
        commands_.pop_front();
    }
    return out;
}

void PanelHub::publish(std::string stateJson) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        state_ = std::move(stateJson);
        ++stateSeq_;
    }
    changed_.notify_all();
}

void PanelHub::log(nlohmann::json line) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        line["id"] = ++logSeq_;
        log_.emplace_back(logSeq_, line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        while (log_.size() > LogKept) log_.pop_front();
    }
    changed_.notify_all();
}

std::string PanelHub::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

bool PanelHub::waitNews(std::uint64_t& seenState, std::uint64_t& seenLog, std::string& state,
                        std::vector<std::string>& lines, std::chrono::milliseconds maxWait) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, maxWait, [&] {
        return stopped_ || stateSeq_ != seenState || logSeq_ != seenLog;
    });
    if (stateSeq_ != seenState) {
        state = state_;
        seenState = stateSeq_;
    }
    for (const auto& [id, text] : log_) {
        if (id > seenLog) lines.push_back(text);
    }
    seenLog = logSeq_;
    return !stopped_;
}

void PanelHub::stop() {
    std::deque<PanelCommand> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        left.swap(commands_);
    }
    for (auto& c : left) {
        c.done.set_value({{"ok", false}, {"error", "the panel is stopping: not carried out"}});
    }
    changed_.notify_all();
}

bool PanelHub::stopped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
}

bool PanelHub::addViewer(int limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_ || viewers_ >= limit) return false;
    ++viewers_;
    return true;
}

void PanelHub::removeViewer() {
    std::lock_guard<std::mutex> lock(mutex_);
    --viewers_;
}

int PanelHub::viewers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return viewers_;
}

}  // namespace vhost
