#include "modbus_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <modbus.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "frames.h"
#include "module_host.h"
#include "session.h"

namespace vhost {

using namespace vortan;

namespace {

constexpr int DigitalPoints = 16;
constexpr int AnalogInputs = 16;
constexpr int CounterRegister = 16;  // holding register of CN0
constexpr int HoldingRegisters = 17;
constexpr int MaxClients = 8;
// Requests of one client read ahead and not yet answered; beyond this its
// socket is not read, so that one client cannot fill the queue.
constexpr int MaxQueuedPerClient = 16;
constexpr int MbapBytes = 7;  // transaction, protocol, length, unit id
constexpr int MaxAduBytes = 260;

int Word(const std::uint8_t* p) { return p[0] << 8 | p[1]; }

// Holding registers 0 and 1 are AO0 and AO1, 16 is CN0; 2 to 15 are holes.
bool HoldingSpan(int address, int count) {
    int end = address + count;
    return (address >= 0 && end <= 2) || (address == CounterRegister && count == 1);
}

ModbusStep HoldingStep(std::int8_t command, int reg, std::uint16_t value) {
    ModbusStep s;
    s.command = command;
    s.type = reg == CounterRegister ? TypeCN : TypeAO;
    s.address = reg == CounterRegister ? 0 : reg;
    s.value = value;
    s.modbusAddress = reg;
    return s;
}

ModbusPlan Refuse(ModbusPlan p, int exception) {
    p.exception = exception;
    p.steps.clear();
    return p;
}

}  // namespace

const char* ModbusExceptionName(int code) {
    switch (code) {
        case MbOk: return "ok";
        case MbIllegalFunction: return "illegal function";
        case MbIllegalAddress: return "illegal data address";
        case MbIllegalValue: return "illegal data value";
        case MbDeviceFailure: return "server device failure";
        case MbTargetFailed: return "gateway target device failed to respond";
        default: return "exception";
    }
}

const char* ModbusFunctionName(int function) {
    switch (function) {
        case 1: return "read coils";
        case 2: return "read discrete inputs";
        case 3: return "read holding registers";
        case 4: return "read input registers";
        case 5: return "write single coil";
        case 6: return "write single register";
        case 15: return "write multiple coils";
        case 16: return "write multiple registers";
        default: return "unsupported function";
    }
}

ModbusPlan PlanModbusRequest(const std::uint8_t* pdu, std::size_t length) {
    ModbusPlan p;
    if (length < 1) return Refuse(p, MbIllegalFunction);
    p.function = pdu[0];
    switch (p.function) {
        case 1:
        case 2:
        case 3:
        case 4: {
            if (length != 5) return Refuse(p, MbIllegalValue);
            p.address = Word(pdu + 1);
            p.count = Word(pdu + 3);
            int most = p.function <= 2 ? MODBUS_MAX_READ_BITS : MODBUS_MAX_READ_REGISTERS;
            if (p.count < 1 || p.count > most) return Refuse(p, MbIllegalValue);
            if (p.function == 3) {
                if (!HoldingSpan(p.address, p.count)) return Refuse(p, MbIllegalAddress);
                for (int r = p.address; r < p.address + p.count; ++r) {
                    p.steps.push_back(HoldingStep(CmdRead, r, 0));
                }
                return p;
            }
            int points = p.function == 4 ? AnalogInputs : DigitalPoints;
            if (p.address + p.count > points) return Refuse(p, MbIllegalAddress);
            ModbusStep s;
            s.command = CmdRead;
            if (p.function == 4) {
                // One read of the whole span.
                s.type = TypeAI;
                s.address = p.address;
                s.count = p.count;
            } else {
                // The 16 points come as one word; the reply takes the span.
                s.type = p.function == 1 ? TypeDO : TypeDI;
            }
            p.steps.push_back(s);
            return p;
        }
        case 5:
        case 6: {
            if (length != 5) return Refuse(p, MbIllegalValue);
            p.address = Word(pdu + 1);
            p.count = 1;
            int value = Word(pdu + 3);
            if (p.function == 5) {
                if (p.address >= DigitalPoints) return Refuse(p, MbIllegalAddress);
                if (value != 0xFF00 && value != 0) return Refuse(p, MbIllegalValue);
                ModbusStep s;
                s.command = CmdWrite;
                s.type = TypeDO;
                s.address = p.address;
                s.value = value != 0 ? 1 : 0;
                s.modbusAddress = p.address;
                p.steps.push_back(s);
                return p;
            }
            if (!HoldingSpan(p.address, 1)) return Refuse(p, MbIllegalAddress);
            if (p.address != CounterRegister && value > 4095) return Refuse(p, MbIllegalValue);
            p.steps.push_back(HoldingStep(CmdWrite, p.address, static_cast<std::uint16_t>(value)));
            return p;
        }
        case 15:
        case 16: {
            if (length < 6) return Refuse(p, MbIllegalValue);
            p.address = Word(pdu + 1);
            p.count = Word(pdu + 3);
            int bytes = pdu[5];
            bool coils = p.function == 15;
            int most = coils ? MODBUS_MAX_WRITE_BITS : MODBUS_MAX_WRITE_REGISTERS;
            int expected = coils ? (p.count + 7) / 8 : 2 * p.count;
            if (p.count < 1 || p.count > most || bytes != expected ||
                length != static_cast<std::size_t>(6 + bytes)) {
                return Refuse(p, MbIllegalValue);
            }
            if (coils) {
                if (p.address + p.count > DigitalPoints) return Refuse(p, MbIllegalAddress);
                for (int i = 0; i < p.count; ++i) {
                    ModbusStep s;
                    s.command = CmdWrite;
                    s.type = TypeDO;
                    s.address = p.address + i;
                    s.value = static_cast<std::uint16_t>(pdu[6 + i / 8] >> (i % 8) & 1);
                    s.modbusAddress = p.address + i;
                    p.steps.push_back(s);
                }
                return p;
            }
            if (!HoldingSpan(p.address, p.count)) return Refuse(p, MbIllegalAddress);
            // Every value is checked before the first is written.
            for (int i = 0; i < p.count; ++i) {
                int reg = p.address + i;
                int value = Word(pdu + 6 + 2 * i);
                if (reg != CounterRegister && value > 4095) return Refuse(p, MbIllegalValue);
                p.steps.push_back(HoldingStep(CmdWrite, reg, static_cast<std::uint16_t>(value)));
            }
            return p;
        }
        default: return Refuse(p, MbIllegalFunction);
    }
}

bool ParseListenAddress(const std::string& text, std::string& address, int& port,
                        std::string& reason) {
    std::string host, portText;
    if (!text.empty() && text[0] == '[') {
        auto close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            reason = "'" + text + "' is not [IPV6-ADDRESS]:PORT";
            return false;
        }
        host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string::npos || text.find(':') != colon) {
            reason = "'" + text + "' is not ADDRESS:PORT (an IPv6 address goes in brackets)";
            return false;
        }
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    }
    char* end = nullptr;
    long p = std::strtol(portText.c_str(), &end, 10);
    if (portText.empty() || *end != '\0' || p < 0 || p > 65535) {
        reason = "'" + portText + "' is not a port from 0 to 65535";
        return false;
    }
    in_addr v4;
    in6_addr v6;
    if (inet_pton(AF_INET, host.c_str(), &v4) != 1 && inet_pton(AF_INET6, host.c_str(), &v6) != 1) {
        reason = "'" + host + "' is not a numeric IPv4 or IPv6 address";
        return false;
    }
    address = host;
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

