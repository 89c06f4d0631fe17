// The Modbus TCP server of `vortan-host serve`: clients on non-blocking
// sockets, their requests in one queue in the order they arrived, each
// planned (modbus/plan.h) and carried out through the runtime's ModuleHost
// one module request at a time, then answered through libmodbus. Its files:
// server.cpp the requests (planning, module steps, answers, deadlines),
// clients.cpp the connections, serve_loop.cpp the loop and its signals,
// server_log.cpp the log lines.
#pragma once

#include <modbus.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "modbus/listener.h"
#include "modbus/plan.h"
#include "runtime/log_sink.h"
#include "runtime/module_host.h"
#include "runtime/output.h"
#include "runtime/service_notify.h"
#include "runtime/settings.h"

namespace vhost {

// Requests of one client read ahead and not yet answered; beyond this its
// socket is not read, so that one client cannot fill the queue.
inline constexpr int MaxQueuedPerClient = 16;

class ModbusServer {
public:
    ModbusServer(ModuleHost& host, Output& out, const ModbusSettings& settings, ModbusLog log);
    ~ModbusServer();
    // The card is the virtual one: the start-up line and the service status
    // say that its signals are simulated.
    void setSimulated(bool simulated) { simulated_ = simulated; }
    ModbusServer(const ModbusServer&) = delete;
    ModbusServer& operator=(const ModbusServer&) = delete;

    // Serves on the listening sockets until Ctrl-C; closes them at the end.
    bool run(Listener& listener, std::string& reason);

    // A completion (or a take-back) of one of the server's module requests.
    bool own(Slot& slot, bool completed);

    // Work done on the serving thread beside the clients (the browser
    // panel): `turn` runs at every turn of the loop and returns how long it
    // may wait for the next; `fd` becoming readable wakes the loop.
    void setSideJob(int fd, std::function<double()> turn) {
        sideFd_ = fd;
        sideTurn_ = std::move(turn);
    }

    // Requests given up without their completion: theirs must still be
    // recognised when it comes, after serving ended.
    const std::set<std::string>& orphans() const { return orphans_; }

    // Asked at every turn: the signal of a stop that came before serving
    // took the signals over (during start-up), or 0.
    void setEarlierStop(std::function<int()> earlier) { earlierStop_ = std::move(earlier); }

    // The signal that ended serving (SIGINT, SIGTERM or SIGHUP), once run()
    // has returned; 0 when serving ended otherwise.
    int stopSignal() const { return stopSignal_; }

    // After a stop, the request in progress may finish for this long; then
    // it is taken back from the module and answered 0x0B.
    static constexpr double StopGraceMs = 1000;

private:
    struct Client {
        int id = 0;
        int fd = -1;
        std::string peer;
        std::vector<std::uint8_t> in;
        int unanswered = 0;  // received and not yet answered
        int inProgress = 0;  // received and not yet finished (queued or with the module)
        double lastActivityMs = 0;  // its last whole request or answer
        bool readClosed = false;    // it closed its sending side: answered, then closed
    };
    struct Request {
        int clientId = 0;
        std::string peer;
        std::vector<std::uint8_t> adu;
        double arrivalMs = 0;
        double deadlineMs = 0;  // answered 0x0B then at the latest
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
        bool answered = false;             // answered 0x0B at its deadline, still running
        double answeredMs = 0;
        Slot* slot = nullptr;              // the waiting step's module request
        bool takenBack = false;            // the waiting step was taken back from the module
        int transmissions = 0;             // ... after its frame went to the card so often
    };

    void acceptClient(int listenFd);
    void readClient(Client& c);
    void takeFrames(Client& c);
    void dropClient(Client& c, const std::string& why, bool error, int done = 0);
    void forget(int clientId);
    void pump() { host_.runUntil([] { return false; }, 0); }
    // A line of the server's log. `error`: the line is kept at Log = errors;
    // `client`: a client connecting or leaving, kept at Log = connections
    // (which keeps the error lines too).
    bool logs(bool error, bool client = false) const {
        switch (log_) {
            case ModbusLog::Requests: return true;
            case ModbusLog::Connections: return error || client;
            case ModbusLog::Errors: return error;
            case ModbusLog::None: return false;
        }
        return true;
    }
    void say(const std::string& event, const std::string& text, nlohmann::json extra,
             bool error) {
        if (logs(error, event == "modbus-client")) {
            out_.note(event, text, std::move(extra), error ? PriorityWarning : PriorityInfo);
        }
    }
    void progress();
    void expireRunning();
    void expireQueued();
    bool takeBack();
    void giveUpAtStop();
    void closeIdle();
    double nextWakeMs(bool busy) const;
    void startJob();
    void startStep();
    void stepDone();
    void finish();
    // Sends an answer (the mapping's, or the exception) for `request`.
    // `done`: the request is over once answered (false while the module
    // still has it).
    bool answer(const Request& request, int exception, bool done = true);
    void answered(int clientId);
    void finished(int clientId);
    void log(const Request& request, const ModbusPlan& plan, const Job* job, int exception,
             bool answered, bool started, const std::string& note, double timeMs);
    void logLate(const Job& job, int exception);

    ModuleHost& host_;
    Output& out_;
    const ModbusSettings& settings_;
    bool simulated_ = false;
    ModbusLog log_;
    LogSink sink_;
    modbus_t* ctx_ = nullptr;
    modbus_mapping_t* mapping_ = nullptr;
    std::vector<int> listenFds_;
    std::map<int, Client> clients_;
    std::deque<Request> queue_;
    std::optional<Job> job_;
    std::set<std::string> orphans_;
    int sideFd_ = -1;
    std::function<double()> sideTurn_;
    int nextClientId_ = 1;
    // Accepting pauses while the process is out of descriptors.
    static constexpr double AcceptPauseMs = 100;
    double acceptPausedUntilMs_ = 0;
    bool acceptPaused_ = false;
    long sequence_ = 0;
    bool stopping_ = false;
    double stopAtMs_ = 0;
    int stopSignal_ = 0;
    std::function<int()> earlierStop_;
    // Totals for the end of serving.
    long requests_ = 0, exceptions_ = 0, dropped_ = 0, notStarted_ = 0;
    long timedOut_ = 0, timedOutQueued_ = 0, late_ = 0, idleClosed_ = 0;
    long submitted_ = 0, completedModule_ = 0, takenBack_ = 0;
};

// Times in the log: "12.3 ms", and milliseconds to the microsecond.
std::string Millis(double ms);
double Rounded(double ms);

}  // namespace vhost
