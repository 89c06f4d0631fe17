// The session's `serve` command: the Modbus TCP server on the session's
// ModuleHost until Ctrl-C, with the browser panel beside it on request.
#include <csignal>
#include <memory>
#include <set>

#include "app/session.h"
#include "modbus/server.h"
#include "panel/panel.h"
#include "runtime/echo.h"

namespace vhost {

namespace {

void EndAtOnce(int sig) {
    signal(sig, SIG_DFL);
    raise(sig);
}

// Serving was ended by a signal: while the panel's part of the stop runs,
// the next one ends the program at once, as it would have while serving
// ended. A signal the caller left ignored stays ignored.
class SecondSignalEnds {
public:
    explicit SecondSignalEnds(bool active) : active_(active) {
        if (!active_) return;
        struct sigaction now {};
        now.sa_handler = EndAtOnce;
        sigemptyset(&now.sa_mask);
        for (int i = 0; i < 3; ++i) {
            sigaction(Signals[i], nullptr, &old_[i]);
            if (old_[i].sa_handler != SIG_IGN) sigaction(Signals[i], &now, nullptr);
        }
    }
    ~SecondSignalEnds() {
        if (!active_) return;
        for (int i = 0; i < 3; ++i) sigaction(Signals[i], &old_[i], nullptr);
    }
    SecondSignalEnds(const SecondSignalEnds&) = delete;
    SecondSignalEnds& operator=(const SecondSignalEnds&) = delete;

private:
    static constexpr int Signals[] = {SIGINT, SIGTERM, SIGHUP};
    bool active_;
    struct sigaction old_[3] {};
};

}  // namespace

bool Session::cmdServe(const Args& a) {
    bool prepared = servePrepared_;
    servePrepared_ = false;
    std::string host = settings_.modbus.address;
    int port = settings_.modbus.port;
    bool named = false;
    ModbusLog log = settings_.modbus.log;
    static const char* const usage =
        "usage: serve [--listen ADDRESS:PORT] [--log-level requests|connections|errors|none] "
        "[--panel] [--panel-listen ADDRESS:PORT] [--read-only]";
    bool withPanel = false;
    PanelRequest panelRequest;
    for (std::size_t i = 1; i < a.size(); i += 2) {
        if (a[i] == "--panel" || a[i] == "--read-only") {
            withPanel = true;
            if (a[i] == "--read-only") panelRequest.readOnly = true;
            --i;
            continue;
        }
        if (i + 1 >= a.size()) return fail(usage);
        if (a[i] == "--panel-listen") {
            withPanel = true;
            panelRequest.listen = a[i + 1];
        } else if (a[i] == "--listen") {
            if (!ParseListenAddress(a[i + 1], host, port, reason_)) return false;
            named = true;
        } else if (a[i] == "--log-level") {
            if (!ParseModbusLog(a[i + 1], log)) {
                return fail(Quoted(a[i + 1]) + " is not one of requests, connections, errors, none");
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
    server->setSimulated(settings_.ports == PortAccess::Virtual);
    std::unique_ptr<Panel> panel;
    if (withPanel) {
        // The self-test would drive the outputs under the clients' feet.
        panelRequest.selfTestRefused =
            "the self-test does not run beside the Modbus gateway: it drives every output";
        panel = std::make_unique<Panel>(host_, settings_, *this, out_);
        if (!panel->open(panelRequest, reason_, &preparedPanelListener_)) return false;
        std::signal(SIGPIPE, SIG_IGN);
        Panel* p = panel.get();
        monitorTap_ = [p](const char* l, const std::uint8_t* f, std::uint16_t n) { p->monitor(l, f, n); };
        out_.setObserver([p](const std::string& e, const std::string& t, const nlohmann::json& x) {
            p->note(e, t, x);
        });
        panel->start();
        server->setSideJob(panel->wakeFd(), [p] { return p->turn(); });
    }
    Panel* p = panel.get();
    slotOwner_ = [server, p](Slot& slot, bool completed) {
        return (p != nullptr && p->own(slot, completed)) || server->own(slot, completed);
    };
    // A signal that came while the card was set up ends serving at once.
    server->setEarlierStop([] { return StopSignal(); });
    std::string reason;
    bool ok = server->run(listener, reason);
    if (panel) {
        SecondSignalEnds second(server->stopSignal() != 0);
        panel->stop();
        host_.runUntil([p] { return p->idle(); }, host_.requestLimitMs());
        panel->end();
        out_.setObserver(nullptr);
        monitorTap_ = nullptr;
    }
    // A request given up without its completion keeps its slot: the late
    // completion must not be taken for one of the commands'.
    auto orphans = std::make_shared<std::set<std::string>>(server->orphans());
    bool panelLeft = panel && !panel->idle();
    if (orphans->empty() && !panelLeft) {
        slotOwner_ = nullptr;
    } else {
        slotOwner_ = [orphans](Slot& slot, bool) {
            return orphans->erase(slot.origin) != 0 || slot.origin.rfind("panel:", 0) == 0;
        };
    }
    if (!ok) return fail(reason);
    // SIGTERM and SIGHUP end the program, not only serving: no further
    // command runs, and the prompt is left as with quit.
    int sig = server->stopSignal();
    if (sig == SIGTERM || sig == SIGHUP) quit_ = true;
    return true;
}

}  // namespace vhost