void LoadModbusSettings(const bravik::ConfigStore& store, std::vector<std::string>& errors,
                        ModbusSettings& out) {
    const std::string section = "Modbus";
    auto fail = [&](const std::string& key, const std::string& why) {
        errors.push_back(store.file() + ':' + std::to_string(store.line(section, key)) + ": [" +
                         section + "] " + key + ": " + why);
    };
    auto number = [&](const std::string& key, long lo, long hi, int& value) {
        auto t = store.text(section, key);
        if (!t) return;
        char* end = nullptr;
        long v = std::strtol(t->c_str(), &end, 0);
        if (t->empty() || *end != '\0' || v < lo || v > hi) {
            return fail(key, "'" + *t + "' is not a whole number from " + std::to_string(lo) +
                                 " to " + std::to_string(hi));
        }
        value = static_cast<int>(v);
    };
    if (auto t = store.text(section, "Address")) {
        std::string ignored;
        int port = 0;
        if (!ParseListenAddress(*t + ":0", ignored, port, ignored) &&
            !ParseListenAddress("[" + *t + "]:0", ignored, port, ignored)) {
            fail("Address", "'" + *t + "' is not a numeric IPv4 or IPv6 address");
        } else if (!IsLoopbackAddress(*t)) {
            // Modbus has no authentication: a server reachable from other
            // machines is started only by naming its address on the command.
            fail("Address", "'" + *t +
                                "' is not a loopback address; another address is named only "
                                "by serve --listen ADDRESS:PORT");
        } else {
            out.address = *t;
        }
    }
    number("Port", 0, 65535, out.port);
    number("UnitId", 0, 255, out.unitId);
}

