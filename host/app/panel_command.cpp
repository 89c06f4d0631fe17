// The session's `panel` command: the test panel in a browser, on the
// session's ModuleHost, until Ctrl-C.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>

#include "app/session.h"
#include "bravik/bravik_host.h"
#include "panel/panel.h"
#include "runtime/echo.h"
#include "runtime/log_sink.h"

namespace vhost {

namespace {

// While the panel serves: the monitor trace, the notes and the slots of the
// panel's requests go to it as well, and the log never holds the loop up.
class PanelHooks {
public:
    PanelHooks(Output& out, Panel& panel) : out_(out) {
        out_.setObserver([&panel](const std::string& e, const std::string& t,
                                  const nlohmann::json& x) { panel.note(e, t, x); });
        sink_.start();
        out_.setSink(&sink_);
        bravik::SetReportErrorWriter([this](const std::string& line) { sink_.writeError(line); });
    }
    ~PanelHooks() {
        out_.setObserver(nullptr);
        out_.setSink(nullptr);
        bravik::SetReportErrorWriter(nullptr);
        sink_.stop();
        // A stream that nobody reads gets nothing more, as after serve: the
        // program's last lines must not hold it up for ever.
        if (sink_.errorStalled()) DiscardStream(STDERR_FILENO);
        if (sink_.droppedUnread() > 0 && !OutputTakesALine(std::chrono::milliseconds(0))) {
            DiscardStream(STDOUT_FILENO);
        }
    }
    LogSink& sink() { return sink_; }

private:
    Output& out_;
    LogSink sink_;
};

}  // namespace

bool Session::cmdPanel(const Args& a) {
    static const char* const usage = "usage: panel [--listen ADDRESS:PORT] [--read-only] [--rate HZ]";
    PanelRequest request;
    for (std::size_t i = 1; i < a.size(); ++i) {
        if (a[i] == "--read-only") {
            request.readOnly = true;
        } else if (a[i] == "--listen" && i + 1 < a.size()) {
            request.listen = a[++i];
        } else if (a[i] == "--rate" && i + 1 < a.size()) {
            char* end = nullptr;
            const std::string& t = a[++i];
            double hz = std::strtod(t.c_str(), &end);
            if (t.empty() || *end != '\0' || !std::isfinite(hz)) {
                return fail(Quoted(t) + " is not a rate (samples per second, 0.5 to 50)");
            }
            request.rateHz = hz;
        } else {
            return fail(usage);
        }
    }
    if (!needChannel()) return false;
    Panel panel(host_, settings_, *this, out_);
    if (!panel.open(request, reason_, &preparedPanelListener_)) return false;
    // A viewer that vanishes must not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    slotOwner_ = [&panel](Slot& slot, bool completed) { return panel.own(slot, completed); };
    monitorTap_ = [&panel](const char* l, const std::uint8_t* f, std::uint16_t n) {
        panel.monitor(l, f, n);
    };
    {
        PanelHooks hooks(out_, panel);
        panel.start();
        hooks.sink().flush();
        while (!StopRequested()) {
            host_.runUntil([] { return false; }, 0);  // timers and Receive
            double wait = panel.turn();
            if (!host_.pending().empty()) wait = std::min<double>(wait, host_.timeUnitMs());
            // Ctrl-C is seen within this, whatever the rate.
            wait = std::min(wait, 100.0);
            hooks.sink().flush();
            pollfd wake = {panel.wakeFd(), POLLIN, 0};
            poll(&wake, 1, static_cast<int>(std::ceil(wait)));
        }
        // Stopped: no viewer's command runs later, and what the panel still
        // had with the module is taken back (its viewer told so) or
        // finished within its limit.
        panel.stop();
        host_.runUntil([&panel] { return panel.idle(); }, host_.requestLimitMs());
        panel.end();
    }
    // A request still with the module when the wait ended is the panel's
    // to the last: its late completion is not taken for a command's.
    if (panel.idle()) {
        slotOwner_ = nullptr;
    } else {
        slotOwner_ = [](Slot& slot, bool) { return slot.origin.rfind("panel:", 0) == 0; };
    }
    monitorTap_ = nullptr;
    return true;
}

}  // namespace vhost
