#include "modbus/listener.h"
#include "runtime/service_notify.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>

namespace vhost {

Listener& Listener::operator=(Listener&& other) noexcept {
    if (this != &other) {
        close();
        host_ = std::move(other.host_);
        port_ = other.port_;
        loopback_ = other.loopback_;
        numeric_ = std::move(other.numeric_);
        families_ = std::move(other.families_);
        fds_ = std::move(other.fds_);
        other.fds_.clear();
        notYetHere_ = std::move(other.notYetHere_);
    }
    return *this;
}

bool Listener::resolve(const std::string& host, int port, std::string& reason) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), "0", &hints, &found);
    if (rc != 0 || found == nullptr) {
        reason = "cannot resolve '" + host + "': " + gai_strerror(rc);
        return false;
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, freeaddrinfo);
    std::vector<std::string> addresses;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = "";
        if (a->ai_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text,
                      sizeof text);
        } else if (a->ai_family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text,
                      sizeof text);
        } else {
            continue;
        }
        addresses.push_back(text);
    }
    return take(host, addresses, port, reason);
}

bool Listener::take(const std::string& host, const std::vector<std::string>& addresses, int port,
                    std::string& reason) {
    host_ = host;
    port_ = port;
    numeric_.clear();
    families_.clear();
    for (const std::string& text : addresses) {
        in_addr v4;
        in6_addr v6;
        int family = inet_pton(AF_INET, text.c_str(), &v4) == 1    ? AF_INET
                     : inet_pton(AF_INET6, text.c_str(), &v6) == 1 ? AF_INET6
                                                                   : AF_UNSPEC;
        if (family == AF_UNSPEC) continue;
        if (std::find(numeric_.begin(), numeric_.end(), text) != numeric_.end()) continue;
        numeric_.push_back(text);
        families_.push_back(family);
    }
    if (numeric_.empty()) {
        reason = "'" + host + "' resolves to no IPv4 or IPv6 address";
        return false;
    }
    loopback_ = std::all_of(numeric_.begin(), numeric_.end(), IsLoopbackAddress);
    return true;
}

namespace {

// An address of a host name that this machine does not have, or whose
// family it does not run (a name listing ::1 where loopback has no IPv6).
bool NotOnThisMachine(int error) {
    return error == EADDRNOTAVAIL || error == EAFNOSUPPORT || error == EPROTONOSUPPORT;
}

}  // namespace