void PrintModbusMap(Output& out, const ModbusSettings& s) {
    static const struct {
        const char* table;
        const char* functions;
        const char* addresses;
        const char* points;
        const char* requests;
    } rows[] = {
        {"discrete inputs", "2", "0-15", "DI0-DI15", "one DI read"},
        {"coils", "1, 5, 15", "0-15", "DO0-DO15", "DO read; one DO write per coil written"},
        {"input registers", "4", "0-15", "AI0-AI15, counts 0-4095",
         "one AI read of the span asked for"},
        {"holding registers", "3, 6, 16", "0-1, 16",
         "AO0-AO1 (0-4095), CN0 (write loads, read reads)", "AO/CN read or write per register"},
    };
    nlohmann::json table = nlohmann::json::array();
    std::string text = "modbus map (serve on " + s.address + ":" + std::to_string(s.port) +
                       ", unit " + std::to_string(s.unitId) + ")\n";
    for (const auto& r : rows) {
        table.push_back({{"table", r.table},
                         {"functions", r.functions},
                         {"addresses", r.addresses},
                         {"points", r.points},
                         {"requests", r.requests}});
        char line[200];
        std::snprintf(line, sizeof line, "  %-18s fc %-9s %-8s %-48s %s\n", r.table, r.functions,
                      r.addresses, r.points, r.requests);
        text += line;
    }
    text += "  exceptions: 0x01 function, 0x02 address or count outside the map, 0x03 value, "
            "0x04 driver error, 0x0B given up after retries or another unit id";
    out.note("modbus-map", text,
             {{"map", table}, {"address", s.address}, {"port", s.port}, {"unitId", s.unitId}});
}

namespace {

volatile std::sig_atomic_t StopServing = 0;

void OnStopSignal(int) { StopServing = 1; }

// Ctrl-C (and SIGTERM) end serving instead of the program while the server
// runs; a client that vanishes must not kill the program with SIGPIPE.
class ServeSignals {
public:
    ServeSignals() {
        StopServing = 0;
        struct sigaction stop {};
        stop.sa_handler = OnStopSignal;
        sigemptyset(&stop.sa_mask);
        sigaction(SIGINT, &stop, &oldInt_);
        sigaction(SIGTERM, &stop, &oldTerm_);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, &oldPipe_);
    }
    ~ServeSignals() {
        sigaction(SIGINT, &oldInt_, nullptr);
        sigaction(SIGTERM, &oldTerm_, nullptr);
        sigaction(SIGPIPE, &oldPipe_, nullptr);
    }
    ServeSignals(const ServeSignals&) = delete;
    ServeSignals& operator=(const ServeSignals&) = delete;

private:
    struct sigaction oldInt_ {}, oldTerm_ {}, oldPipe_ {};
};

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

std::string Millis(double ms) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f ms", ms);
    return b;
}

