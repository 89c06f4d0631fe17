// The text of a listen address, as [Modbus] Address and serve --listen give
// it: "HOST:PORT" or "[IPv6]:PORT", a numeric address or a host name, and
// whether a numeric address is a loopback one. Only text: nothing here
// resolves or opens anything (modbus/listener.h does).
#pragma once

#include <string>

namespace vhost {

// "ADDRESS:PORT" or "[IPv6]:PORT"; ADDRESS a numeric address or a host name.
bool ParseListenAddress(const std::string& text, std::string& host, int& port,
                        std::string& reason);
// A numeric IPv4 or IPv6 address (no brackets).
bool IsNumericAddress(const std::string& host);
// Letters, digits, '-' and '.', as a host name is written (not resolved).
bool IsHostNameSyntax(const std::string& host);
// A numeric address on this machine's loopback (127.x.x.x, ::1, ::ffff:127.x.x.x).
bool IsLoopbackAddress(const std::string& numeric);

}  // namespace vhost
