// Request and reply frames as the monitor sees them, decoded for people.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vhost {

struct DecodedFrame {
    std::string kind;  // read, write, reply, ok, refused, empty
    std::string type;  // DI, DO, AI, AO, CN, or the number
    int qualifier = 0;
    int address = 0;
    int count = 0;
    std::optional<std::uint16_t> value;
    std::vector<std::uint16_t> words;  // reply words
    std::string text;                  // the whole decoding on one line
};

// The two-letter name of a data type code, or its number.
std::string TypeName(int type);
// The data type code of a name (DI, DO, AI, AO, CN; any case), or 0.
int TypeCode(const std::string& name);

std::string Hex(const std::uint8_t* bytes, std::size_t length);

// Frames under the labels "Receive" and "Timeout" are the receive buffer;
// every other label carries a request frame.
bool IsReplyLabel(const std::string& label);
DecodedFrame DecodeRequestFrame(const std::uint8_t* bytes, std::size_t length);
DecodedFrame DecodeReplyFrame(const std::uint8_t* bytes, std::size_t length);

}  // namespace vhost
