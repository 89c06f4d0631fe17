#include "runtime/line_stream.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>

namespace vhost {

namespace {

// Whole lines kept before they are written when not line-buffered.
constexpr std::size_t BatchBytes = 16 * 1024;

// The end of the wait for a reader after a stop, shared by both streams.
std::chrono::steady_clock::time_point StopDeadline{};

}  // namespace

bool (*LineStream::Stopped)() = nullptr;

LineStream::int_type LineStream::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    buffer_.push_back(traits_type::to_char_type(c));
    if (c == '\n') appended();
    return c;
}

std::streamsize LineStream::xsputn(const char* s, std::streamsize n) {
    buffer_.append(s, static_cast<std::size_t>(n));
    if (std::memchr(s, '\n', static_cast<std::size_t>(n)) != nullptr) appended();
    return n;
}

// A failed write is remembered and told at the end; the stream itself
// stays good, so that what follows is still tried.
int LineStream::sync() {
    writeLines(true);
    return 0;
}

void LineStream::appended() {
    if (lineBuffered_ || buffer_.size() >= BatchBytes) writeLines(false);
}

bool LineStream::writeLines(bool partial) {
    if (buffer_.empty()) return true;
    std::size_t newline = buffer_.rfind('\n');
    std::size_t end = partial ? buffer_.size() : newline == std::string::npos ? 0 : newline + 1;
    if (end == 0) return true;
    if (first_ != nullptr) first_->writeLines(false);
    bool ok = writeAll(buffer_.data(), end);
    buffer_.erase(0, end);
    return ok;
}

void LineStream::lose(const char* p, std::size_t n) {
    lost_ += static_cast<std::size_t>(std::count(p, p + n, '\n'));
}

// After a stop: waits until the stream takes a write, at most until the
// shared deadline; false when it still takes nothing then.
bool LineStream::waitForRoom() {
    auto now = std::chrono::steady_clock::now();
    if (StopDeadline == std::chrono::steady_clock::time_point{}) {
        StopDeadline = now + std::chrono::milliseconds(StopWaitMs);
    }
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(StopDeadline - now);
        pollfd p{fd_, POLLOUT, 0};
        int rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (rc > 0) return true;  // room, or an error the write will report
        if (rc == 0 || errno != EINTR) return false;
        now = std::chrono::steady_clock::now();
    }
}

bool LineStream::writeAll(const char* p, std::size_t n) {
    if (error_ != 0 || discarded_ || gone_) {
        if (error_ != 0) lose(p, n);
        return false;
    }
    while (n > 0) {
        std::size_t chunk = n;
        bool stopped = Stopped != nullptr && Stopped();
        if (!stopped) StopDeadline = {};  // a stop at the prompt that was dealt with
        if (stopped) {
            if (!waitForRoom()) {
                // Nobody reads after the stop: the rest goes to /dev/null.
                int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
                if (null >= 0) {
                    ::dup2(null, fd_);
                    ::close(null);
                }
                discarded_ = true;
                lose(p, n);
                return false;
            }
            // With room signalled, a pipe takes PIPE_BUF bytes without waiting.
            chunk = std::min<std::size_t>(n, PIPE_BUF);
        }
        ssize_t rc = ::write(fd_, p, chunk);
        if (rc > 0) {
            p += rc;
            n -= static_cast<std::size_t>(rc);
            continue;
        }
        if (rc < 0 && errno == EINTR) continue;  // the rest of the line follows
        if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A description another program made non-blocking: wait for room.
            pollfd pf{fd_, POLLOUT, 0};
            ::poll(&pf, 1, 100);
            continue;
        }
        if (rc < 0 && errno == EPIPE) {
            // The reader has gone on purpose (`| head`, `grep -m1`): what
            // follows is nobody's, and that is no failure.
            gone_ = true;
            return false;
        }
        error_ = rc < 0 ? errno : EIO;
        failure_ = std::strerror(error_);
        lose(p, n);
        return false;
    }
    return true;
}

LineStream& InstallLineStreams(bool lineBuffered, LineStream** err) {
    // Never destroyed: std::cout and std::cerr are flushed at the very end
    // of the program, after every other object is gone.
    static LineStream* out = nullptr;
    static LineStream* errStream = nullptr;
    if (out == nullptr) {
        std::cout.flush();
        std::cerr.flush();
        out = new LineStream(STDOUT_FILENO);
        errStream = new LineStream(STDERR_FILENO);
        errStream->setLineBuffered(true);
        errStream->writeFirst(out);
        std::cout.rdbuf(out);
        std::cerr.rdbuf(errStream);
        // Standard error writes each whole line, not each piece of one.
        std::cerr.unsetf(std::ios::unitbuf);
    }
    out->setLineBuffered(lineBuffered);
    if (err != nullptr) *err = errStream;
    return *out;
}

}  // namespace vhost
