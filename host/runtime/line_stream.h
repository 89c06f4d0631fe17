// Standard output and standard error as the program writes them outside
// the Modbus server (whose lines go through a LogSink).
//
// A LineStream is the buffer of std::cout or std::cerr. It writes whole
// lines with write(2) and carries a write that a signal interrupted on to
// its end, so that a line never reaches its reader cut, whatever other
// stream shares the file (`2>&1`, journald's one socket for both), and a
// signal during a write never silences the rest of the output. Standard
// error's stream writes standard output's whole lines first, so that the
// order in which the program wrote them is kept.
//
// Once a stop was asked for (Ctrl-C, SIGTERM), a write that finds no room
// waits for a reader at most StopWaitMs (for every stream together), and
// the stream is then sent to /dev/null: a reader that went away can never
// hold the end of the program up. A write that fails (a full disk, a
// reader that has gone) is remembered with its reason and the lines lost,
// so that the program can say so at its end. A reader that has gone (EPIPE,
// once SIGPIPE is ignored) is no failure: the rest is nobody's.
#pragma once

#include <cstddef>
#include <streambuf>
#include <string>

namespace vhost {

class LineStream : public std::streambuf {
public:
    static constexpr int StopWaitMs = 3000;

    explicit LineStream(int fd) : fd_(fd) {}
    LineStream(const LineStream&) = delete;
    LineStream& operator=(const LineStream&) = delete;

    // Writes every line as soon as it is whole (a terminal, the prompt);
    // otherwise whole lines are written when enough of them wait, at an
    // explicit flush and at the end.
    void setLineBuffered(bool on) { lineBuffered_ = on; }
    // A stream whose whole lines are written before each write of this one.
    void writeFirst(LineStream* other) { first_ = other; }
    // Tells whether a stop was asked for; called after a write was
    // interrupted or found no room.
    static void SetStopQuery(bool (*stopped)()) { Stopped = stopped; }

    // Writes the whole lines waiting (`partial`: also a last line without
    // its end).
    bool writeLines(bool partial);

    bool failed() const { return error_ != 0; }
    const std::string& failure() const { return failure_; }
    std::size_t linesLost() const { return lost_; }
    // True when the stream was sent to /dev/null after a stop, nobody
    // reading it.
    bool discarded() const { return discarded_; }

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

private:
    void appended();
    bool writeAll(const char* p, std::size_t n);
    bool waitForRoom();
    void lose(const char* p, std::size_t n);

    static bool (*Stopped)();
    int fd_;
    std::string buffer_;
    bool lineBuffered_ = false;
    LineStream* first_ = nullptr;
    int error_ = 0;
    std::string failure_;
    std::size_t lost_ = 0;
    bool discarded_ = false;
    bool gone_ = false;  // the reader closed its end (EPIPE)
};

// Puts line streams under std::cout and std::cerr (once; they live as long
// as the program). `lineBuffered`: standard output writes every whole line
// at once. Returns standard output's stream and, through `err`, standard
// error's.
LineStream& InstallLineStreams(bool lineBuffered, LineStream** err = nullptr);

}  // namespace vhost
