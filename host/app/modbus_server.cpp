/*
 * Serves the card's inputs and outputs over Modbus TCP from one poll loop, and prints the address
 * map it offers. Bytes from a client are cut into whole requests and put in one shared queue; the
 * front request is planned into module steps, the steps run one after another, and their reply
 * words fill the libmodbus tables from which the answer is framed. Only one job runs at a time, so
 * those tables need no protection between clients. Module completions come back through own(),
 * which a session must have installed as slot owner before run() starts.
 */
#include "modbus_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <modbus.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "echo.h"
#include "log_sink.h"
#include "module_host.h"
#include "session.h"

namespace vhost {

using namespace vortan;

namespace {

constexpr int DigitalPoints = 16;
constexpr int AnalogInputs = 16;
// Holding registers are mapped at addresses 0, 1 and 16, so the table has to reach index 16 and
// needs 17 entries, although the ones between are not in the map.
constexpr int HoldingRegisters = 17;
// Requests of one client read ahead and not yet answered; beyond this its
// socket is not read, so that one client cannot fill the queue.
constexpr int MaxQueuedPerClient = 16;
constexpr int MbapBytes = 7;  // transaction, protocol, length, unit id
// With the length field counting from the unit id, 260 bytes allow a length of at most 254: 6
// bytes before the unit id plus 254.
constexpr int MaxAduBytes = 260;
// TCP keepalive on every client: a peer that vanished without closing (a
// cable pulled, a machine switched off) is noticed after about a minute.
constexpr int KeepIdleS = 30;
constexpr int KeepIntervalS = 10;
// A silent connection is probed first after 30 s and then every 10 s; three unanswered probes give
// 30 + 3 * 10 = 60 s until the socket reports an error, which readClient turns into a dropped
// client.
constexpr int KeepProbes = 3;

// Reads a 16-bit value with the high byte first, as Modbus sends it: the bytes 0x01 0x06 give 1 *
// 256 + 6 = 262. The caller makes sure that two bytes are there.
int Word(const std::uint8_t* p) { return p[0] << 8 | p[1]; }

// Times in the log, to the microsecond.
double Rounded(double ms) { return std::round(ms * 1000.0) / 1000.0; }

// Text for people only, with no say in which unit is accepted. The conditions keep an id from
// being named twice: unit 1 without strictUnitId gives "unit 1, 255, 0", unit 255 gives "unit 255,
// 0". run() builds its unitIds list by the same rule, so change both together.
std::string UnitsServed(const ModbusSettings& s) {
    std::string text = "unit " + std::to_string(s.unitId);
    if (!s.strictUnitId && s.unitId != 0xFF) text += ", 255";
    if (!s.strictUnitId && s.unitId != 0) text += ", 0";
    return text;
}

}  // namespace

// Resolves first and listens last, so that a refused address is never opened even for a moment.
// With loopbackOnly set, a single address outside loopback is enough to refuse the whole host;
// without it the same case only brings the warning. On false, reason holds the text for the user.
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
        // address cannot be taken.
        std::string warning = "WARNING: Modbus TCP has no authentication: every machine that "
                              "reaches " + host + " port " + std::to_string(port) +
                              " can read and write this card's outputs";
        // Standard output is flushed first so that lines already written there appear before the
        // warning, which goes to the other stream.
        std::cout.flush();
        std::cerr << warning << std::endl;
        if (out.json()) {
            out.note("modbus-warning", warning, {{"address", host}, {"port", port}});
        }
    }
    return listener.listen(ModbusMaxClients, reason);
}

// Prints the map as aligned text and as a JSON table, both from the same rows, so a new row shows
// up in both. The rows are written by hand: a change to what is served has to be made here as
// well.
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
                       ", " + UnitsServed(s) + ")\n";
    for (const auto& r : rows) {
        table.push_back({{"table", r.table},
                         {"functions", r.functions},
                         {"addresses", r.addresses},
                         {"points", r.points},
                         {"requests", r.requests}});
        char line[200];
        // The column widths are minimums: a longer cell pushes the rest of its line to the right,
        // and snprintf cuts whatever does not fit into the 200 bytes.
        std::snprintf(line, sizeof line, "  %-18s fc %-9s %-8s %-48s %s\n", r.table, r.functions,
                      r.addresses, r.points, r.requests);
        text += line;
    }
    text += "  exceptions: 0x01 function, 0x02 address or count outside the map, 0x03 value, "
            "0x04 driver error, 0x0B given up, not answered in time or another unit id";
    out.note("modbus-map", text,
             {{"map", table}, {"address", s.address}, {"port", s.port}, {"unitId", s.unitId}});
}

