// Control of the recorder of the trace build, for test hosts. A host of the
// shipped trace module does not call these: the module starts recording at
// its first Driver call when VORTAN_TRACE_FILE names a file, and ends the
// file when the process unloads it (docs/trace-format.md).
#pragma once

#include <cstdint>

namespace vortan::trace {

// Starts a new trace file (ending any running one). `limit` bounds the
// file's size in bytes (0: the default). With `waitWhenFull` a full ring
// makes the recording thread wait for the writer instead of dropping the
// record: for test hosts that need every record of a fast run, never for a
// host at a site. Returns false when the file or the writer cannot start,
// and while the writer of an earlier trace still works on its file.
bool Start(const char* path, std::uint64_t limit = 0, bool waitWhenFull = false);
// Ends the running trace: everything recorded is written, then the end
// record, and the file is closed. Waits for the disk a bounded time (for
// test hosts and the unload only): a writer still stuck on its disk then
// finishes the whole records it has and closes the file itself, without
// the end record, so the file ends cut and never corrupt.
void Stop();
// Records dropped because the ring was full (since Start).
std::uint64_t Lost();
// For test hosts: while held, the writer takes nothing from the ring, as
// when the disk does not keep up.
void HoldWriter(bool hold);

}  // namespace vortan::trace
