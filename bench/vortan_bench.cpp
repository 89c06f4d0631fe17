// vortan-bench: what one transaction costs the module, next to one system
// call round trip measured in the same run.
//
//   vortan-bench [Google Benchmark flags]   the benchmarks, with
//       txn/syscall  CPU time of one transaction / one getppid round trip
//       ports        port accesses per transaction (the bus cost)
//       allocs       heap allocations per transaction (must be 0)
//   vortan-bench --list                     the case names
//   vortan-bench --count CASE N             N transactions of a case, no
//       timing; the fixed-length run that scripts/bench counts with callgrind
#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "alloc_hook.h"
#include "bench_host.h"
#include "cases.h"

namespace {

using benchhost::Case;
using benchhost::Host;

constexpr const char* Baseline = "syscall_getppid";

void SystemCall(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(syscall(SYS_getppid));
    state.SetItemsProcessed(state.iterations());
}

void Transactions(benchmark::State& state, const Case* c) {
    Host& h = benchhost::TheHost();
    c->setUp(h);
    // One transaction first, so that one-time work (an analog channel's first
    // set-up) stays out of the figures.
    if (!c->run(h)) state.SkipWithError("the warm-up transaction failed");
    std::uint64_t ports = h.ports.accesses;
    std::uint64_t allocations = benchhost::HeapAllocations();
    for (auto _ : state) {
        if (!c->run(h)) {
            state.SkipWithError("the module did not answer as expected");
            break;
        }
    }
    allocations = benchhost::HeapAllocations() - allocations;
    ports = h.ports.accesses - ports;
    c->tearDown(h);
    auto n = static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
    state.counters["ports"] = benchmark::Counter(static_cast<double>(ports) / n);
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations));
    if (ports != static_cast<std::uint64_t>(c->portAccesses) * state.iterations()) {
        state.SkipWithError("unexpected number of port accesses");
    }
    if (allocations != 0) state.SkipWithError("heap allocation on the transaction path");
}

// Adds the ratio to the system call of the same run to every figure.
template <class Base>
class WithSyscallRatio : public Base {
public:
    using Base::Base;
    void ReportRuns(const std::vector<benchmark::BenchmarkReporter::Run>& runs) override {
        std::vector<benchmark::BenchmarkReporter::Run> copy = runs;
        for (auto& run : copy) {
            // A ratio of spreads means nothing: only single runs, means and
            // medians get one.
            bool central = run.aggregate_name.empty() || run.aggregate_name == "mean" ||
                           run.aggregate_name == "median";
            if (run.error_occurred || !central) continue;
            double cpu = run.GetAdjustedCPUTime() * benchmark::GetTimeUnitMultiplier(run.time_unit);
            if (run.run_name.function_name == Baseline) {
                baseline_[run.aggregate_name] = cpu;
            } else if (auto b = baseline_.find(run.aggregate_name);
                       b != baseline_.end() && b->second > 0) {
                run.counters["txn/syscall"] = benchmark::Counter(cpu / b->second);
            }
        }
        Base::ReportRuns(copy);
    }

private:
    std::map<std::string, double> baseline_;  // CPU seconds per aggregate
};

int Count(const char* name, const char* countText) {
    const Case* c = benchhost::FindCase(name);
    long n = std::strtol(countText, nullptr, 10);
    if (c == nullptr || n <= 0) {
        std::fprintf(stderr, "vortan-bench: --count needs a case name and a positive number\n");
        return 2;
    }
    Host& h = benchhost::TheHost();
    if (!h.Start()) return 1;
    std::uint64_t allocations = benchhost::HeapAllocations();
    c->setUp(h);
    bool ok = c->run(h);
    std::uint64_t ports = h.ports.accesses;
    for (long i = 0; ok && i < n; ++i) ok = c->run(h);
    ports = h.ports.accesses - ports;
    if (ports != static_cast<std::uint64_t>(c->portAccesses) * static_cast<std::uint64_t>(n)) {
        ok = false;
    }
    c->tearDown(h);
    allocations = benchhost::HeapAllocations() - allocations;
    std::printf("case %s transactions %ld ports %llu allocations %llu %s\n", c->name, n,
                static_cast<unsigned long long>(ports),
                static_cast<unsigned long long>(allocations), ok ? "ok" : "FAILED");
    return ok && allocations == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        for (int i = 0; i < benchhost::CaseCount; ++i) {
            std::printf("%-16s %s\n", benchhost::Cases[i].name, benchhost::Cases[i].what);
        }
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "--count") == 0) return Count(argv[2], argv[3]);

    bool fileOut = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--benchmark_out=", 16) == 0) fileOut = true;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    if (!benchhost::TheHost().Start()) return 1;

    benchmark::RegisterBenchmark(Baseline, SystemCall);
    for (int i = 0; i < benchhost::CaseCount; ++i) {
        const Case* c = &benchhost::Cases[i];
        benchmark::RegisterBenchmark(c->name, Transactions, c);
    }
    WithSyscallRatio<benchmark::ConsoleReporter> display(benchmark::ConsoleReporter::OO_Tabular);
    WithSyscallRatio<benchmark::JSONReporter> file;
    benchmark::RunSpecifiedBenchmarks(&display, fileOut ? &file : nullptr);
    benchmark::Shutdown();
    return 0;
}