namespace {

// The handler does nothing but set this flag, because little else is allowed inside a signal
// handler; volatile sig_atomic_t is the type that may be written there. The loop in run() looks at
// it once per turn.
volatile std::sig_atomic_t StopServing = 0;

void OnStopSignal(int) { StopServing = 1; }

// Ctrl-C (and SIGTERM) end serving instead of the program while the server
// runs; a client that vanishes must not kill the program with SIGPIPE.
class ServeSignals {
public:
    ServeSignals() {
        // Cleared before the handlers are installed: a flag left over from an earlier serve would
        // otherwise end this one at once.
        StopServing = 0;
        struct sigaction stop {};
        // The flags stay zero, and poll returns early on a signal in any case, so a Ctrl-C during
        // the wait brings the loop round to its check of the flag.
        stop.sa_handler = OnStopSignal;
        sigemptyset(&stop.sa_mask);
        sigaction(SIGINT, &stop, &oldInt_);
        sigaction(SIGTERM, &stop, &oldTerm_);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, &oldPipe_);
    }
    ~ServeSignals() { restore(); }
    // Gives the signals back to what they did before serving: once serving
    // has stopped, another Ctrl-C ends the program as usual, also while the
    // last lines wait for a reader.
    void restore() {
        // run() restores by hand and the destructor comes later; without this check the second
        // call would overwrite any handler installed in between.
        if (restored_) return;
        restored_ = true;
        sigaction(SIGINT, &oldInt_, nullptr);
        sigaction(SIGTERM, &oldTerm_, nullptr);
        sigaction(SIGPIPE, &oldPipe_, nullptr);
    }
    ServeSignals(const ServeSignals&) = delete;
    ServeSignals& operator=(const ServeSignals&) = delete;

private:
    struct sigaction oldInt_ {}, oldTerm_ {}, oldPipe_ {};
    bool restored_ = false;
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

// The server's whole state, touched only from the loop in run() and from own(). A request passes
// through takeFrames, startJob, startStep, stepDone and finish; one that runs out of time is
// answered early by expireRunning or expireQueued. Each request is answered at most once, and its
// client entry stays until nothing of the request is left.
class ModbusServer {
public:
    ModbusServer(ModuleHost& host, Output& out, const ModbusSettings& settings, ModbusLog log)
        : host_(host), out_(out), settings_(settings), log_(log) {
        // Both libmodbus calls may return null. A constructor has no way to report that here, so
        // run() checks the pointers before it serves.
        mapping_ = modbus_mapping_new(DigitalPoints, DigitalPoints, HoldingRegisters, AnalogInputs);
        ctx_ = modbus_new_tcp("127.0.0.1", 0);  // used only to frame answers
    }
    ~ModbusServer() {
        // The output outlives this object while the sink is a member of it, so the output must let
        // go of the sink before the members are destroyed.
        out_.setSink(nullptr);
        for (auto& [id, c] : clients_) {
            if (c.fd >= 0) close(c.fd);
        }
        if (ctx_ != nullptr) {
            modbus_set_socket(ctx_, -1);
            modbus_free(ctx_);
        }
        if (mapping_ != nullptr) modbus_mapping_free(mapping_);
    }
    ModbusServer(const ModbusServer&) = delete;
    ModbusServer& operator=(const ModbusServer&) = delete;

    // Serves on the listening sockets until Ctrl-C; closes them at the end.
    bool run(Listener& listener, std::string& reason);

    // A completion (or a take-back) of one of the server's module requests.
    bool own(Slot& slot, bool completed);

    // Requests given up without their completion: theirs must still be
    // recognised when it comes, after serving ended.
    const std::set<std::string>& orphans() const { return orphans_; }

private:
    // One connection, with fd -1 once it is closed. The two counters part ways when a running
    // request times out: it has been answered, so unanswered falls to 0 and the client may send
    // again, while inProgress stays 1 until the module is done. Reading depends on the first;
    // forgetting and idle closing depend on the second.
    struct Client {
        int id = 0;
        int fd = -1;
        std::string peer;
        std::vector<std::uint8_t> in;
        int unanswered = 0;  // received and not yet answered
        int inProgress = 0;  // received and not yet finished (queued or with the module)
        double lastActivityMs = 0;
    };
    struct Request {
        int clientId = 0;
        std::string peer;
        std::vector<std::uint8_t> adu;
        double arrivalMs = 0;
        double deadlineMs = 0;  // answered 0x0B then at the latest
    };
    // The one request being worked on. Since next already points past a step once it is submitted,
    // the step with the module, or just finished, is next - 1, and next is also the number of
    // steps tried so far.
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
        bool answered = false;             // answered 0x0B at its deadline, still running
        double answeredMs = 0;
    };

    void acceptClient(int listenFd);
    void readClient(Client& c);
    void takeFrames(Client& c);
    void dropClient(Client& c, const std::string& why, bool error);
    void forget(int clientId);
    void pump() { host_.runUntil([] { return false; }, 0); }
    // A line of the server's log. `error`: the line is kept at Log = errors.
    void say(const std::string& event, const std::string& text, nlohmann::json extra,
             bool error) {
        // Errors are logged at both Requests and Errors; ordinary lines only at Requests. At any
        // other level nothing is written, while the totals are still counted.
        bool wanted = log_ == ModbusLog::Requests || (log_ == ModbusLog::Errors && error);
        if (wanted) out_.note(event, text, std::move(extra));
    }
    void progress();
    void expireRunning();
    void expireQueued();
    void closeIdle();
    double nextWakeMs(bool busy) const;
    void startJob();
    void startStep();
    void stepDone();
    void finish();
    // Sends an answer (the mapping's, or the exception) for `request`.
    bool answer(const Request& request, int exception);
    void answered(int clientId);
    void finished(int clientId);
    void log(const Request& request, const ModbusPlan& plan, const Job* job, int exception,
             bool answered, bool started, const std::string& note, double timeMs);
    void logLate(const Job& job, int exception);

