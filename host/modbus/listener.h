// Where the Modbus server listens: the address (its text is checked in
// runtime/listen_address.h) resolved with getaddrinfo, and the listening
// sockets, one for every address it resolves to. Opened before the card is brought up, so
// that a port already taken is reported before anything else happens.
#pragma once

#include <string>
#include <vector>

#include "runtime/listen_address.h"
#include "runtime/output.h"

namespace vhost {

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
    // The addresses listened on that this machine did not have when the
    // listener opened (a plant network's address that comes up later).
    const std::vector<std::string>& notYetHere() const { return notYetHere_; }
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
    std::vector<std::string> notYetHere_;
};

// At most this many clients are connected at a time.
inline constexpr int ModbusMaxClients = 8;

// Resolves and opens the listening sockets. An address that is not only
// loopback is refused unless it was named by serve --listen
// (`loopbackOnly` false), and then warned about on standard error.
bool OpenModbusListener(Output& out, const std::string& host, int port, bool loopbackOnly,
                        Listener& listener, std::string& reason);

}  // namespace vhost
