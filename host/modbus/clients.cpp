// The server's connections: accepting a client (with keepalive), reading
// what it sends and cutting it into requests, closing it, and closing the
// clients that stayed idle.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "modbus/mbap.h"
#include "modbus/server.h"

namespace vhost {

namespace {

// TCP keepalive on every client: a peer that vanished without closing (a
// cable pulled, a machine switched off) is noticed after about a minute.
constexpr int KeepIdleS = 30;
constexpr int KeepIntervalS = 10;
constexpr int KeepProbes = 3;

std::string PeerName(const sockaddr_storage& a) {
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (a.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
        inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
        port = ntohs(v4->sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    port = ntohs(v6->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
}

}  // namespace

void ModbusServer::acceptClient(int listenFd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &length,
                     SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        int error = errno;
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
            // Out of descriptors (or memory): the connection stays in the
            // listen backlog, and the listeners are not watched for a while
            // instead of waking the loop at once, again and again.
            acceptPausedUntilMs_ = host_.nowMs() + AcceptPauseMs;
            if (!acceptPaused_) {
                acceptPaused_ = true;
                say("modbus-warning",
                    std::string("cannot accept a connection: ") + std::strerror(error) +
                        "; new connections wait until a descriptor is free",
                    {{"reason", std::strerror(error)}}, true);
            }
        }
        return;  // or gone before it was taken, or a signal
    }
    acceptPaused_ = false;
    std::string name = PeerName(peer);
    int open = 0;
    for (const auto& [id, c] : clients_) open += c.fd >= 0;
    if (open >= ModbusMaxClients) {
        close(fd);
        std::string why = std::to_string(ModbusMaxClients) + " clients are connected";
        say("modbus-client", "modbus client " + name + " refused: " + why,
            {{"peer", name}, {"state", "refused"}, {"reason", why}}, true);
        return;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    int idle = KeepIdleS, interval = KeepIntervalS, probes = KeepProbes;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    Client c;
    c.id = nextClientId_++;
    c.fd = fd;
    c.peer = name;
    c.lastActivityMs = host_.nowMs();
    clients_[c.id] = c;
    say("modbus-client",
        "modbus client #" + std::to_string(c.id) + " " + name + " connected (" +
            std::to_string(open + 1) + " of " + std::to_string(ModbusMaxClients) + ")",
        {{"clientId", c.id}, {"peer", name}, {"state", "connected"}}, false);
}

// `done`: requests counted in inProgress that are already over (the one
// whose answer could not be sent).
void ModbusServer::dropClient(Client& c, const std::string& why, bool error, int done) {
    if (c.fd < 0) return;
    close(c.fd);
    c.fd = -1;
    c.in.clear();
    int pending = std::max(0, c.inProgress - done);
    say("modbus-client",
        "modbus client #" + std::to_string(c.id) + " " + c.peer + " " + why +
            (pending > 0 ? "; its " + std::to_string(pending) +
                               (pending == 1 ? " received request is" : " received requests are") +
                               " still carried out"
                         : ""),
        {{"clientId", c.id}, {"peer", c.peer}, {"state", "closed"}, {"why", why},
         {"reason", why}, {"pending", pending}},
        error);
}

// A closed client is forgotten once none of its requests is left.
void ModbusServer::forget(int clientId) {
    auto it = clients_.find(clientId);
    if (it != clients_.end() && it->second.fd < 0 && it->second.inProgress == 0) {
        clients_.erase(it);
    }
}

void ModbusServer::readClient(Client& c) {
    std::uint8_t buffer[4096];
    ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
    if (n == 0) {
        // The client closed its sending side (shutdown(SHUT_WR), nc -N, or
        // a whole close: the two look the same). What it sent whole is still
        // carried out and answered; then the connection is closed. A partial
        // request left over can never be completed.
        if (c.inProgress == 0) return dropClient(c, "disconnected", false);
        c.readClosed = true;
        c.in.clear();
        return;
    }
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        return dropClient(c, std::string("lost: ") + std::strerror(errno), true);
    }
    // Bytes alone do not keep a client from being idle: only a whole
    // request does (takeFrames), so that one byte now and then does not hold
    // a place for ever.
    c.in.insert(c.in.end(), buffer, buffer + n);
    takeFrames(c);
}

// Cuts whole requests out of what a client sent, by the length in the
// MBAP header, and queues them in the order they arrived.
void ModbusServer::takeFrames(Client& c) {
    while (c.fd >= 0 && c.unanswered < MaxQueuedPerClient) {
        MbapHead head = ReadMbapHead(c.in.data(), c.in.size());
        if (head.kind == MbapHead::Incomplete) return;
        if (head.kind == MbapHead::NotModbus) {
            return dropClient(c,
                              "sent a frame that is not Modbus TCP (protocol " +
                                  std::to_string(head.protocol) + ", length " +
                                  std::to_string(head.length) + ")",
                              true);
        }
        std::size_t whole = head.frameBytes;
        Request r;
        r.clientId = c.id;
        r.peer = c.peer;
        r.adu.assign(c.in.begin(), c.in.begin() + static_cast<long>(whole));
        r.arrivalMs = host_.nowMs();
        r.deadlineMs = r.arrivalMs + settings_.responseTimeoutMs;
        c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(whole));
        ++c.unanswered;
        ++c.inProgress;
        c.lastActivityMs = r.arrivalMs;
        queue_.push_back(std::move(r));
    }
}

// A client with no whole request received and nothing in progress for
// IdleTimeout is closed, so that silent, trickling or vanished clients do
// not hold the slots.
void ModbusServer::closeIdle() {
    if (settings_.idleTimeoutS <= 0) return;
    double now = host_.nowMs();
    double limit = settings_.idleTimeoutS * 1000.0;
    std::vector<int> closed;
    for (auto& [id, c] : clients_) {
        if (c.fd < 0 || c.inProgress > 0 || now - c.lastActivityMs < limit) continue;
        ++idleClosed_;
        dropClient(c, "closed: idle for " + std::to_string(settings_.idleTimeoutS) + " s", true);
        closed.push_back(id);
    }
    for (int id : closed) forget(id);
}

double ModbusServer::nextWakeMs(bool busy) const {
    // While the module works, the loop turns once per time unit, as a
    // command's wait does; idle, it still looks for Ctrl-C now and then.
    double wait = busy ? host_.timeUnitMs() : 100.0;
    double now = host_.nowMs();
    if (job_ && !job_->answered) wait = std::min(wait, job_->request.deadlineMs - now);
    if (!queue_.empty()) wait = std::min(wait, queue_.front().deadlineMs - now);
    if (stopping_) wait = std::min(wait, stopAtMs_ + StopGraceMs - now);
    if (settings_.idleTimeoutS > 0) {
        for (const auto& [id, c] : clients_) {
            if (c.fd < 0 || c.inProgress > 0) continue;
            wait = std::min(wait, c.lastActivityMs + settings_.idleTimeoutS * 1000.0 - now);
        }
    }
    return std::max(0.0, wait);
}

}  // namespace vhost