class ModbusServer {
public:
    ModbusServer(ModuleHost& host, Output& out, const ModbusSettings& settings)
        : host_(host), out_(out), settings_(settings) {
        mapping_ = modbus_mapping_new(DigitalPoints, DigitalPoints, HoldingRegisters, AnalogInputs);
        ctx_ = modbus_new_tcp("127.0.0.1", 0);  // used only to frame answers
    }
    ~ModbusServer() {
        for (auto& [id, c] : clients_) {
            if (c.fd >= 0) close(c.fd);
        }
        if (listenFd_ >= 0) close(listenFd_);
        if (ctx_ != nullptr) {
            modbus_set_socket(ctx_, -1);
            modbus_free(ctx_);
        }
        if (mapping_ != nullptr) modbus_mapping_free(mapping_);
    }
    ModbusServer(const ModbusServer&) = delete;
    ModbusServer& operator=(const ModbusServer&) = delete;

    bool run(const std::string& address, int port, std::string& reason);

    // A completion (or a take-back) of one of the server's module requests.
    bool own(Slot& slot, bool completed);

    // Requests given up without their completion: theirs must still be
    // recognised when it comes, after serving ended.
    const std::set<std::string>& orphans() const { return orphans_; }

private:
    struct Client {
        int id = 0;
        int fd = -1;
        std::string peer;
        std::vector<std::uint8_t> in;
        int queued = 0;  // received and not yet answered (the current one included)
    };
    struct Request {
        int clientId = 0;
        std::string peer;
        std::vector<std::uint8_t> adu;
        double arrivalMs = 0;
    };
    struct Job {
        Request request;
        ModbusPlan plan;
        std::size_t next = 0;  // the step to submit next
        bool waiting = false;  // a step is with the module
        std::string origin;    // the slot's origin of the waiting step
        double stepDeadlineMs = 0;
        bool stepOk = true;
        std::uint32_t driverError = 0;
        int status = 0;
        std::vector<std::uint16_t> words;  // the waiting step's reply words
        std::string note;                  // why it ended as it did, when not plain
    };

    bool listen(const std::string& address, int port, std::string& reason);
    void acceptClient();
    void readClient(Client& c);
    void takeFrames(Client& c);
    void dropClient(Client& c, const std::string& why);
    void forget(int clientId);
    void pump() { host_.runUntil([] { return false; }, 0); }
    // A line of the server's log, flushed at once: a program reading it
    // through a pipe learns the port and each answer without delay.
    void say(const std::string& event, const std::string& text, nlohmann::json extra = {}) {
        out_.note(event, text, std::move(extra));
        std::cout.flush();
    }
    void progress();
    void startJob();
    void startStep();
    void stepDone();
    void finish();
    void log(const Job& job, int exception, bool answered, double timeMs);

    ModuleHost& host_;
    Output& out_;
    const ModbusSettings& settings_;
    modbus_t* ctx_ = nullptr;
    modbus_mapping_t* mapping_ = nullptr;
    int listenFd_ = -1;
    std::map<int, Client> clients_;
    std::deque<Request> queue_;
    std::optional<Job> job_;
    std::set<std::string> orphans_;
    int nextClientId_ = 1;
    long sequence_ = 0;
    bool stopping_ = false;
    // Totals for the end of serving.
    long requests_ = 0, exceptions_ = 0, dropped_ = 0, notStarted_ = 0;
    long submitted_ = 0, completedModule_ = 0;
};

bool ModbusServer::listen(const std::string& address, int port, std::string& reason) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::string portText = std::to_string(port);
    int rc = getaddrinfo(address.c_str(), portText.c_str(), &hints, &found);
    if (rc != 0 || found == nullptr) {
        reason = "cannot listen on " + address + ": " + gai_strerror(rc);
        return false;
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, freeaddrinfo);
    int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                    found->ai_protocol);
    if (fd < 0) {
        reason = std::string("cannot make a socket: ") + std::strerror(errno);
        return false;
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, MaxClients) != 0) {
        reason = "cannot listen on " + address + ":" + portText + ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    listenFd_ = fd;
    return true;
}