bool Listener::listen(int backlog, std::string& reason) {
    int port = port_;
    // A name may resolve to addresses this machine does not have: those are
    // passed over as long as one address is listened on. An address given
    // as such must be listened on.
    bool fromName = numeric_.size() > 1;
    std::string skipped;
    std::vector<std::string> numeric;
    std::vector<int> families;
    for (std::size_t i = 0; i < numeric_.size(); ++i) {
        sockaddr_storage address{};
        socklen_t length = 0;
        if (families_[i] == AF_INET) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
            v4->sin_family = AF_INET;
            v4->sin_port = htons(static_cast<std::uint16_t>(port));
            inet_pton(AF_INET, numeric_[i].c_str(), &v4->sin_addr);
            length = sizeof *v4;
        } else {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(static_cast<std::uint16_t>(port));
            inet_pton(AF_INET6, numeric_[i].c_str(), &v6->sin6_addr);
            length = sizeof *v6;
        }
        std::string where = (families_[i] == AF_INET6 ? "[" + numeric_[i] + "]" : numeric_[i]) +
                            ":" + std::to_string(port);
        int fd = socket(families_[i], SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            std::string why = "cannot make a socket for " + where + ": " + std::strerror(errno);
            if (fromName && NotOnThisMachine(errno)) {
                if (skipped.empty()) skipped = why;
                continue;
            }
            reason = why;
            close();
            return false;
        }
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // An IPv6 socket takes its own address only; 127.0.0.1 is its own entry.
        if (families_[i] == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        int bindResult = bind(fd, reinterpret_cast<sockaddr*>(&address), length);
        if (bindResult != 0 && errno == EADDRNOTAVAIL && !fromName) {
            // An address named as such that the machine does not have (yet):
            // a gateway started at boot before the plant network's address
            // is up. IP_FREEBIND listens on it all the same, and connections
            // come once the address is there, also after it went away and
            // came back, without waiting for the network to be called online.
            setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &on, sizeof on);
            bindResult = bind(fd, reinterpret_cast<sockaddr*>(&address), length);
            if (bindResult == 0) {
                notYetHere_.push_back(families_[i] == AF_INET6 ? "[" + numeric_[i] + "]" : numeric_[i]);
            }
        }
        if (bindResult != 0 || ::listen(fd, backlog) != 0) {
            int error = errno;
            std::string why = "cannot listen on " + where + ": " + std::strerror(error);
            ::close(fd);
            if (fromName && NotOnThisMachine(error)) {
                if (skipped.empty()) skipped = why;
                continue;
            }
            reason = why;
            close();
            return false;
        }
        fds_.push_back(fd);
        numeric.push_back(numeric_[i]);
        families.push_back(families_[i]);
        if (port == 0) {
            sockaddr_storage bound{};
            socklen_t boundLength = sizeof bound;
            getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
            port = ntohs(bound.ss_family == AF_INET
                             ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                             : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
        }
    }
    if (fds_.empty()) {
        reason = skipped;
        return false;
    }
    // From now on the listener names the addresses it listens on (with the
    // port the system chose, when it was 0).
    numeric_ = std::move(numeric);
    families_ = std::move(families);
    port_ = port;
    for (auto& address : notYetHere_) address += ":" + std::to_string(port);
    return true;
}

std::vector<std::string> Listener::names() const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < numeric_.size(); ++i) {
        out.push_back((families_[i] == AF_INET6 ? "[" + numeric_[i] + "]" : numeric_[i]) + ":" +
                      std::to_string(port_));
    }
    return out;
}

void Listener::close() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    notYetHere_.clear();
}

bool OpenModbusListener(Output& out, const std::string& host, int port, bool loopbackOnly,
                        Listener& listener, std::string& reason) {
    if (!listener.resolve(host, port, reason)) return false;
    if (!listener.loopback()) {
        std::string all;
        for (const auto& a : listener.addresses()) all += (all.empty() ? "" : ", ") + a;
        if (loopbackOnly) {
            reason = "[Modbus] Address '" + host + "' resolves to " + all +
                     ", not only to loopback addresses; another address is named only by "
                     "serve --listen ADDRESS:PORT";
            return false;
        }
        // Said before anything listens, so that it is seen even when the
        // address cannot be taken; with port 0 the port the system chose is
        // known only once it listens, and is named then.
        auto warn = [&](int shown) {
            std::string warning = "WARNING: Modbus TCP has no authentication: every machine that "
                                  "reaches " + host + " port " +
                                  (shown > 0 ? std::to_string(shown) : std::string("0 (any free port)")) +
                                  " can read and write this card's outputs";
            std::cout.flush();
            std::cerr << JournalPrefix(2, PriorityWarning) << warning << std::endl;
            if (out.json()) {
                out.note("modbus-warning", warning, {{"address", host}, {"port", shown}},
                         PriorityWarning);
            }
        };
        if (port != 0) {
            warn(port);
        } else {
            bool ok = listener.listen(ModbusMaxClients, reason);
            warn(ok ? listener.port() : 0);
            if (!ok) return false;
        }
    }
    if (!listener.listening() && !listener.listen(ModbusMaxClients, reason)) return false;
    for (const auto& where : listener.notYetHere()) {
        std::string warning = "WARNING: " + where + " is not an address of this machine (yet): "
                              "listening on it all the same; clients reach it once the address "
                              "is up";
        std::cout.flush();
        std::cerr << JournalPrefix(2, PriorityWarning) << warning << std::endl;
        if (out.json()) {
            out.note("modbus-warning", warning, {{"address", where}}, PriorityWarning);
        }
    }
    return true;
}

}  // namespace vhost
