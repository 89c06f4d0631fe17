#include "runtime/log_sink.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace vhost {

// Writes lines to standard output's descriptor, waiting for the reader in
// short slices, so that the thread writing them can always be told to stop:
// once the end is near, a line that still finds no room after the deadline
// is dropped and counted instead of waiting for a reader that never comes.
class OutputSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    void finishBy(std::chrono::steady_clock::time_point deadline) {
        deadline_.store(deadline.time_since_epoch().count());
        finishing_.store(true);
    }
    std::size_t dropped() const { return dropped_.load(); }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        if (!writeAll(line.data(), line.size())) ++dropped_;
    }
    void flush_() override {}

private:
    bool pastDeadline() const {
        return finishing_.load() &&
               std::chrono::steady_clock::now().time_since_epoch().count() > deadline_.load();
    }
    bool writeAll(const char* p, std::size_t n) {
        while (n > 0) {
            // Past the deadline a line gets no more waiting at all.
            int slice = pastDeadline() ? 0 : 50;
            pollfd out{STDOUT_FILENO, POLLOUT, 0};
            int ready = ::poll(&out, 1, slice);
            if (ready < 0 && errno != EINTR) return false;
            if (ready <= 0) {
                if (slice == 0) return false;
                continue;
            }
            if ((out.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
            // With room signalled, a write of at most PIPE_BUF bytes to a
            // pipe does not wait.
            ssize_t written = ::write(STDOUT_FILENO, p, std::min<std::size_t>(n, PIPE_BUF));
            if (written < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return false;
            }
            p += written;
            n -= static_cast<std::size_t>(written);
        }
        return true;
    }

    std::atomic<bool> finishing_{false};
    std::atomic<std::chrono::steady_clock::rep> deadline_{0};
    std::atomic<std::size_t> dropped_{0};
};

void LogSink::start(std::size_t queueLines) {
    if (active()) return;
    // What was written before goes out first.
    std::cout.flush();
    std::fflush(stdout);
    pool_ = std::make_shared<spdlog::details::thread_pool>(queueLines, 1);
    sink_ = std::make_shared<OutputSink>();
    sink_->set_pattern("%v");
    // Not registered in spdlog's registry: this logger is the server's own.
    logger_ = std::make_shared<spdlog::async_logger>("vortan-host", sink_, pool_,
                                                     spdlog::async_overflow_policy::overrun_oldest);
    logger_->set_level(spdlog::level::info);
}

void LogSink::write(const std::string& line) {
    if (!active()) {
        std::cout << line << '\n';
        std::cout.flush();
        return;
    }
    logger_->info("{}", line);
}

std::size_t LogSink::stop(std::chrono::milliseconds drainFor) {
    if (!active()) return 0;
    // The pool's thread writes the queued lines before it ends, for as long
    // as a reader takes them; what is still waiting after drainFor is
    // dropped, so that stopping never hangs on a reader that is gone.
    sink_->finishBy(std::chrono::steady_clock::now() + drainFor);
    std::size_t overrun = pool_->overrun_counter();
    logger_.reset();
    pool_.reset();
    std::size_t dropped = overrun + sink_->dropped();
    sink_.reset();
    return dropped;
}

bool OutputTakesALine(std::chrono::milliseconds wait) {
    std::cout.flush();
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        int ready = ::poll(&out, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (ready > 0) return (out.revents & POLLOUT) != 0;
        if (ready == 0 || errno != EINTR) return false;
    }
}

}  // namespace vhost
