// vortan-host trace show and trace replay.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace vtrace {

// Prints the trace decoded, a line per record, optionally only what belongs
// to one unit's or one request's Driver calls and completions. Returns 0, or
// 2 (with the reason on `err`) for a file that is no readable trace.
int Show(const std::string& path, std::optional<int> unit, std::optional<std::uint32_t> request,
         std::ostream& out, std::ostream& err);

// Replays the trace on the module of this program: 0 when the module does
// what the recording says, 1 with the first divergence, 2 when the file is
// no readable trace or cannot be replayed here.
int ReplayCommand(const std::string& path, std::ostream& out, std::ostream& err);

}  // namespace vtrace
