#include "runtime/log_sink.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

namespace vhost {

namespace {

// A batch this large is written at once instead of waiting for the loop.
constexpr std::size_t EagerBytes = 64 * 1024;

}  // namespace

void LogSink::start(std::size_t bufferBytes) {
    if (active_) return;
    // What was written before goes out first, in the ordinary way.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    cap_ = std::max<std::size_t>(bufferBytes, 4096);
    out_ = Stream{};
    err_ = Stream{};
    open(out_, STDOUT_FILENO);
    open(err_, STDERR_FILENO);
    struct stat outStat {}, errStat {};
    shared_ = fstat(STDOUT_FILENO, &outStat) == 0 && fstat(STDERR_FILENO, &errStat) == 0 &&
              outStat.st_dev == errStat.st_dev && outStat.st_ino == errStat.st_ino;
    active_ = true;
}

void LogSink::open(Stream& s, int fd) {
    s.fd = fd;
    s.writeFd = fd;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        // A closed stream: everything written to it is lost anyway.
        s.failed = true;
        s.failure = std::strerror(errno);
        return;
    }
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return;  // never waits for a reader
    if (S_ISSOCK(st.st_mode)) {
        s.socket = true;
        return;
    }
    // A pipe, a FIFO or a terminal: a description of its own, non-blocking,
    // leaves the flags of the one the shell shares alone.
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    int own = ::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0) {
        s.writeFd = own;
        s.ownFd = true;
        return;
    }
    // No second open (no /proc, a FIFO without a reader): the stream is
    // asked whether it takes a write before each one.
    s.pollFirst = true;
}

void LogSink::close(Stream& s) {
    if (s.ownFd && s.writeFd >= 0) ::close(s.writeFd);
    s.ownFd = false;
    s.writeFd = -1;
}

std::size_t LogSink::lines(const std::string& text, std::size_t from) {
    std::size_t n = static_cast<std::size_t>(std::count(text.begin() + static_cast<long>(from),
                                                        text.end(), '\n'));
    // A last line without its newline is a line too.
    if (from < text.size() && text.back() != '\n') ++n;
    return n;
}

void LogSink::append(Stream& s, const std::string& line) {
    if (!active_) {
        if (&s == &err_) {
            std::cerr << line << '\n' << std::flush;
        } else {
            std::cout << line << '\n' << std::flush;
        }
        return;
    }
    if (s.failed) {
        ++s.droppedFailed;
        return;
    }
    std::size_t need = line.size() + 1;
    if (s.buffer.size() + need > cap_) {
        push(s);
        if (!s.failed && s.buffer.size() + need > cap_) dropOldest(s, need);
        if (s.failed) {
            ++s.droppedFailed;
            return;
        }
        if (s.buffer.size() + need > cap_) {
            ++s.droppedUnread;  // a line longer than the whole buffer
            return;
        }
    }
    s.buffer.append(line);
    s.buffer.push_back('\n');
    if (s.buffer.size() >= EagerBytes) push(s);
}

// Makes room for `room` bytes by dropping the oldest whole lines; a line
// already partly written stays, so that no line reaches the reader cut.
void LogSink::dropOldest(Stream& s, std::size_t room) {
    std::size_t keep = 0;
    if (s.partial) {
        std::size_t end = s.buffer.find('\n');
        keep = end == std::string::npos ? s.buffer.size() : end + 1;
    }
    std::size_t cut = keep;
    std::size_t dropped = 0;
    while (cut < s.buffer.size() && s.buffer.size() - (cut - keep) + room > cap_) {
        std::size_t end = s.buffer.find('\n', cut);
        cut = end == std::string::npos ? s.buffer.size() : end + 1;
        ++dropped;
    }
    s.buffer.erase(keep, cut - keep);
    s.droppedUnread += dropped;
}

bool LogSink::push(Stream& s) {
    std::size_t written = 0;
    bool blocked = false;
    while (written < s.buffer.size() && !s.failed) {
        const char* p = s.buffer.data() + written;
        std::size_t n = s.buffer.size() - written;
        ssize_t rc;
        if (s.socket) {
            rc = ::send(s.writeFd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        } else {
            if (s.pollFirst) {
                pollfd pf{s.writeFd, POLLOUT, 0};
                if (::poll(&pf, 1, 0) <= 0 || (pf.revents & POLLOUT) == 0) {
                    blocked = true;
                    break;
                }
                // With room signalled, a write of at most PIPE_BUF bytes
                // to a pipe does not wait.
                n = std::min<std::size_t>(n, PIPE_BUF);
            }
            rc = ::write(s.writeFd, p, n);
        }
        if (rc > 0) {
            written += static_cast<std::size_t>(rc);
            continue;
        }
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            blocked = true;
            break;
        }
        // The stream cannot be written any more: what waits and what comes
        // is dropped, with the reason.
        int error = rc < 0 ? errno : EIO;
        s.failed = true;
        s.gone = error == EPIPE || error == ECONNRESET;
        s.failure = std::strerror(error);
        s.droppedFailed += lines(s.buffer, written);
        s.buffer.clear();
        s.partial = false;
        return true;
    }
    if (written == s.buffer.size()) {
        s.buffer.clear();
        s.partial = false;
    } else if (written > 0) {
        s.partial = s.buffer[written - 1] != '\n';
        s.buffer.erase(0, written);
    }
    return !blocked;
}

void LogSink::flush() {
    if (!active_) return;
    if (!out_.buffer.empty()) push(out_);
    if (!err_.buffer.empty()) push(err_);
}

void LogSink::stop(std::chrono::milliseconds drainFor) {
    if (!active_) return;
    auto deadline = std::chrono::steady_clock::now() + drainFor;
    for (;;) {
        std::size_t before = out_.buffer.size() + err_.buffer.size();
        flush();
        if (!waiting()) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // Wait for room, in short slices; a stream that says it has room
        // but still takes nothing (a terminal on hold) gets a pause instead.
        pollfd fds[2];
        nfds_t n = 0;
        for (Stream* s : {&out_, &err_}) {
            if (!s->buffer.empty()) fds[n++] = {s->writeFd, POLLOUT, 0};
        }
        int slice = static_cast<int>(std::min<long long>(left.count(), 50));
        int ready = ::poll(fds, n, slice);
        if (ready > 0 && out_.buffer.size() + err_.buffer.size() == before) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(slice, 10)));
        }
    }
    // What still waits found no reader in time.
    for (Stream* s : {&out_, &err_}) {
        s->stalled = !s->buffer.empty();
        s->droppedUnread += lines(s->buffer, 0);
        s->buffer.clear();
        close(*s);
    }
    active_ = false;
    shared_ = false;
}

void DiscardStream(int fd) {
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;
    ::dup2(null, fd);
    ::close(null);
    if (fd == STDOUT_FILENO) {
        std::cout.clear();
    } else {
        std::cerr.clear();
    }
}

bool OutputTakesALine(std::chrono::milliseconds wait, int fd) {
    if (fd == STDOUT_FILENO) std::cout.flush();
    pollfd out{fd, POLLOUT, 0};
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