    ModuleHost& host_;
    Output& out_;
    // Held by reference, so the settings must outlive the server. The log level is a separate
    // member because the command line can override the one in the settings.
    const ModbusSettings& settings_;
    ModbusLog log_;
    LogSink sink_;
    modbus_t* ctx_ = nullptr;
    modbus_mapping_t* mapping_ = nullptr;
    std::vector<int> listenFds_;
    std::map<int, Client> clients_;
    std::deque<Request> queue_;
    std::optional<Job> job_;
    // Origins of steps given up while still with the module. An entry leaves the set when its
    // completion arrives, so what remains at the end of serving is still owed by the module.
    std::set<std::string> orphans_;
    int nextClientId_ = 1;
    long sequence_ = 0;
    bool stopping_ = false;
    // Totals for the end of serving.
    long requests_ = 0, exceptions_ = 0, dropped_ = 0, notStarted_ = 0;
    long timedOut_ = 0, timedOutQueued_ = 0, late_ = 0, idleClosed_ = 0;
    long submitted_ = 0, completedModule_ = 0;
};

// Takes one connection for each ready listener; others waiting keep the listener readable and are
// taken in later turns. The sockets are non-blocking, so neither a slow sender nor a client that
// does not read can stall the loop in recv or send.
void ModbusServer::acceptClient(int listenFd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &length,
                     SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;  // gone before it was taken, or a signal
    std::string name = PeerName(peer);
    int open = 0;
    // Closed clients stay in the map while their requests are carried out, so the open descriptors
    // are counted and not the entries; otherwise departed clients would use up connection places.
    for (const auto& [id, c] : clients_) open += c.fd >= 0;
    if (open >= ModbusMaxClients) {
        close(fd);
        std::string why = std::to_string(ModbusMaxClients) + " clients are connected";
        say("modbus-client", "modbus client " + name + " refused: " + why,
            {{"peer", name}, {"state", "refused"}, {"reason", why}}, true);
        return;
    }
    int on = 1;
    // Answers are small, and without this TCP may hold one back until the peer has acknowledged
    // the one before.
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

// Closes the socket but leaves the entry in the map, since callers still hold a reference to it
// and its requests may still be running; forget() removes it afterwards. Bytes not yet cut into
// requests are thrown away. A second call does nothing, because fd is already -1.
void ModbusServer::dropClient(Client& c, const std::string& why, bool error) {
    if (c.fd < 0) return;
    close(c.fd);
    c.fd = -1;
    c.in.clear();
    say("modbus-client",
        "modbus client #" + std::to_string(c.id) + " " + c.peer + " " + why +
            (c.inProgress > 0 ? "; its " + std::to_string(c.inProgress) +
                                    " received requests are still carried out"
                              : ""),
        {{"clientId", c.id}, {"peer", c.peer}, {"state", "closed"}, {"why", why},
         {"reason", why}, {"pending", c.inProgress}},
        error);
}

// A closed client is forgotten once none of its requests is left.
void ModbusServer::forget(int clientId) {
    auto it = clients_.find(clientId);
    if (it != clients_.end() && it->second.fd < 0 && it->second.inProgress == 0) {
        clients_.erase(it);
    }
}

// Reads once per turn, at most 4096 bytes; anything more keeps the socket readable for the next
// poll. The client may be closed on return, so the caller follows up with forget().
void ModbusServer::readClient(Client& c) {
    std::uint8_t buffer[4096];
    ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
    if (n == 0) return dropClient(c, "disconnected", false);
    if (n < 0) {
        // Nothing to read or an interrupting signal is no loss of the connection: the next poll
        // reports the socket again.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        return dropClient(c, std::string("lost: ") + std::strerror(errno), true);
    }
    c.lastActivityMs = host_.nowMs();
    c.in.insert(c.in.end(), buffer, buffer + n);
    takeFrames(c);
}

// Cuts whole requests out of what a client sent, by the length in the
// MBAP header, and queues them in the order they arrived.
void ModbusServer::takeFrames(Client& c) {
    // Stops at the limit with whole frames possibly still in c.in. The socket is not polled then,
    // so answered() calls this again for each answer; without that call the held frames would stay
    // where they are.
    while (c.fd >= 0 && c.unanswered < MaxQueuedPerClient && c.in.size() >= MbapBytes) {
        int protocol = Word(&c.in[2]);
        int length = Word(&c.in[4]);
        // A length of at least 2 guarantees a unit id and a function code, which startJob and
        // answer read without checking again. A stream with a wrong header offers no mark from
        // which to find the next frame, so the connection is closed.
        if (protocol != 0 || length < 2 || MbapBytes - 1 + length > MaxAduBytes) {
            return dropClient(c,
                              "sent a frame that is not Modbus TCP (protocol " +
                                  std::to_string(protocol) + ", length " +
                                  std::to_string(length) + ")",
                              true);
        }
        // The length counts from the unit id, which is the last of the 7 header bytes, so 6 bytes
        // lie before it. A length of 6 makes a frame of 12 bytes; with 17 bytes in the buffer the
        // other 5 stay for the next round.
        std::size_t whole = static_cast<std::size_t>(MbapBytes - 1 + length);
        if (c.in.size() < whole) return;
        Request r;
        r.clientId = c.id;
        r.peer = c.peer;
        r.adu.assign(c.in.begin(), c.in.begin() + static_cast<long>(whole));
        r.arrivalMs = host_.nowMs();
        // The time runs from the moment the frame is cut out, so one held back in c.in by the
        // limit starts its ResponseTimeout only when it enters the queue.
        r.deadlineMs = r.arrivalMs + settings_.responseTimeoutMs;
        c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(whole));
        ++c.unanswered;
        ++c.inProgress;
        queue_.push_back(std::move(r));
    }
}

