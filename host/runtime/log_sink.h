// Standard output that never holds the program up: while it is started,
// lines go to a bounded queue that a thread of spdlog's writes out. When
// nobody reads the output (a pipe that is not emptied, a terminal on hold)
// and the queue is full, the oldest waiting line is dropped and counted,
// and the program goes on. Stopped, it writes what is left for as long as a
// reader takes it (two seconds at most, then the rest is dropped and
// counted) and hands the output back to the ordinary, blocking writes.
#pragma once

#include <chrono>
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

class OutputSink;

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
    // Writes out what is queued, waiting at most drainFor for a reader, and
    // ends the queue. Returns how many lines were dropped since start(),
    // those that found no reader by then included.
    std::size_t stop(std::chrono::milliseconds drainFor = std::chrono::milliseconds(2000));

private:
    std::shared_ptr<spdlog::details::thread_pool> pool_;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<OutputSink> sink_;
};

// True when standard output takes a line within `wait` (a pipe with room, a
// file, a terminal); false when nobody reads it.
bool OutputTakesALine(std::chrono::milliseconds wait);

}  // namespace vhost
