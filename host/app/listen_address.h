// Where the Modbus server listens: "HOST:PORT" or "[IPv6]:PORT", a host
// name resolved with getaddrinfo, and the listening sockets, one for every
// address the name resolves to. Opened before the card is brought up, so
// that a port already taken is reported before anything else happens.
#pragma once

#include <string>
#include <vector>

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

class Listener {
public:
    Listener() = default;
    ~Listener() { close(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    Listener(Listener&& other) noexcept { *this = std::move(other); }
    Listener& operator=(Listener&& other) noexcept;

    // Resolves `host` (getaddrinfo) to the addresses to listen on. False with
    // the reason when it does not resolve.
    bool resolve(const std::string& host, int port, std::string& reason);
    // Takes the numeric addresses that `host` resolved to (what resolve()
    // does after asking the resolver).
    bool take(const std::string& host, const std::vector<std::string>& addresses, int port,
              std::string& reason);
    // True when every address `host` resolved to is a loopback address.
    bool loopback() const { return loopback_; }
    const std::vector<std::string>& addresses() const { return numeric_; }
    const std::string& host() const { return host_; }

    // Binds and listens on every resolved address, all on one port (the
    // first one's when the port is 0). Of a name's several addresses, one
    // this machine does not have (or whose family it does not run) is
    // passed over while another is listened on; any other failure, or an
    // address given as such, gives false with the reason and leaves
    // nothing open. Afterwards addresses() names what is listened on.
    bool listen(int backlog, std::string& reason);
    bool listening() const { return !fds_.empty(); }
    const std::vector<int>& fds() const { return fds_; }
    int port() const { return port_; }
    // "127.0.0.1:1502", "[::1]:1502": what is listened on.
    std::vector<std::string> names() const;
    void close();

private:
    std::string host_;
    int port_ = 0;
    bool loopback_ = false;
    std::vector<std::string> numeric_;
    std::vector<int> families_;
    std::vector<int> fds_;
};

}  // namespace vhost