void ModbusServer::acceptClient() {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length,
                     SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;  // gone before it was taken, or a signal
    std::string name = PeerName(peer);
    int open = 0;
    for (const auto& [id, c] : clients_) open += c.fd >= 0;
    if (open >= MaxClients) {
        close(fd);
        say("modbus-client",
                  "modbus client " + name + " refused: " + std::to_string(MaxClients) +
                      " clients are connected",
                  {{"peer", name}, {"state", "refused"}});
        return;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Client c;
    c.id = nextClientId_++;
    c.fd = fd;
    c.peer = name;
    clients_[c.id] = c;
    say("modbus-client",
              "modbus client #" + std::to_string(c.id) + " " + name + " connected (" +
                  std::to_string(open + 1) + " of " + std::to_string(MaxClients) + ")",
              {{"clientId", c.id}, {"peer", name}, {"state", "connected"}});
}

void ModbusServer::dropClient(Client& c, const std::string& why) {
    if (c.fd < 0) return;
    close(c.fd);
    c.fd = -1;
    c.in.clear();
    say("modbus-client",
              "modbus client #" + std::to_string(c.id) + " " + c.peer + " " + why +
                  (c.queued > 0 ? "; its " + std::to_string(c.queued) +
                                      " received requests are still carried out"
                                : ""),
              {{"clientId", c.id}, {"peer", c.peer}, {"state", "closed"}, {"why", why},
               {"pending", c.queued}});
}

// A closed client is forgotten once none of its requests is left.
void ModbusServer::forget(int clientId) {
    auto it = clients_.find(clientId);
    if (it != clients_.end() && it->second.fd < 0 && it->second.queued == 0) clients_.erase(it);
}

void ModbusServer::readClient(Client& c) {
    std::uint8_t buffer[4096];
    ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
    if (n == 0) return dropClient(c, "disconnected");
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        return dropClient(c, std::string("lost: ") + std::strerror(errno));
    }
    c.in.insert(c.in.end(), buffer, buffer + n);
    takeFrames(c);
}

// Cuts whole requests out of what a client sent, by the length in the
// MBAP header, and queues them in the order they arrived.
void ModbusServer::takeFrames(Client& c) {
    while (c.fd >= 0 && c.queued < MaxQueuedPerClient && c.in.size() >= MbapBytes) {
        int protocol = Word(&c.in[2]);
        int length = Word(&c.in[4]);
        if (protocol != 0 || length < 2 || MbapBytes - 1 + length > MaxAduBytes) {
            return dropClient(c, "sent a frame that is not Modbus TCP (protocol " +
                                     std::to_string(protocol) + ", length " +
                                     std::to_string(length) + ")");
        }
        std::size_t whole = static_cast<std::size_t>(MbapBytes - 1 + length);
        if (c.in.size() < whole) return;
        Request r;
        r.clientId = c.id;
        r.peer = c.peer;
        r.adu.assign(c.in.begin(), c.in.begin() + static_cast<long>(whole));
        r.arrivalMs = host_.nowMs();
        c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(whole));
        ++c.queued;
        queue_.push_back(std::move(r));
    }
}

bool ModbusServer::own(Slot& slot, bool completed) {
    if (job_ && job_->waiting && slot.origin == job_->origin) {
        ++completedModule_;
        job_->waiting = false;
        job_->status = slot.request->Status;
        job_->driverError = completed ? slot.request->DriverError : 0;
        job_->stepOk = completed && job_->status == 0 && job_->driverError == 0;
        if (!completed) job_->note = "taken back without completion";
        job_->words.clear();
        int words = slot.type == TypeAI ? slot.count : 1;
        for (int i = 0; i < words && i < 128; ++i) {
            std::uint16_t w;
            std::memcpy(&w, slot.data + 2 * i, 2);
            job_->words.push_back(w);
        }
        return true;
    }
    if (orphans_.erase(slot.origin) != 0) {
        ++completedModule_;
        return true;
    }
    return false;
}

