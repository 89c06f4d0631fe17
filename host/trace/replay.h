// The replay of a trace on this build's module: the recorded Driver calls
// and timer expiries are delivered again, the module's host-library calls
// are answered from the recording, and every outcome is compared with it.
#pragma once

#include <functional>
#include <string>

#include "trace/trace_file.h"

namespace vtrace {

struct ReplayResult {
    // 0: the module did what the recording says, up to its end;
    // 1: it diverged (report: where, what, the records around it);
    // 2: the trace cannot be replayed here.
    int exitCode = 0;
    std::string report;
    std::size_t recordsReplayed = 0;
};

// Replays `trace` on the module linked into this program. The module must be
// fresh (as loaded): `resetModule`, when given, is called first (test hosts
// that replay more than once per process). The host library stand-in is
// taken over for the replay and given back after it.
ReplayResult Replay(const Trace& trace, const std::function<void()>& resetModule = {});

}  // namespace vtrace
