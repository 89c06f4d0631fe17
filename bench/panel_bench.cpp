// panel-bench: what `vortan-host panel` costs while viewers watch it. The
// panel samples the virtual card 20 times a second (DI, DO, the 16 analog
// inputs, the D/A read-back and the counter); 1 or 10 viewers hold its event
// stream open and read every event. Each case runs for a fixed stretch of
// wall time (manual time) and reports:
//   cpu_ms_per_s       the program's CPU (every thread's, from
//                      /proc/PID/task/*/schedstat) per second of wall time
//   card_requests_per_s module requests the panel made per second (from its
//                      own counter in /api/state): must not grow with viewers
//   cycles_per_s       sampling cycles per second
//   events_per_viewer_per_s  state events each viewer received per second
// scripts/bench-panel runs it and prints one table.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process_cpu.h"

// Runs the panel as a child process, learns its port from its output file and measures it from
// outside over loopback TCP. For each viewer count, BM_Panel starts one Panel, connects the
// Viewers and compares readings taken at both ends of a 5-second sleep: CPU time from /proc,
// counters from the state JSON and event counts from the viewers. Each viewer reads on its own
// thread and passes its count to the benchmark thread through an atomic.
extern char** environ;

namespace {

using bench::CpuNs;
using bench::Env;

// Returns a connected socket that the caller must close, or -1 when the connection is refused.
// Close-on-exec keeps the socket out of any process spawned later.
int Connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Asks the server to close the connection after the answer, so reading until end of stream
// collects the whole reply. The result still includes the HTTP headers; it is empty when the
// connection fails.
std::string Get(int port, const std::string& path) {
    int fd = Connect(port);
    if (fd < 0) return "";
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\n\r\n";
    (void)!write(fd, req.data(), req.size());
    std::string out;
    char buf[8192];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return out;
}

// Finds the first occurrence of the quoted key and reads the number after it; this is a text
// search, not a JSON parser. The 3 covers two quotes and the colon: for "cycles":42 the number
// starts 6 + 3 = 9 characters after the match. A missing key gives -1.
long Field(const std::string& json, const std::string& key) {
    auto at = json.find("\"" + key + "\":");
    if (at == std::string::npos) return -1;
    return std::strtol(json.c_str() + at + key.size() + 3, nullptr, 10);
}

class Panel {
public:
    // Listens on port 0 so that the system picks a free port, which the panel then prints to the
    // file on its standard output. The loop polls that file up to 200 times at 50 ms, about 10
    // seconds; port_ stays 0 if the line never appears, and the caller tests for that.
    Panel() {
        out_ = "/tmp/panel-bench-" + std::to_string(getpid()) + ".out";
        std::string host = Env("VORTAN_HOST", VORTAN_HOST_PATH);
        std::string config = Env("VORTAN_EXAMPLE_CONFIG", VORTAN_EXAMPLE_CONFIG_PATH);
        std::vector<std::string> argv = {host, "--config", config, "panel", "--listen",
                                         "127.0.0.1:0", "--rate", "20"};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> args;
        // These pointers refer to the strings inside argv, so argv must stay alive and unchanged
        // until posix_spawn returns. The list has to end with a null pointer.
        for (auto& s : argv) args.push_back(s.data());
        args.push_back(nullptr);
        posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        for (int i = 0; i < 200 && port_ == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::ifstream f(out_);
            std::stringstream s;
            s << f.rdbuf();
            auto at = s.str().find("panel on http://127.0.0.1:");
            // 26 is the length of the searched text up to and including the colon, so atoi starts
            // at the first digit of the port.
            if (at != std::string::npos) port_ = std::atoi(s.str().c_str() + at + 26);
        }
    }
    // Waits after SIGTERM so that the child is reaped and has finished with its output file before
    // the next case starts another panel.
    ~Panel() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        unlink(out_.c_str());
    }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = 0;
    int port_ = 0;
    std::string out_;
};

// A viewer: the event stream, read as it comes; state events counted.
class Viewer {
public:
    explicit Viewer(int port) {
        fd_ = Connect(port);
        std::string req = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
        (void)!write(fd_, req.data(), req.size());
        thread_ = std::thread([this] {
            char buf[65536];
            std::string tail;
            for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) {
                tail.append(buf, static_cast<std::size_t>(n));
                // Erasing through the end of each 12-character marker keeps it from being counted
                // twice.
                for (std::size_t at; (at = tail.find("event: state")) != std::string::npos;) {
                    ++states_;
                    tail.erase(0, at + 12);
                }
                // A marker can be split between two reads, such as "event: st" and then "ate".
                // Keeping the last 16 characters preserves any partial marker, at most 11 long,
                // while the buffer stays small.
                if (tail.size() > 16) tail.erase(0, tail.size() - 16);
            }
        });
    }
    // The order matters: shutdown makes the blocked read return so that the thread can end, and
    // the descriptor is closed only after the join, when the thread no longer uses it.
    ~Viewer() {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    long states() const { return states_; }

private:
    int fd_ = -1;
    std::atomic<long> states_{0};
    std::thread thread_;
};

void BM_Panel(benchmark::State& state) {
    const int viewers = static_cast<int>(state.range(0));
    Panel panel;
    if (panel.port() == 0) {
        state.SkipWithError("vortan-host panel did not start");
        return;
    }
    // Declared after panel, so the viewers are destroyed first and disconnect while the panel is
    // still running.
    std::vector<std::unique_ptr<Viewer>> vs;
    for (int i = 0; i < viewers; ++i) vs.push_back(std::make_unique<Viewer>(panel.port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // settled
    double cpuMs = 0, seconds = 0, requests = 0, cycles = 0, events = 0;
    for (auto _ : state) {
        std::string before = Get(panel.port(), "/api/state");
        long events0 = 0;
        for (auto& v : vs) events0 += v->states();
        // The CPU readings sit inside the two state requests, so answering those requests is kept
        // out of the measured CPU time.
        long long cpu0 = CpuNs(panel.pid());
        auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        long long cpu1 = CpuNs(panel.pid());
        auto t1 = std::chrono::steady_clock::now();
        std::string after = Get(panel.port(), "/api/state");
        long events1 = 0;
        for (auto& v : vs) events1 += v->states();
        double s = std::chrono::duration<double>(t1 - t0).count();
        // With manual time, the benchmark reports this measured window rather than the whole loop
        // body with its state requests.
        state.SetIterationTime(s);
        seconds += s;
        cpuMs += static_cast<double>(cpu1 - cpu0) / 1e6;
        requests += static_cast<double>(Field(after, "requests") - Field(before, "requests"));
        cycles += static_cast<double>(Field(after, "cycles") - Field(before, "cycles"));
        events += static_cast<double>(events1 - events0);
    }
    // Totals over all iterations are divided by the total window time. For example, 100 ms of CPU
    // over two 5-second windows gives 10 ms per second.
    state.counters["cpu_ms_per_s"] = cpuMs / seconds;
    state.counters["card_requests_per_s"] = requests / seconds;
    state.counters["cycles_per_s"] = cycles / seconds;
    // The events are summed over all viewers: 10 viewers with 2000 events in 10 seconds give 20
    // each per second. Without viewers the rate is set to 0 to avoid dividing by zero.
    state.counters["events_per_viewer_per_s"] = viewers > 0 ? events / seconds / viewers : 0;
}

// The iteration count is fixed at 2, so each viewer count is measured for about 10 seconds on one
// panel process.
BENCHMARK(BM_Panel)->ArgName("viewers")->Arg(0)->Arg(1)->Arg(10)->Iterations(2)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