void ModbusServer::startJob() {
    Job job;
    job.request = std::move(queue_.front());
    queue_.pop_front();
    const auto& adu = job.request.adu;
    job.plan = PlanModbusRequest(adu.data() + MbapBytes, adu.size() - MbapBytes);
    if (job.plan.exception == MbOk && adu[MbapBytes - 1] != settings_.unitId) {
        job.plan.exception = MbTargetFailed;
        job.plan.steps.clear();
        job.note = "unit id " + std::to_string(adu[MbapBytes - 1]) + " is not served";
    }
    job_ = std::move(job);
    if (job_->plan.exception != MbOk) return finish();
    startStep();
}

void ModbusServer::startStep() {
    const ModbusStep& s = job_->plan.steps[job_->next];
    bool digital = s.type == TypeDI || s.type == TypeDO;
    auto elementBits = static_cast<std::int16_t>(digital ? 1 : 16);
    auto frameCount =
        static_cast<std::int16_t>(s.command == CmdRead ? (digital ? 16 : s.count) : 1);
    job_->origin = "modbus:" + std::to_string(++sequence_);
    job_->waiting = true;
    job_->stepDeadlineMs = host_.nowMs() + host_.requestLimitMs();
    ++job_->next;
    ++submitted_;
    Slot* slot = host_.submit(s.command, s.type, s.address, frameCount, elementBits, s.value,
                              job_->origin);
    if (slot == nullptr) {
        --submitted_;
        job_->waiting = false;
        job_->stepOk = false;
        job_->status = 0;
        job_->driverError = 0;
        job_->note = "no free request slot";
        return;
    }
    pump();  // the first Receive, as a command's wait does at once
}

// Takes the finished step's words into the answer's tables.
void ModbusServer::stepDone() {
    const ModbusStep& s = job_->plan.steps[job_->next - 1];
    if (s.command != CmdRead || job_->words.empty()) return;
    std::uint16_t w = job_->words[0];
    switch (s.type) {
        case TypeDO:
        case TypeDI: {
            std::uint8_t* bits = s.type == TypeDO ? mapping_->tab_bits : mapping_->tab_input_bits;
            for (int i = 0; i < DigitalPoints; ++i) bits[i] = static_cast<std::uint8_t>(w >> i & 1);
            break;
        }
        case TypeAI:
            for (int i = 0; i < s.count && i < static_cast<int>(job_->words.size()); ++i) {
                mapping_->tab_input_registers[s.address + i] = job_->words[i];
            }
            break;
        default: mapping_->tab_registers[s.modbusAddress] = w; break;
    }
}

void ModbusServer::progress() {
    for (;;) {
        if (job_) {
            if (job_->waiting) {
                if (host_.nowMs() <= job_->stepDeadlineMs) return;
                // Never expected (the module gives a request up after its
                // retries), but a client must not wait for ever: its
                // completion, should it come, is dropped.
                orphans_.insert(job_->origin);
                job_->waiting = false;
                job_->stepOk = false;
                job_->driverError = ErrTimeout;
                job_->note = "no completion within " + Millis(host_.requestLimitMs());
            }
            if (!job_->stepOk || job_->next >= job_->plan.steps.size()) {
                if (job_->stepOk) stepDone();
                finish();
                continue;
            }
            stepDone();
            startStep();
            continue;
        }
        if (stopping_ || queue_.empty()) return;
        startJob();
    }
}

