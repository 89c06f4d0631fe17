// Standard output and standard error that never hold the program up.
//
// While a LogSink is started, lines for either stream are appended to a
// bounded buffer in memory, and flush() writes what it can without waiting:
// the thread that writes lines is the one that serves, so no write may ever
// block it. A regular file (or a block device) takes every write: it is
// written to as it is, and nothing is dropped for want of a reader. A pipe,
// a FIFO or a terminal is written through a second, non-blocking open of
// the same object (/proc/self/fd/N), so that the shell's own description of
// it keeps its flags; a socket is written with MSG_DONTWAIT. What the reader
// does not take stays buffered; when the buffer is full the oldest whole
// lines are dropped and counted. A write that fails (the reader has gone, a
// full disk) drops what is buffered and counts it with the reason.
// Stopped, the sink writes what is left for as long as a reader takes it
// (two seconds at most; the rest is dropped and counted) and hands the
// streams back to the ordinary, blocking writes.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace vhost {

class LogSink {
public:
    // Per stream: what may wait for a slow reader (some 2,000 log lines).
    static constexpr std::size_t DefaultBufferBytes = 256 * 1024;

    LogSink() = default;
    ~LogSink() { stop(std::chrono::milliseconds(0)); }
    LogSink(const LogSink&) = delete;
    LogSink& operator=(const LogSink&) = delete;

    void start(std::size_t bufferBytes = DefaultBufferBytes);
    bool active() const { return active_; }
    // One line (without its newline) for standard output or standard error;
    // never waits.
    void write(const std::string& line) { append(out_, line); }
    // When both streams lead to one file (`2>&1`, journald's socket), the
    // lines for standard error join standard output's buffer: a line one
    // stream wrote in part is finished before the other writes, so no two
    // lines are ever spliced.
    void writeError(const std::string& line) { append(shared_ ? out_ : err_, line); }
    // Writes what the streams take now, without waiting.
    void flush();
    // True while lines wait for a reader that did not take them.
    bool waiting() const { return !out_.buffer.empty() || !err_.buffer.empty(); }
    // Writes out what is buffered, waiting at most drainFor for a reader,
    // and ends the sink.
    void stop(std::chrono::milliseconds drainFor = std::chrono::milliseconds(2000));

    // Standard output's lines dropped since start(): because nobody read
    // them in time, and because writing failed (with the first reason).
    std::size_t droppedUnread() const { return out_.droppedUnread; }
    std::size_t droppedFailed() const { return out_.droppedFailed; }
    const std::string& failure() const { return out_.failure; }
    std::size_t dropped() const { return out_.droppedUnread + out_.droppedFailed; }
    // Standard error's lines dropped, for either reason.
    std::size_t errorsDropped() const { return err_.droppedUnread + err_.droppedFailed; }
    // True when standard output failed because its reader has gone.
    bool outputGone() const { return out_.gone; }
    // True when standard error still had lines that nobody took at stop().
    bool errorStalled() const { return err_.stalled; }

private:
    struct Stream {
        int fd = -1;          // the stream's own descriptor (1 or 2)
        int writeFd = -1;     // what is written to: fd, or a non-blocking reopen of it
        bool ownFd = false;   // writeFd was opened here
        bool socket = false;  // written with send(MSG_DONTWAIT)
        bool pollFirst = false;  // asked with poll before each write
        bool partial = false;    // the buffer's first line is partly written
        bool stalled = false;    // lines were left unwritten at stop()
        bool failed = false;  // a write failed: what comes is dropped
        bool gone = false;    // ... because the reader closed its end
        std::string buffer;   // whole lines, the first perhaps partly written
        std::size_t written = 0;  // bytes of buffer already written
        std::size_t droppedUnread = 0, droppedFailed = 0;
        std::string failure;
    };
    void open(Stream& s, int fd);
    void close(Stream& s);
    void append(Stream& s, const std::string& line);
    // Writes what the stream takes now; false when it would wait.
    bool push(Stream& s);
    void dropOldest(Stream& s, std::size_t room);
    static std::size_t lines(const std::string& text, std::size_t from);

    Stream out_, err_;
    std::size_t cap_ = DefaultBufferBytes;
    bool active_ = false;
    bool shared_ = false;  // standard error is standard output's file
};

// True when standard output takes a line within `wait` (a pipe with room, a
// file, a terminal); false when nobody reads it.
bool OutputTakesALine(std::chrono::milliseconds wait, int fd = 1);

// Sends what the program still writes to descriptor `fd` (1 or 2) to
// /dev/null: for a stream that nobody reads, so that no later write can
// hold the program up for ever.
void DiscardStream(int fd);

}  // namespace vhost