// Returns true when the slot belongs to this server, either as the step being waited for or as one
// given up earlier. It only records the result; progress() acts on it later. With completed false
// the step counts as failed, and no driver error is taken from the slot.
bool ModbusServer::own(Slot& slot, bool completed) {
    if (job_ && job_->waiting && slot.origin == job_->origin) {
        ++completedModule_;
        job_->waiting = false;
        job_->status = slot.request->Status;
        job_->driverError = completed ? slot.request->DriverError : 0;
        job_->stepOk = completed && job_->status == 0 && job_->driverError == 0;
        if (!completed) job_->note = "taken back without completion";
        job_->words.clear();
        // An analog read brings one word per channel; other types bring a single word, which for
        // digital points holds all 16 bits. The words are copied so that stepDone does not need
        // the slot any more.
        int words = slot.type == TypeAI ? slot.count : 1;
        for (int i = 0; i < words && i < 128; ++i) {
            std::uint16_t w;
            std::memcpy(&w, slot.data + 2 * i, 2);
            job_->words.push_back(w);
        }
        return true;
    }
    // Erasing answers the question and clears the entry in one step, so one origin is recognised
    // here only once.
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
    job.plan = PlanModbusRequest(settings_, adu[MbapBytes - 1], adu.data() + MbapBytes,
                                 adu.size() - MbapBytes);
    job.note = job.plan.reason;
    // Stored before anything else happens, because finish() and startStep() both work on job_. A
    // plan that already carries an exception is answered without any request to the module.
    job_ = std::move(job);
    if (job_->plan.exception != MbOk) return finish();
    startStep();
}

void ModbusServer::startStep() {
    const ModbusStep& s = job_->plan.steps[job_->next];
    bool digital = s.type == TypeDI || s.type == TypeDO;
    auto elementBits = static_cast<std::int16_t>(digital ? 1 : 16);
    // A digital read takes all 16 points of 1 bit whatever span was asked for, and the answer
    // picks its part from the table. An analog read of 4 channels uses a count of 4 with 16 bits
    // each; a write always has a count of 1.
    auto frameCount =
        static_cast<std::int16_t>(s.command == CmdRead ? (digital ? 16 : s.count) : 1);
    // Origin and waiting are set before the submit, so that own() can match a completion however
    // soon it comes. The growing number keeps the late completion of a given-up step from being
    // taken for a later one.
    job_->origin = "modbus:" + std::to_string(++sequence_);
    job_->waiting = true;
    job_->stepDeadlineMs = host_.nowMs() + host_.requestLimitMs();
    ++job_->next;
    ++submitted_;
    Slot* slot = host_.submit(s.command, s.type, s.address, frameCount, elementBits, s.value,
                              job_->origin);
    // Without a slot no completion will ever come, so waiting is taken back and the step marked as
    // failed. With no driver error set, finish() turns this into MbDeviceFailure.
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
    // Writes leave the tables alone here: libmodbus builds the answer to a write from the request
    // itself.
    if (s.command != CmdRead || job_->words.empty()) return;
    std::uint16_t w = job_->words[0];
    switch (s.type) {
        case TypeDO:
        case TypeDI: {
            std::uint8_t* bits = s.type == TypeDO ? mapping_->tab_bits : mapping_->tab_input_bits;
            // Bit i of the word is point i: 0x0005 sets entries 0 and 2 and clears the other 14.
            for (int i = 0; i < DigitalPoints; ++i) bits[i] = static_cast<std::uint8_t>(w >> i & 1);
            break;
        }
        case TypeAI:
            for (int i = 0; i < s.count && i < static_cast<int>(job_->words.size()); ++i) {
                // Registers are stored at their own address, since the answer is read from there:
                // a read of 3 channels from address 4 fills registers 4, 5 and 6.
                mapping_->tab_input_registers[s.address + i] = job_->words[i];
            }
            break;
        default: mapping_->tab_registers[s.modbusAddress] = w; break;
    }
}

