// The session's `serve` command: the Modbus TCP server on the session's
// ModuleHost until Ctrl-C.
#include <csignal>
#include <memory>
#include <set>

#include "app/session.h"
#include "modbus/server.h"
#include "runtime/echo.h"

namespace vhost {

bool Session::cmdServe(const Args& a) {
    bool prepared = servePrepared_;
    servePrepared_ = false;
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
    if (prepared && preparedListener_.listening() && !named) {
        listener = std::move(preparedListener_);
    } else if (!OpenModbusListener(out_, host, port, !named, listener, reason_)) {
        return false;
    }
    auto server = std::make_shared<ModbusServer>(host_, out_, settings_.modbus, log);
    slotOwner_ = [server](Slot& slot, bool completed) { return server->own(slot, completed); };
    // A signal that came while the card was set up ends serving at once.
    server->setEarlierStop([] { return StopSignal(); });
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
    // SIGTERM and SIGHUP end the program, not only serving: no further
    // command runs, and the prompt is left as with quit.
    int sig = server->stopSignal();
    if (sig == SIGTERM || sig == SIGHUP) quit_ = true;
    return true;
}

}  // namespace vhost
