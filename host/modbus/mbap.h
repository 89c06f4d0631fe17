// Modbus TCP framing (the MBAP header), without sockets: where one request
// ends in what a client sent, and the exception answer to a function code
// that libmodbus cannot frame. The server and the fuzzers use the same code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vhost {

inline constexpr int MbapBytes = 7;  // transaction, protocol, length, unit id
inline constexpr int MaxAduBytes = 260;

// A big-endian 16-bit word.
inline int MbapWord(const std::uint8_t* p) { return p[0] << 8 | p[1]; }

// The head of what a client sent.
struct MbapHead {
    enum Kind { Incomplete, Whole, NotModbus };
    Kind kind = Incomplete;
    std::size_t frameBytes = 0;  // Whole: the request's bytes, header included
    int protocol = 0;            // as the header gives them (Whole, NotModbus)
    int length = 0;
};

// Incomplete until the header and the bytes its length names have come;
// NotModbus when the protocol is not 0 or the length cannot be a request's
// (below 2, or more than an ADU holds).
MbapHead ReadMbapHead(const std::uint8_t* bytes, std::size_t size);

// The exception answer to a request (header and function code taken from
// `adu`) whose function code is 128 or more.
std::array<std::uint8_t, MbapBytes + 2> MbapExceptionFrame(const std::vector<std::uint8_t>& adu,
                                                           int exception);

}  // namespace vhost