// Drives the work as far as it goes without waiting, and returns when a step is with the module,
// the queue is empty or serving is stopping. The loop matters: a request refused in planning
// finishes at once, and the next one can start in the same turn.
void ModbusServer::progress() {
    for (;;) {
        if (job_) {
            if (job_->waiting) {
                if (host_.nowMs() <= job_->stepDeadlineMs) return;
                // Never expected (the module gives a request up after its
                // retries), but the server must not wait for ever: its
                // completion, should it come, is dropped.
                orphans_.insert(job_->origin);
                job_->waiting = false;
                job_->stepOk = false;
                job_->driverError = ErrTimeout;
                job_->note = "no completion within " + Millis(host_.requestLimitMs());
            }
            // The first failed step ends the job and later steps are not submitted. With three
            // coil writes of which the second fails, the first stays written, the third is never
            // sent, and the client gets one exception for the whole request.
            if (!job_->stepOk || job_->next >= job_->plan.steps.size()) {
                if (job_->stepOk) stepDone();
                finish();
                continue;
            }
            stepDone();
            startStep();
            continue;
        }
        if (stopping_) return;
        // Checked right before a start, so that a request whose time is already up is not sent to
        // the module after all.
        expireQueued();
        if (queue_.empty()) return;
        startJob();
    }
}

// A request not answered by its deadline gets 0x0B then. The one with the
// module goes on (a module request is never taken back half-done) and its
// result, when it comes, is only logged.
void ModbusServer::expireRunning() {
    double now = host_.nowMs();
    if (!job_ || job_->answered || now < job_->request.deadlineMs) return;
    // This flag sends finish() down its late path, which neither answers nor counts the request a
    // second time. finished() is not called here, because the module still holds the request and
    // the client entry has to stay.
    job_->answered = true;
    job_->answeredMs = now;
    bool sent = answer(job_->request, MbTargetFailed);
    ++timedOut_;
    ++requests_;
    ++exceptions_;
    if (!sent) ++dropped_;
    std::string note = "no answer within ResponseTimeout " +
                       std::to_string(settings_.responseTimeoutMs) +
                       " ms; the module goes on with it, its result is logged when it comes";
    log(job_->request, job_->plan, &*job_, MbTargetFailed, sent, true, note,
        now - job_->request.arrivalMs);
    answered(job_->request.clientId);
}

// One that waits in the queue leaves it without being started.
void ModbusServer::expireQueued() {
    double now = host_.nowMs();
    // Looking at the front is enough: the same timeout is added to every arrival and the queue
    // keeps the order of arrival. With 1000 ms, requests that arrived at 200 and 500 run out at
    // 1200 and 1500.
    while (!queue_.empty() && now >= queue_.front().deadlineMs) {
        Request r = std::move(queue_.front());
        queue_.pop_front();
        const auto& adu = r.adu;
        // Planned only so that the log line can name the function, address and count; none of its
        // steps is submitted.
        ModbusPlan plan = PlanModbusRequest(settings_, adu[MbapBytes - 1], adu.data() + MbapBytes,
                                            adu.size() - MbapBytes);
        bool sent = answer(r, MbTargetFailed);
        ++timedOut_;
        ++timedOutQueued_;
        ++requests_;
        ++exceptions_;
        if (!sent) ++dropped_;
        std::string note = "no answer within ResponseTimeout " +
                           std::to_string(settings_.responseTimeoutMs) +
                           " ms; not started, the request ahead of it still runs";
        log(r, plan, nullptr, MbTargetFailed, sent, false, note, now - r.arrivalMs);
        answered(r.clientId);
        finished(r.clientId);
    }
}

// A client with nothing received and nothing in progress for IdleTimeout is
// closed, so that silent or vanished clients do not hold the slots.
void ModbusServer::closeIdle() {
    if (settings_.idleTimeoutS <= 0) return;
    double now = host_.nowMs();
    double limit = settings_.idleTimeoutS * 1000.0;
    // The ids are collected and forgotten after the loop, because forget() erases from the map
    // that is being walked.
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
    // A job already answered is left out: its deadline has passed, and counting it would make
    // every wait 0 and keep the loop spinning until the module is done.
    if (job_ && !job_->answered) wait = std::min(wait, job_->request.deadlineMs - now);
    if (!queue_.empty()) wait = std::min(wait, queue_.front().deadlineMs - now);
    if (settings_.idleTimeoutS > 0) {
        for (const auto& [id, c] : clients_) {
            if (c.fd < 0 || c.inProgress > 0) continue;
            wait = std::min(wait, c.lastActivityMs + settings_.idleTimeoutS * 1000.0 - now);
        }
    }
    // A deadline 5 ms in the past gives -5, and poll takes a negative timeout as waiting without
    // end, so the result must not fall below 0.
    return std::max(0.0, wait);
}

