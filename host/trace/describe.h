// Records of a trace described for people: requests with their fields
// named, frames decoded, port accesses with the ACL-812PG's register names,
// completions with their meanings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "trace/trace_file.h"

namespace vtrace {

// The name of a register of the card at an offset from its base, for a
// read (PortIn) or a write (PortOut).
std::string RegisterName(int offset, bool write);

// The fields of a 61-byte request record.
struct RequestFields {
    int busy = 0, command = 0, channel = 0, unit = 0, qualifier = 0, elementBits = 0;
    std::int32_t dataType = 0, address = 0;
    int count = 0, status = 0, subStatus = 0;
    std::uint32_t driverError = 0, timing = 0, params = 0, completion = 0;
};
RequestFields ReadRequest(const std::uint8_t* bytes);

// "request 0x00123450 4 Read channel 0 unit 1 DI address 3 count 16 x 1 bit"
std::string DescribeRequest(std::uint32_t address, const std::uint8_t* bytes);
// "DriverError 21 (reply timeout), Status ..., Busy 0"
std::string DescribeOutcome(const std::uint8_t* bytes);

// One line per record (a Driver call may add indented lines for its data).
// `base` is the card's I/O base for register names (0: unknown).
std::string Describe(const Record& r, std::int32_t base);

// The card's I/O base as the trace's LoadHardware gave it, or 0.
std::int32_t CardBase(const Trace& trace);

}  // namespace vtrace
