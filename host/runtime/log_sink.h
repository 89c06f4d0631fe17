// Standard output that never holds the program up: while it is started,
// lines go to a bounded queue that a thread of spdlog's writes out. When
// nobody reads the output (a pipe that is not emptied, a terminal on hold)
// and the queue is full, the oldest waiting line is dropped and counted,
// and the program goes on. Stopped, it writes what is left and hands the
// output back to the ordinary, blocking writes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace spdlog {
class logger;
namespace details {
class thread_pool;
}
}  // namespace spdlog

namespace vhost {

class LogSink {
public:
    static constexpr std::size_t DefaultQueueLines = 1024;

    LogSink() = default;
    ~LogSink() { stop(); }
    LogSink(const LogSink&) = delete;
    LogSink& operator=(const LogSink&) = delete;

    void start(std::size_t queueLines = DefaultQueueLines);
    bool active() const { return logger_ != nullptr; }
    // One line (without its newline); never waits for the output.
    void write(const std::string& line);
    // Writes out what is queued (this may wait for the reader) and ends the
    // queue. Returns how many lines were dropped since start().
    std::size_t stop();

private:
    std::shared_ptr<spdlog::details::thread_pool> pool_;
    std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace vhost
