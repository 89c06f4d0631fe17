/*
 * Splits a listen address into host and port and classifies host text by syntax alone; no name is
 * ever looked up. ParseListenAddress accepts a host name only in the form without brackets, and
 * IsLoopbackAddress answers false for any name, "localhost" included.
 */
#include "runtime/listen_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace vhost {

bool IsNumericAddress(const std::string& host) {
    in_addr v4;
    in6_addr v6;
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 ||
           inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

bool IsHostNameSyntax(const std::string& host) {
    if (host.empty() || host.size() > 253 || host.front() == '-' || host.front() == '.') {
        return false;
    }
    return std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
    });
}

bool ParseListenAddress(const std::string& text, std::string& host, int& port,
                        std::string& reason) {
    std::string name, portText;
    bool bracketed = !text.empty() && text[0] == '[';
    if (bracketed) {
        auto close = text.find(']');
        // In "[::1]:8080" the bracket closes at index 4, so the name is the 3 characters from 1
        // and the port starts at 6.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            reason = "'" + text + "' is not [IPV6-ADDRESS]:PORT";
            return false;
        }
        name = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        // The first and last colon must be the same one; "::1:80" is refused because its split
        // would be ambiguous.
        if (colon == std::string::npos || text.find(':') != colon) {
            reason = "'" + text + "' is not ADDRESS:PORT (an IPv6 address goes in brackets)";
            return false;
        }
        name = text.substr(0, colon);
        portText = text.substr(colon + 1);
    }
    char* end = nullptr;
    long p = std::strtol(portText.c_str(), &end, 10);
    // strtol turns an empty text into 0, hence the separate test; a number too large for long is
    // clamped and fails the range check.
    if (portText.empty() || *end != '\0' || p < 0 || p > 65535) {
        reason = "'" + portText + "' is not a port from 0 to 65535";
        return false;
    }
    in6_addr v6;
    bool ok = bracketed ? inet_pton(AF_INET6, name.c_str(), &v6) == 1
                        : IsNumericAddress(name) || IsHostNameSyntax(name);
    if (!ok) {
        reason = "'" + name + "' is not " +
                 (bracketed ? "a numeric IPv6 address" : "an IPv4 address or a host name");
        return false;
    }
    // Set only after every check, so a refusal leaves the caller's host and port as they were.
    host = name;
    port = static_cast<int>(p);
    return true;
}

bool IsLoopbackAddress(const std::string& address) {
    in_addr v4;
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6;
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
    }
    return false;
}

}  // namespace vhost
