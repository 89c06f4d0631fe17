/*
 * Turns register writes on the virtual card into text lines and gets them into a file or FIFO
 * without waiting for a slow reader. The tracer decodes each write and passes finished lines to
 * line(), which queues them in buffer_ and calls push() to write what the descriptor takes at
 * once. What stays queued goes out with a later line or in finish(), which waits a bounded time,
 * closes the file and reports losses. open() has to succeed first: while fd_ is -1, line() and
 * finish() do nothing.
 */
#include "runtime/card_log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

namespace vhost {

namespace {

// Register offsets of the ACL-812PG outputs.
constexpr int Counter0 = 0;
constexpr int CounterControl = 3;
constexpr int Da0Low = 4, Da0High = 5, Da1Low = 6, Da1High = 7;
constexpr int DoLow = 13, DoHigh = 14;

// What must be remembered between register writes, since a logged value can be spread over two of
// them.
struct State {
    int doLow = 0, doHigh = 0;
    int daLow[2] = {0, 0};
    int loadStep = 0;  // 1: low byte of a counter load next, 2: high byte
    int loadLow = 0;
};

}  // namespace

CardLogWriter::~CardLogWriter() {
    if (fd_ >= 0) ::close(fd_);
}

bool CardLogWriter::open(const std::string& path, std::string& reason) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd_ < 0) {
        reason = std::strerror(errno);
        return false;
    }
    struct stat st {};
    // When fstat fails the file counts as not regular, so it is made non-blocking as well.
    regular_ = fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    // The description is the program's own: making it non-blocking changes
    // nothing for anybody else.
    if (!regular_) fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    return true;
}

void CardLogWriter::line(const std::string& text) {
    if (fd_ < 0) return;
    if (!failure_.empty()) {
        ++lost_;
        return;
    }
    if (buffer_.size() + text.size() + 1 > BufferBytes) {
        push();
        // The oldest whole lines make room; a line already written in part
        // stays whole at the front.
        while (!buffer_.empty() && buffer_.size() + text.size() + 1 > BufferBytes) {
            auto end = buffer_.find('\n');
            buffer_.erase(0, end == std::string::npos ? buffer_.size() : end + 1);
            ++droppedUnread_;
        }
    }
    buffer_ += text;
    buffer_ += '\n';
    push();
}

// Writes what the file takes now; false when something is left.
bool CardLogWriter::push() {
    std::size_t done = 0;
    while (done < buffer_.size()) {
        ssize_t rc = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (rc > 0) {
            done += static_cast<std::size_t>(rc);
            continue;
        }
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // A write that returns 0 sets no errno, so EIO stands in for the reason.
        failure_ = std::strerror(rc < 0 ? errno : EIO);
        // A line cut in the middle counts as lost, because its newline is still unwritten: with 8
        // of the 12 bytes of two six-byte lines out, one newline remains and lost_ grows by 1.
        lost_ += static_cast<std::size_t>(
            std::count(buffer_.begin() + static_cast<long>(done), buffer_.end(), '\n'));
        buffer_.clear();
        // True means only that nothing is left to wait for; finish() tells a failure from success
        // by failure_.
        return true;
    }
    buffer_.erase(0, done);
    return buffer_.empty();
}

std::string CardLogWriter::finish(int waitMs) {
    if (fd_ < 0) return "";
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    // push() runs before the deadline is looked at, so even a waitMs of 0 gives the buffer one
    // try.
    while (!push() && failure_.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
    }
    // After a failed write the buffer is already empty, so no line is counted both here and in
    // lost_.
    droppedUnread_ += static_cast<std::size_t>(std::count(buffer_.begin(), buffer_.end(), '\n'));
    buffer_.clear();
    if (failure_.empty() && ::close(fd_) != 0) failure_ = std::strerror(errno);
    else if (!failure_.empty()) ::close(fd_);
    fd_ = -1;
    std::string why;
    if (!failure_.empty()) {
        why = "could not be written: " + failure_ + "; " + std::to_string(lost_) + " lines lost";
    }
    if (droppedUnread_ > 0) {
        why += (why.empty() ? "" : "; ") + std::to_string(droppedUnread_) +
               " lines dropped because its reader did not keep up";
    }
    return why;
}

// `out` is held by reference and must outlive the tracer. Copies of the lambda share one State, so
// a value begun through one copy is finished correctly through another.
vcard::VirtualCard::Tracer CardLogTracer(CardLogWriter& out) {
    auto state = std::make_shared<State>();
    return [state, &out](bool write, int offset, std::uint8_t value) {
        if (!write) return;
        State& s = *state;
        char line[32] = "";
        switch (offset) {
            case DoLow:
                s.doLow = value;
                // Either byte logs the whole word with the other half as last written: low 0x05
                // gives "DO 0x0005", then high 0x01 gives "DO 0x0105".
                std::snprintf(line, sizeof line, "DO 0x%04X", s.doHigh << 8 | s.doLow);
                break;
            case DoHigh:
                s.doHigh = value;
                std::snprintf(line, sizeof line, "DO 0x%04X", s.doHigh << 8 | s.doLow);
                break;
            case Da0Low: s.daLow[0] = value; break;
            case Da1Low: s.daLow[1] = value; break;
            case Da0High:
            case Da1High: {
                int ch = offset == Da0High ? 0 : 1;
                // Only the high byte produces a line, so the low byte must come first. The upper
                // four bits are masked off: low 0x34, then high 0xF8, gives 0x834, "AO0 2100".
                std::snprintf(line, sizeof line, "AO%d %d", ch, (value & 0x0F) << 8 | s.daLow[ch]);
                break;
            }
            // Any other control value abandons a load that is half done.
            case CounterControl: s.loadStep = value == 0x30 ? 1 : 0; break;
            case Counter0:
                if (s.loadStep == 1) {
                    s.loadLow = value;
                    s.loadStep = 2;
                } else if (s.loadStep == 2) {
                    s.loadStep = 0;
                    // Low 0xE8, then high 0x03, gives "CN 1000"; later bytes are ignored until the
                    // control register receives 0x30 again.
                    std::snprintf(line, sizeof line, "CN %d", value << 8 | s.loadLow);
                }
                break;
            default: break;
        }
        if (line[0] != '\0') out.line(line);
    };
}

}  // namespace vhost