// Sends on the client's socket and returns whether that worked; false means that the client had
// gone or was dropped here. A normal answer to a read takes its values from the mapping, so
// stepDone must have run for the last step first.
bool ModbusServer::answer(const Request& request, int exception) {
    auto it = clients_.find(request.clientId);
    if (it == clients_.end() || it->second.fd < 0) return false;
    Client& c = it->second;
    modbus_set_socket(ctx_, c.fd);
    const auto& adu = request.adu;
    int rc;
    if (exception == MbOk) {
        rc = modbus_reply(ctx_, adu.data(), static_cast<int>(adu.size()), mapping_);
    } else if (adu[MbapBytes] & 0x80) {
        // A function code of 128 or more already has the exception bit:
        // libmodbus would add 0x80 to it and wrap into a code that looks
        // like a good answer, so the exception is framed here.
        std::uint8_t frame[MbapBytes + 2] = {adu[0], adu[1], 0, 0, 0, 3,
                                             adu[MbapBytes - 1], adu[MbapBytes],
                                             static_cast<std::uint8_t>(exception)};
        // The length field of 3 counts the unit id, the function and the exception code, 9 bytes
        // in all. As an example of the wrap, function 0x83 plus 0x80 is 0x103, which in one byte
        // becomes 0x03.
        rc = static_cast<int>(send(c.fd, frame, sizeof frame, MSG_NOSIGNAL));
    } else {
        rc = modbus_reply_exception(ctx_, adu.data(), static_cast<unsigned>(exception));
    }
    modbus_set_socket(ctx_, -1);
    if (rc > 0) {
        c.lastActivityMs = host_.nowMs();
        return true;
    }
    dropClient(c, std::string("lost while answering: ") + std::strerror(errno), true);
    return false;
}

// The client may send again: its answer went out (or was lost with it).
void ModbusServer::answered(int clientId) {
    auto it = clients_.find(clientId);
    if (it == clients_.end()) return;
    --it->second.unanswered;
    takeFrames(it->second);
}

// Nothing of this request is left with the server or the module.
void ModbusServer::finished(int clientId) {
    auto it = clients_.find(clientId);
    if (it == clients_.end()) return;
    --it->second.inProgress;
    // The idle time counts from the end of the work, so a client is not closed right after a long
    // request of its own.
    it->second.lastActivityMs = std::max(it->second.lastActivityMs, host_.nowMs());
    forget(clientId);
}

void ModbusServer::finish() {
    Job& job = *job_;
    int exception = job.plan.exception;
    if (exception == MbOk && !job.stepOk) {
        // A timeout of the driver becomes MbTargetFailed; every other failure, including a missing
        // slot or a step taken back, becomes MbDeviceFailure. An exception from planning goes out
        // unchanged.
        exception = job.driverError == ErrTimeout || job.driverError == ErrUnitTimeouts
                        ? MbTargetFailed
                        : MbDeviceFailure;
    }
    int clientId = job.request.clientId;
    if (job.answered) {
        ++late_;
        logLate(job, exception);
    } else {
        bool sent = answer(job.request, exception);
        ++requests_;
        if (exception != MbOk) ++exceptions_;
        if (!sent) ++dropped_;
        log(job.request, job.plan, &job, exception, sent, true, job.note,
            host_.nowMs() - job.request.arrivalMs);
        answered(clientId);
    }
    // The reference job ends with this reset, which is why clientId was copied out before. The job
    // goes first and finished() follows, since that may remove the client's entry.
    job_.reset();
    finished(clientId);
}

// Writes one line per answered request. job is null for a request that never left the queue, which
// then shows 0 module requests and no driver error. An answer that could not be sent makes the
// line an error even when the module's result was good.
void ModbusServer::log(const Request& request, const ModbusPlan& p, const Job* job, int exception,
                       bool sent, bool started, const std::string& note, double timeMs) {
    bool error = exception != MbOk || !sent;
    std::uint32_t driverError = job != nullptr ? job->driverError : 0;
    int status = job != nullptr ? job->status : 0;
    std::string result = exception == MbOk ? "ok" : [&] {
        char b[64];
        std::snprintf(b, sizeof b, "exception 0x%02X", exception);
        return std::string(b) + " (" + ModbusExceptionName(exception) + ")";
    }();
    if ((exception == MbDeviceFailure || exception == MbTargetFailed) && started) {
        if (driverError != 0) {
            result += ", driver error " + std::to_string(driverError) + " (" +
                      DriverErrorName(driverError) + ")";
        } else if (status != 0) {
            result += ", status " + std::to_string(status);
        }
    }
    if (!note.empty()) result += ", " + note;
    std::string text = "modbus #" + std::to_string(request.clientId) + " " + request.peer +
                       "  fc " + std::to_string(p.function) + " " +
                       ModbusFunctionName(p.function) + "  address " + std::to_string(p.address) +
                       " count " + std::to_string(p.count) + "  " + result +
                       (sent ? "" : "  (client gone: answer dropped)") + "  " + Millis(timeMs);
    say("modbus", text,
        {{"clientId", request.clientId},
         {"client", request.peer},
         {"unit", request.adu[MbapBytes - 1]},
         {"function", p.function},
         {"functionName", ModbusFunctionName(p.function)},
         {"address", p.address},
         {"count", p.count},
         {"result", exception == MbOk ? "ok" : "exception"},
         {"exception", exception},
         {"exceptionName", ModbusExceptionName(exception)},
         {"reason", note},
         {"driverError", driverError},
         {"moduleRequests", job != nullptr ? job->next : 0},
         {"started", started},
         {"answered", sent},
         {"timeMs", Rounded(timeMs)}},
        error);
}

