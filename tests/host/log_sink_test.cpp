// The log writer of the Modbus server: standard output a pipe that is read
// late and in odd pieces, or a file. Nothing waits, every line reaches the
// reader whole or is counted as dropped, and the oldest are the ones dropped.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/log_sink.h"

namespace {

// Standard output replaced for one test, and given back.
class StdoutTo {
public:
    explicit StdoutTo(int fd) : saved_(dup(STDOUT_FILENO)) {
        std::fflush(stdout);
        dup2(fd, STDOUT_FILENO);
    }
    ~StdoutTo() {
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    StdoutTo(const StdoutTo&) = delete;
    StdoutTo& operator=(const StdoutTo&) = delete;

private:
    int saved_;
};

std::string Line(int n) {
    // Lines of different lengths, so that pieces end anywhere in a line.
    return "line " + std::to_string(n) + " " + std::string(static_cast<std::size_t>(n % 97), 'x');
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// What was received: whole lines, in order, each as written.
void ExpectWholeLinesInOrder(const std::vector<std::string>& got, int total) {
    int last = -1;
    for (const auto& l : got) {
        int n = -1;
        ASSERT_EQ(std::sscanf(l.c_str(), "line %d", &n), 1) << l;
        ASSERT_GT(n, last) << l;
        ASSERT_LT(n, total);
        ASSERT_EQ(l, Line(n));
        last = n;
    }
}

TEST(LogSink, APipeReadLateGetsWholeLinesAndTheNewest) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    fcntl(p[1], F_SETPIPE_SZ, 4096);
    std::string received;
    const int total = 5000;
    vhost::LogSink sink;
    {
        StdoutTo redirect(p[1]);
        sink.start(16 * 1024);
        for (int n = 0; n < total; ++n) {
            sink.write(Line(n));
            if (n % 50 == 0) sink.flush();
            if (n == 2000) {
                // The reader takes an odd piece now and then.
                char piece[777];
                ssize_t got = read(p[0], piece, sizeof piece);
                if (got > 0) received.append(piece, static_cast<std::size_t>(got));
            }
        }
        // From now on the reader reads everything; stop() writes out the rest.
        std::thread reader([&] {
            char buffer[3001];
            for (ssize_t got; (got = read(p[0], buffer, sizeof buffer)) > 0;) {
                received.append(buffer, static_cast<std::size_t>(got));
            }
        });
        sink.stop(std::chrono::milliseconds(2000));
        close(p[1]);
        p[1] = -1;
        // Standard output still holds the pipe's write end: the reader sees
        // the end only when it lets go.
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
        reader.join();
    }
    close(p[0]);
    auto got = Lines(received);
    ExpectWholeLinesInOrder(got, total);
    EXPECT_EQ(got.size() + sink.dropped(), static_cast<std::size_t>(total));
    EXPECT_GT(sink.droppedUnread(), 0u);
    EXPECT_EQ(sink.droppedFailed(), 0u);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), Line(total - 1));  // the oldest were dropped
}

TEST(LogSink, AFileTakesEveryLine) {
    char path[] = "/tmp/vortan-log-sink-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const int total = 20000;
    vhost::LogSink sink;
    {
        StdoutTo redirect(fd);
        sink.start(4096);  // far less than what is written between flushes
        for (int n = 0; n < total; ++n) sink.write(Line(n));
        sink.stop(std::chrono::milliseconds(0));
    }
    close(fd);
    FILE* f = std::fopen(path, "r");
    std::string text;
    for (int c; (c = std::fgetc(f)) != EOF;) text.push_back(static_cast<char>(c));
    std::fclose(f);
    unlink(path);
    auto got = Lines(text);
    ExpectWholeLinesInOrder(got, total);
    EXPECT_EQ(got.size(), static_cast<std::size_t>(total));
    EXPECT_EQ(sink.dropped(), 0u);
}

}  // namespace
