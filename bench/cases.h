// The transactions that the benchmarks measure, shared by the Google
// Benchmark runs and the fixed-length runs that scripts/bench counts with
// callgrind.
#pragma once

#include <cstdint>

#include "bench_host.h"

namespace benchhost {

struct Case {
    const char* name;
    const char* what;
    // Port accesses that one transaction makes on the card: the bus cost.
    int portAccesses;
    // Brings the channel to where the transaction starts; run once before a
    // series of transactions, and tearDown once after it.
    void (*setUp)(Host&);
    // One transaction, all its Driver calls and timer expiries. Returns false
    // when the module did not answer as the case expects.
    bool (*run)(Host&);
    void (*tearDown)(Host&);
};

extern const Case Cases[];
extern const int CaseCount;

// The case of that name, or null.
const Case* FindCase(const char* name);

}  // namespace benchhost