void ModbusServer::finish() {
    Job& job = *job_;
    int exception = job.plan.exception;
    if (exception == MbOk && !job.stepOk) {
        exception = job.driverError == ErrTimeout || job.driverError == ErrUnitTimeouts
                        ? MbTargetFailed
                        : MbDeviceFailure;
    }
    auto it = clients_.find(job.request.clientId);
    bool answered = false;
    if (it != clients_.end() && it->second.fd >= 0) {
        Client& c = it->second;
        modbus_set_socket(ctx_, c.fd);
        const auto& adu = job.request.adu;
        int rc;
        if (exception == MbOk) {
            rc = modbus_reply(ctx_, adu.data(), static_cast<int>(adu.size()), mapping_);
        } else if (adu[MbapBytes] & 0x80) {
            // A function code of 128 or more already has the exception bit:
            // libmodbus would add 0x80 to it and wrap into a code that looks
            // like a good answer, so the exception is framed here.
            std::uint8_t answer[MbapBytes + 2] = {adu[0], adu[1], 0, 0, 0, 3,
                                                  adu[MbapBytes - 1], adu[MbapBytes],
                                                  static_cast<std::uint8_t>(exception)};
            rc = static_cast<int>(send(c.fd, answer, sizeof answer, MSG_NOSIGNAL));
        } else {
            rc = modbus_reply_exception(ctx_, adu.data(), static_cast<unsigned>(exception));
        }
        modbus_set_socket(ctx_, -1);
        answered = rc > 0;
        if (!answered) dropClient(c, std::string("lost while answering: ") + std::strerror(errno));
    }
    ++requests_;
    if (exception != MbOk) ++exceptions_;
    if (!answered) ++dropped_;
    log(job, exception, answered, host_.nowMs() - job.request.arrivalMs);
    int clientId = job.request.clientId;
    job_.reset();
    if (it != clients_.end()) {
        --it->second.queued;
        takeFrames(it->second);
        forget(clientId);
    }
}

void ModbusServer::log(const Job& job, int exception, bool answered, double timeMs) {
    const ModbusPlan& p = job.plan;
    std::string result = exception == MbOk ? "ok" : [&] {
        char b[64];
        std::snprintf(b, sizeof b, "exception 0x%02X", exception);
        return std::string(b) + " (" + ModbusExceptionName(exception) + ")";
    }();
    if (exception == MbDeviceFailure || exception == MbTargetFailed) {
        if (job.driverError != 0) {
            result += ", driver error " + std::to_string(job.driverError) + " (" +
                      DriverErrorName(job.driverError) + ")";
        } else if (job.status != 0) {
            result += ", status " + std::to_string(job.status);
        }
    }
    if (!job.note.empty()) result += ", " + job.note;
    std::string text = "modbus #" + std::to_string(job.request.clientId) + " " +
                       job.request.peer + "  fc " + std::to_string(p.function) + " " +
                       ModbusFunctionName(p.function) + "  address " +
                       std::to_string(p.address) + " count " + std::to_string(p.count) + "  " +
                       result + (answered ? "" : "  (client gone: answer dropped)") + "  " +
                       Millis(timeMs);
    say("modbus", text,
              {{"clientId", job.request.clientId},
               {"client", job.request.peer},
               {"unit", job.request.adu[MbapBytes - 1]},
               {"function", p.function},
               {"functionName", ModbusFunctionName(p.function)},
               {"address", p.address},
               {"count", p.count},
               {"result", exception == MbOk ? "ok" : "exception"},
               {"exception", exception},
               {"exceptionName", ModbusExceptionName(exception)},
               {"driverError", job.driverError},
               {"moduleRequests", job.next},
               {"answered", answered},
               {"timeMs", timeMs}});
}

