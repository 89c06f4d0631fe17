// gateway-bench: the CPU that `vortan-host serve` spends per Modbus request,
// side by side with a bare libmodbus server serving the same map
// (bare-modbus-server), under the same load from the same libmodbus client
// in one run. The servers are separate processes; their CPU time (every
// thread's, from /proc/PID/task/*/schedstat, in nanoseconds) is read before
// and after the measured requests. Counters per case:
//   server_cpu_us   the server's CPU per request, microseconds
//   client_wall_us  the round trip the client saw, microseconds
// scripts/bench-gateway prints the ratio vortan-host / bare for each load.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <modbus.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process_cpu.h"

extern char** environ;

namespace {

using bench::CpuNs;
using bench::Env;

// A server process: started with its standard output going to `outPath`,
// the port read from it, stopped with SIGTERM.
class Server {
public:
    Server(std::vector<std::string> argv, const std::string& outPath, const std::string& portAfter)
        : outPath_(outPath) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        for (int i = 0; i < 300 && pid_ > 0 && port_ == 0; ++i) {
            std::ifstream f(outPath);
            std::string line;
            while (std::getline(f, line)) {
                auto at = line.find(portAfter);
                if (at == std::string::npos) continue;
                port_ = std::atoi(line.c_str() + at + portAfter.size());
                break;
            }
            if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~Server() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    pid_t pid() const { return pid_; }
    int port() const { return port_; }

private:
    std::string outPath_;
    pid_t pid_ = -1;
    int port_ = 0;
};

enum class Kind { Bare, Gateway };

// One client, synchronous: each request waits for its answer.
void Serve(benchmark::State& state, Kind kind, int function) {
    std::string dir = Env("TMPDIR", "/tmp");
    std::string out = dir + "/gateway-bench." + std::to_string(getpid()) +
                      (kind == Kind::Bare ? ".bare" : ".gateway") + ".log";
    std::vector<std::string> argv;
    std::string portAfter;
    if (kind == Kind::Bare) {
        argv = {Env("BARE_MODBUS_SERVER", BARE_MODBUS_SERVER_PATH)};
        portAfter = "port ";
    } else {
        argv = {Env("VORTAN_HOST", VORTAN_HOST_PATH), "-f",
                Env("VORTAN_EXAMPLE_CONFIG", VORTAN_EXAMPLE_CONFIG_PATH), "serve", "--listen",
                "127.0.0.1:0", "--log-level", "requests"};
        portAfter = "127.0.0.1:";
    }
    Server server(argv, out, portAfter);
    if (server.port() == 0) {
        state.SkipWithError("the server did not start");
        return;
    }
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", server.port());
    modbus_set_slave(ctx, 1);
    if (modbus_connect(ctx) != 0) {
        state.SkipWithError("cannot connect");
        modbus_free(ctx);
        return;
    }
    std::uint16_t regs[16];
    std::uint8_t bits[16];
    auto once = [&] {
        int rc = function == 2 ? modbus_read_input_bits(ctx, 0, 16, bits)
                               : modbus_read_registers(ctx, 16, 1, regs);
        return rc > 0;
    };
    for (int i = 0; i < 200; ++i) once();  // connected, warmed up
    long long before = CpuNs(server.pid());
    std::int64_t failed = 0;
    for (auto _ : state) {
        if (!once()) ++failed;
    }
    long long used = CpuNs(server.pid()) - before;
    modbus_close(ctx);
    modbus_free(ctx);
    auto n = static_cast<double>(state.iterations());
    state.counters["server_cpu_us"] = static_cast<double>(used) / 1000.0 / n;
    state.counters["failed"] = static_cast<double>(failed);
    std::remove(out.c_str());
}

void Register() {
    struct Case {
        const char* name;
        Kind kind;
        int function;
    };
    const Case cases[] = {
        {"bare/fc2_discrete_inputs", Kind::Bare, 2},
        {"vortan-host/fc2_discrete_inputs", Kind::Gateway, 2},
        {"bare/fc3_counter", Kind::Bare, 3},
        {"vortan-host/fc3_counter", Kind::Gateway, 3},
    };
    for (const Case& c : cases) {
        benchmark::RegisterBenchmark(c.name, [c](benchmark::State& s) {
            Serve(s, c.kind, c.function);
        })->Iterations(20000)->UseRealTime()->Unit(benchmark::kMicrosecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Register();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