// The result of a request that was answered 0x0B at its deadline while the
// module still worked on it.
void ModbusServer::logLate(const Job& job, int exception) {
    const ModbusPlan& p = job.plan;
    double timeMs = host_.nowMs() - job.request.arrivalMs;
    std::string result = exception == MbOk ? "ok" : [&] {
        char b[64];
        std::snprintf(b, sizeof b, "exception 0x%02X", exception);
        return std::string(b) + " (" + ModbusExceptionName(exception) + ")";
    }();
    if (job.driverError != 0) {
        result += ", driver error " + std::to_string(job.driverError) + " (" +
                  DriverErrorName(job.driverError) + ")";
    }
    std::string text = "modbus #" + std::to_string(job.request.clientId) + " " +
                       job.request.peer + "  fc " + std::to_string(p.function) + " " +
                       ModbusFunctionName(p.function) + "  address " +
                       std::to_string(p.address) + " count " + std::to_string(p.count) +
                       "  finished late: " + result + " after " + Millis(timeMs) +
                       " (answered 0x0B at " + Millis(job.answeredMs - job.request.arrivalMs) +
                       ")";
    say("modbus-late", text,
        {{"clientId", job.request.clientId},
         {"client", job.request.peer},
         {"function", p.function},
         {"address", p.address},
         {"count", p.count},
         {"result", exception == MbOk ? "ok" : "exception"},
         {"exception", exception},
         {"driverError", job.driverError},
         {"moduleRequests", job.next},
         {"answeredMs", Rounded(job.answeredMs - job.request.arrivalMs)},
         {"timeMs", Rounded(timeMs)}},
        true);
}