bool ModbusServer::run(const std::string& address, int port, std::string& reason) {
    if (ctx_ == nullptr || mapping_ == nullptr) {
        reason = "libmodbus could not make its context";
        return false;
    }
    // Said before anything listens, so that it is seen even when the
    // address cannot be taken.
    if (!IsLoopbackAddress(address)) {
        std::string warning = "WARNING: Modbus TCP has no authentication: every machine that "
                              "reaches " + address + " port " + std::to_string(port) +
                              " can read and write this card's outputs";
        std::cout.flush();
        std::cerr << warning << std::endl;
        if (out_.json()) say("modbus-warning", warning, {{"address", address}, {"port", port}});
    }
    if (!listen(address, port, reason)) return false;
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &length);
    std::string name = PeerName(bound);
    int boundPort = bound.ss_family == AF_INET
                        ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                        : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    bool loopback = IsLoopbackAddress(address);
    ServeSignals signals;
    say("serve",
              "serving Modbus TCP on " + name + " (unit " + std::to_string(settings_.unitId) +
                  ", up to " + std::to_string(MaxClients) + " clients" +
                  (loopback ? ", this machine only" : ", reachable from the network") +
                  "); Ctrl-C ends",
              {{"address", address}, {"port", boundPort}, {"unitId", settings_.unitId},
               {"loopback", loopback}, {"maxClients", MaxClients}});
    if (!host_.channelOpen()) {
        say("modbus-warning",
                  "the channel is closed: every request will end with exception 0x04");
    }

    for (;;) {
        pump();
        progress();
        if (StopServing != 0 && !stopping_) {
            stopping_ = true;
            notStarted_ = static_cast<long>(queue_.size());
            queue_.clear();
        }
        if (stopping_ && !job_) break;

        std::vector<pollfd> watched;
        std::vector<int> watchedIds;  // the client of each entry; 0 for the listener
        if (!stopping_) {
            watched.push_back({listenFd_, POLLIN, 0});
            watchedIds.push_back(0);
            for (auto& [id, c] : clients_) {
                if (c.fd >= 0 && c.queued < MaxQueuedPerClient) {
                    watched.push_back({c.fd, POLLIN, 0});
                    watchedIds.push_back(id);
                }
            }
        }
        // While the module works, the loop turns once per time unit, as a
        // command's wait does; idle, it still looks for Ctrl-C now and then.
        bool busy = job_.has_value() || !host_.pending().empty();
        int waitMs = busy ? host_.timeUnitMs() : 100;
        int rc = poll(watched.data(), watched.size(), waitMs);
        if (rc <= 0) continue;  // a tick, or a signal
        for (std::size_t i = 0; i < watched.size(); ++i) {
            if (watched[i].revents == 0) continue;
            if (watchedIds[i] == 0) {
                acceptClient();
                continue;
            }
            auto it = clients_.find(watchedIds[i]);
            if (it == clients_.end() || it->second.fd < 0) continue;
            readClient(it->second);
            forget(watchedIds[i]);
        }
    }

    for (auto& [id, c] : clients_) {
        if (c.fd >= 0) {
            close(c.fd);
            c.fd = -1;
        }
    }
    clients_.clear();
    close(listenFd_);
    listenFd_ = -1;
    say("serve-end",
              "serving ended: " + std::to_string(requests_) + " Modbus requests (" +
                  std::to_string(exceptions_) + " with an exception, " +
                  std::to_string(dropped_) + " answers dropped, " + std::to_string(notStarted_) +
                  " received but not started); module requests: " + std::to_string(submitted_) +
                  " submitted, " + std::to_string(completedModule_) + " completed",
              {{"requests", requests_}, {"exceptions", exceptions_}, {"dropped", dropped_},
               {"notStarted", notStarted_}, {"moduleSubmitted", submitted_},
               {"moduleCompleted", completedModule_}});
    return true;
}

}  // namespace

bool Session::cmdServe(const Args& a) {
    std::string address = settings_.modbus.address;
    int port = settings_.modbus.port;
    if (a.size() == 3 && a[1] == "--listen") {
        if (!ParseListenAddress(a[2], address, port, reason_)) return false;
    } else if (a.size() != 1) {
        return fail("usage: serve [--listen ADDRESS:PORT]");
    }
    auto server = std::make_shared<ModbusServer>(host_, out_, settings_.modbus);
    slotOwner_ = [server](Slot& slot, bool completed) { return server->own(slot, completed); };
    std::string reason;
    bool ok = server->run(address, port, reason);
    // A request given up without its completion keeps its slot: the late
    // completion must not be taken for one of the commands'.
    auto orphans = std::make_shared<std::set<std::string>>(server->orphans());
    if (orphans->empty()) {
        slotOwner_ = nullptr;
    } else {
        slotOwner_ = [orphans](Slot& slot, bool) { return orphans->erase(slot.origin) != 0; };
    }
    if (!ok) return fail(reason);
    return true;
}

}  // namespace vhost
