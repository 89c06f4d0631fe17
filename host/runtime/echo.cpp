#include "runtime/echo.h"

#include <vector>

namespace vhost {

namespace {

const char* const Ellipsis = "\xE2\x80\xA6";  // U+2026

bool Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The byte offsets where the characters of `text` start. A continuation
// byte that belongs to no sequence (at the start, or a fourth in a row)
// counts as a character of its own, so that any bytes are cut.
std::vector<std::size_t> CharacterStarts(const std::string& text) {
    std::vector<std::size_t> starts;
    int run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (Continuation(text[i]) && i != 0 && run < 3) {
            ++run;
            continue;
        }
        run = 0;
        starts.push_back(i);
    }
    return starts;
}

}  // namespace

std::string Echo(const std::string& text) {
    auto starts = CharacterStarts(text);
    if (starts.size() <= EchoLimit) return text;
    return text.substr(0, starts[EchoLimit - 1]) + Ellipsis;
}

std::string EchoPath(const std::string& path) {
    auto starts = CharacterStarts(path);
    if (starts.size() <= EchoLimit) return path;
    return Ellipsis + path.substr(starts[starts.size() - (EchoLimit - 1)]);
}

std::string Quoted(const std::string& text) { return "'" + Echo(text) + "'"; }

}  // namespace vhost