// Serves until a stop signal and returns false only when the libmodbus objects are missing. Any
// other end is true, even when the closing line cannot be written.
bool ModbusServer::run(Listener& listener, std::string& reason) {
    if (ctx_ == nullptr || mapping_ == nullptr) {
        reason = "libmodbus could not make its context";
        return false;
    }
    listenFds_ = listener.fds();
    std::string names;
    for (const auto& n : listener.names()) names += (names.empty() ? "" : " and ") + n;
    std::vector<int> units = {settings_.unitId};
    if (!settings_.strictUnitId) {
        if (settings_.unitId != 0xFF) units.push_back(0xFF);
        if (settings_.unitId != 0) units.push_back(0);
    }
    bool loopback = listener.loopback();
    // Installed before the start-up line is written, so that whoever reads that line can already
    // stop the server in an orderly way.
    ServeSignals signals;
    // The start-up line is written at once: whoever reads it learns the port.
    out_.note("serve",
              "serving Modbus TCP on " + names + " (" + UnitsServed(settings_) + ", up to " +
                  std::to_string(ModbusMaxClients) + " clients" +
                  (loopback ? ", this machine only" : ", reachable from the network") +
                  ", answers within " + std::to_string(settings_.responseTimeoutMs) +
                  " ms, idle clients closed after " +
                  (settings_.idleTimeoutS > 0 ? std::to_string(settings_.idleTimeoutS) + " s"
                                              : std::string("never")) +
                  ", log " + ModbusLogName(log_) + "); Ctrl-C ends",
              {{"address", listener.host()},
               {"addresses", listener.names()},
               {"port", listener.port()},
               {"unitId", settings_.unitId},
               {"unitIds", units},
               {"strictUnitId", settings_.strictUnitId},
               {"idleTimeoutS", settings_.idleTimeoutS},
               {"responseTimeoutMs", settings_.responseTimeoutMs},
               {"log", ModbusLogName(log_)},
               {"loopback", loopback},
               {"maxClients", ModbusMaxClients}});
    std::cout.flush();
    // From here on the log never holds the server up.
    sink_.start();
    out_.setSink(&sink_);
    if (!host_.channelOpen()) {
        say("modbus-warning", "the channel is closed: every request will end with exception 0x04",
            {}, true);
    }

    for (;;) {
        // The order counts: completions are collected first and acted on next, and only then are
        // deadlines checked. A result that is already here is therefore sent as such, even if its
        // deadline has passed in the meantime.
        pump();
        progress();
        expireRunning();
        expireQueued();
        // On stop, queued requests are discarded without an answer and only counted. The running
        // job goes on through its remaining steps, and the loop ends once it is gone; the time
        // limit per step keeps this from lasting for ever.
        if (StopServing != 0 && !stopping_) {
            stopping_ = true;
            notStarted_ = static_cast<long>(queue_.size());
            queue_.clear();
        }
        if (stopping_ && !job_) break;
        closeIdle();

        std::vector<pollfd> watched;
        std::vector<int> watchedIds;  // the client of each entry; 0 for a listener
        // While stopping, nothing is watched, and poll with an empty list serves as a plain sleep
        // until the next turn.
        if (!stopping_) {
            for (int fd : listenFds_) {
                watched.push_back({fd, POLLIN, 0});
                watchedIds.push_back(0);
            }
            for (auto& [id, c] : clients_) {
                if (c.fd >= 0 && c.unanswered < MaxQueuedPerClient) {
                    watched.push_back({c.fd, POLLIN, 0});
                    watchedIds.push_back(id);
                }
            }
        }
        bool busy = job_.has_value() || !host_.pending().empty();
        // Rounded up, because 0.3 ms cut to 0 would make the loop spin until the deadline is
        // reached.
        int waitMs = static_cast<int>(std::ceil(nextWakeMs(busy)));
        int rc = poll(watched.data(), watched.size(), waitMs);
        if (rc <= 0) continue;  // a tick, or a signal
        for (std::size_t i = 0; i < watched.size(); ++i) {
            if (watched[i].revents == 0) continue;
            if (watchedIds[i] == 0) {
                acceptClient(watched[i].fd);
                continue;
            }
            // Looked up by id and not by descriptor: ids only grow, while the system hands out the
            // number of a closed socket again.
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
    listener.close();
    listenFds_.clear();
    // The sink is detached before it is stopped, so that the closing line does not go into a queue
    // that is no longer emptied.
    out_.setSink(nullptr);
    signals.restore();
    // What is still queued goes out now, as long as a reader takes it within
    // two seconds, then the count of what was not.
    std::size_t logDropped = sink_.stop();
    // The end line waits for a reader no longer than the queue did.
    if (!OutputTakesALine(std::chrono::milliseconds(2000))) {
        std::cerr << "vortan-host: standard output is not read; serving ended after "
                  << requests_ << " Modbus requests, " << logDropped
                  << " log lines dropped" << std::endl;
        return true;
    }
    out_.note("serve-end",
              "serving ended: " + std::to_string(requests_) + " Modbus requests (" +
                  std::to_string(exceptions_) + " with an exception, " +
                  std::to_string(timedOut_) + " answered 0x0B at ResponseTimeout of which " +
                  std::to_string(timedOutQueued_) + " not started, " + std::to_string(late_) +
                  " finished late, " + std::to_string(dropped_) + " answers dropped, " +
                  std::to_string(notStarted_) + " received but not started at the end); " +
                  std::to_string(idleClosed_) + " idle clients closed; module requests: " +
                  std::to_string(submitted_) + " submitted, " + std::to_string(completedModule_) +
                  " completed; " + std::to_string(logDropped) +
                  " log lines dropped because the output was not read",
              {{"requests", requests_}, {"exceptions", exceptions_}, {"dropped", dropped_},
               {"notStarted", notStarted_}, {"timedOut", timedOut_},
               {"timedOutQueued", timedOutQueued_}, {"late", late_},
               {"idleClosed", idleClosed_}, {"logDropped", logDropped},
               {"moduleSubmitted", submitted_}, {"moduleCompleted", completedModule_}});
    std::cout.flush();
    return true;
}

}  // namespace

// Runs the serve command until serving ends. The options come in pairs from index 1, so an option
// without its value is a usage error. Only an address named with --listen may lie outside
// loopback; the one from the settings may not.
bool Session::cmdServe(const Args& a) {
    std::string host = settings_.modbus.address;
    int port = settings_.modbus.port;
    bool named = false;
    ModbusLog log = settings_.modbus.log;
    static const char* const usage =
        "usage: serve [--listen ADDRESS:PORT] [--log-level requests|errors|none]";
    for (std::size_t i = 1; i < a.size(); i += 2) {
        if (i + 1 >= a.size()) return fail(usage);
        if (a[i] == "--listen") {
            if (!ParseListenAddress(a[i + 1], host, port, reason_)) return false;
            named = true;
        } else if (a[i] == "--log-level") {
            if (!ParseModbusLog(a[i + 1], log)) {
                return fail(Quoted(a[i + 1]) + " is not one of requests, errors, none");
            }
        } else {
            return fail(usage);
        }
    }
    Listener listener;
    // A listener that is already open is used only when no address was named; with --listen a new
    // one is opened for the address given.
    if (preparedListener_.listening() && !named) {
        listener = std::move(preparedListener_);
    } else if (!OpenModbusListener(out_, host, port, !named, listener, reason_)) {
        return false;
    }
    auto server = std::make_shared<ModbusServer>(host_, out_, settings_.modbus, log);
    // Installed before run(), because the server learns of its completions only through this call;
    // without it every step would wait until its time limit. The captured pointer keeps the server
    // alive for as long as the callback is in place.
    slotOwner_ = [server](Slot& slot, bool completed) { return server->own(slot, completed); };
    std::string reason;
    bool ok = server->run(listener, reason);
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
