// Text taken from the user and shown again in an error: cut so that one
// mistyped or pasted token cannot flood the terminal.
#pragma once

#include <cstddef>
#include <string>

namespace vhost {

// At most this many characters of an echoed argument are shown.
constexpr std::size_t EchoLimit = 40;

// `text` as it is when it has at most EchoLimit characters; otherwise its
// first EchoLimit - 1 characters and "…". Characters are counted as UTF-8
// code points, and a cut never splits one.
std::string Echo(const std::string& text);

// The same for a file name, whose end says most: "…" and its last
// EchoLimit - 1 characters.
std::string EchoPath(const std::string& path);

// Echo(text) between single quotes.
std::string Quoted(const std::string& text);

}  // namespace vhost
