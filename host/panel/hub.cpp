/*
 * Passes commands one way and state and log lines the other between two threads, with one mutex
 * over all shared data. A posted command is queued and signalled on an eventfd until take()
 * empties the queue. Published states and log lines get rising numbers, which news() compares with
 * what a viewer has already seen. Callbacks run after the mutex is released, so they may call back
 * into the hub.
 */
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

// stop() may still call queued commands' callbacks and the wake function, so what these refer to
// must outlive the hub.
PanelHub::~PanelHub() {
    stop();
    if (wakeFd_ >= 0) close(wakeFd_);
}

bool PanelHub::post(PanelCommand command) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A refused command is dropped without its `done` being called; the caller has to tell the
        // viewer.
        if (stopped_ || commands_.size() >= MaxQueued) return false;
        commands_.push_back(std::move(command));
    }
    std::uint64_t one = 1;
    if (wakeFd_ >= 0) (void)!write(wakeFd_, &one, sizeof one);
    return true;
}

std::vector<PanelCommand> PanelHub::take() {
    std::uint64_t count = 0;
    // Cleared before the queue is emptied: a command posted in between leaves the eventfd
    // readable, at worst causing one empty take. The other order could lose its wake-up.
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
        // Only the latest state is kept; a viewer may miss those in between.
        state_ = std::move(stateJson);
        ++stateSeq_;
    }
    told();
}

void PanelHub::onNews(std::function<void()> wake) {
    std::lock_guard<std::mutex> lock(mutex_);
    wake_ = std::move(wake);
}

void PanelHub::told() {
    std::function<void()> wake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wake = wake_;
    }
    if (wake) wake();
}

void PanelHub::log(nlohmann::json line) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        line["id"] = ++logSeq_;
        // Invalid UTF-8 is replaced, as dump() would otherwise throw.
        log_.emplace_back(logSeq_, line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        while (log_.size() > LogKept) log_.pop_front();
    }
    told();
}

std::string PanelHub::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

bool PanelHub::news(std::uint64_t& seenState, std::uint64_t& seenLog, std::string& state,
                    std::vector<std::string>& lines) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stateSeq_ != seenState) {
        state = state_;
        seenState = stateSeq_;
    }
    // Lines already pushed out are skipped silently: with 201 to 600 kept, a viewer at 100 gets
    // 201 onwards.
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
        c.answer({{"ok", false}, {"http", 503}, {"error", "the panel is stopping: not carried out"}});
    }
    told();
}

bool PanelHub::stopped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
}

bool PanelHub::addViewer(int limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked and counted under one lock, so two viewers cannot both take the last place.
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
