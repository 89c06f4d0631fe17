/*
 * Renders raw request and reply bytes as fields and a line of text, and converts between type
 * codes and names. Apart from one fixed refusal text, a request's layout is chosen by its length
 * alone; a reply is either "ok" or a row of big-endian words. A request length that fits no layout
 * yields kind "empty" with a description, not an error.
 */
#include "runtime/frames.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace vhost {

namespace {
// Indexed by type code. Slot 0 is null, so lookups must stay within 1 to 5.
const char* const Names[] = {nullptr, "DI", "DO", "AI", "AO", "CN"};
}

std::string TypeName(int type) {
    if (type >= 1 && type <= 5) return Names[type];
    return "type " + std::to_string(type);
}

int TypeCode(const std::string& name) {
    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    for (int t = 1; t <= 5; ++t) {
        if (upper == Names[t]) return t;
    }
    return 0;
}

std::string Hex(const std::uint8_t* bytes, std::size_t length) {
    std::string out;
    char b[4];
    for (std::size_t i = 0; i < length; ++i) {
        std::snprintf(b, sizeof b, "%02X", bytes[i]);
        if (i) out += ' ';
        out += b;
    }
    return out;
}

bool IsReplyLabel(const std::string& label) { return label == "Receive" || label == "Timeout"; }

DecodedFrame DecodeRequestFrame(const std::uint8_t* f, std::size_t length) {
    DecodedFrame d;
    // Reads four bytes from `at` without a check; the caller must have tested the length.
    auto fields = [&](std::size_t at) {
        d.type = TypeName(f[at]);
        d.qualifier = f[at + 1];
        d.address = f[at + 2];
        d.count = f[at + 3];
    };
    // Has to precede the length test, which would decode these eight bytes as a write.
    if (length == 8 && std::memcmp(f, "DI ERROR", 8) == 0) {
        d.kind = "refused";
        d.type = "DI";
        d.text = "write DI refused by the driver (DI ERROR)";
        return d;
    }
    if (length == 6 || length == 8) {
        fields(2);
        d.kind = length == 6 ? "read" : "write";
        // High byte first: 0x01 0xF4 is 500.
        if (length == 8) d.value = static_cast<std::uint16_t>(f[6] << 8 | f[7]);
    } else if (length == 4) {
        fields(0);
        d.kind = "read";
    } else {
        d.kind = "empty";
        d.text = length == 0 ? "empty frame" : "frame of " + std::to_string(length) + " bytes";
        return d;
    }
    d.text = d.kind + " " + d.type + " address " + std::to_string(d.address) + " count " +
             std::to_string(d.count);
    if (d.qualifier != 0) d.text += " qualifier " + std::to_string(d.qualifier);
    if (d.value) d.text += " value " + std::to_string(*d.value);
    return d;
}

DecodedFrame DecodeReplyFrame(const std::uint8_t* f, std::size_t length) {
    DecodedFrame d;
    // These two bytes could also be the single word 28523; they are taken as the acknowledgement.
    if (length == 2 && f[0] == 'o' && f[1] == 'k') {
        d.kind = "ok";
        d.text = "reply ok";
        return d;
    }
    d.kind = "reply";
    d.text = "reply";
    // An odd last byte is left out.
    for (std::size_t i = 0; i + 1 < length; i += 2) {
        auto w = static_cast<std::uint16_t>(f[i] << 8 | f[i + 1]);
        d.words.push_back(w);
        d.text += " " + std::to_string(w);
    }
    if (length == 0) d.text = "no reply";
    return d;
}

}  // namespace vhost
