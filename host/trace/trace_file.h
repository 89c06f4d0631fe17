// A trace file of the trace build, read into records (docs/trace-format.md).
// The file is outside input: every length is checked against what is left,
// and a foreign or damaged file is refused with the reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vortan/trace.h"

namespace vtrace {

namespace tf = vortan::tracefile;

struct Blob {
    std::uint8_t kind = 0;
    std::uint32_t address = 0;
    std::vector<std::uint8_t> bytes;
};

struct Record {
    std::size_t index = 0;    // 1 for the first record
    std::uint64_t offset = 0;  // of its header in the file
    std::uint16_t type = 0;
    std::uint64_t timeNs = 0;
    // RecDriverCall, RecDriverReturn, RecCompletion
    std::uint32_t request = 0;
    std::int8_t command = 0;
    std::int32_t result = 0;
    std::vector<Blob> blobs;
    // RecHostCall
    tf::HostCallPayload host{};
    std::vector<std::uint8_t> extra;
    // RecCompletion, RecMonitor, RecTimer
    std::uint32_t callback = 0;
    std::string label;
    std::vector<std::uint8_t> frame;
    std::int32_t value = 0;
    // RecCallbackEnd
    std::uint16_t of = 0;
    // RecLost, RecEnd
    std::uint32_t lost = 0;
    std::uint8_t reason = 0;
    std::uint64_t records = 0;

    const Blob* blob(std::uint8_t kind) const;
};

struct Trace {
    tf::FileHeader header{};
    std::vector<Record> records;
    bool complete = false;  // ends with an end record
    std::string cut;        // where and how an incomplete file ends
};

// Reads a whole trace from memory. False, with the reason in `error`, when
// the bytes are no trace of a known version or are damaged; a file that is
// only cut short (its last record incomplete, or no end record) is read up
// to its end and says so in `cut`.
bool Parse(const std::uint8_t* data, std::size_t size, Trace& out, std::string& error);
bool Load(const std::string& path, Trace& out, std::string& error);

// "stdcall, 32-bit Windows", "native, 64-bit Linux", ...
std::string BuildName(const tf::FileHeader& header);
std::string RecordTypeName(std::uint16_t type);
std::string OperationName(std::uint8_t op);
std::string CommandName(int command);
// "1.234567 s"
std::string Seconds(std::uint64_t ns);

}  // namespace vtrace
