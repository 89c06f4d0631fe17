#include "panel/panel.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "runtime/echo.h"
#include "runtime/listen_address.h"

namespace vhost {

namespace {

// The machine's name, for an address that listens on every address: the
// start-up line names something another machine can open.
std::string MachineName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "";
    return name;
}

std::string Rate(double hz) {
    char b[16];
    std::snprintf(b, sizeof b, "%g", hz);
    return b;
}

}  // namespace

Panel::Panel(ModuleHost& host, const Settings& settings, CardAccess& card, Output& out)
    : host_(host), settings_(settings), card_(card), out_(out) {}

Panel::~Panel() {
    hub_.stop();
    if (server_) server_->stop();
}

bool OpenPanelListener(const std::string& listen, Listener& listener, std::string& reason) {
    std::string host = PanelDefaultAddress;
    int port = PanelDefaultPort;
    if (!listen.empty() && !ParseListenAddress(listen, host, port, reason)) return false;
    Listener resolved;
    if (!resolved.resolve(host, port, reason)) return false;
    // One socket, on the first address the name resolves to.
    if (!listener.take(host, {resolved.addresses().front()}, port, reason)) return false;
    if (!listener.listen(64, reason)) {
        reason = "the panel " + reason;
        return false;
    }
    return true;
}

bool Panel::open(const PanelRequest& request, std::string& reason, Listener* prepared) {
    request_ = request;
    if (!(request.rateHz >= PanelMinRateHz && request.rateHz <= PanelMaxRateHz)) {
        reason = "the sampling rate must be from 0.5 to 50 per second";
        return false;
    }
    if (prepared != nullptr && prepared->listening()) {
        listener_ = std::move(*prepared);
    } else if (!OpenPanelListener(request.listen, listener_, reason)) {
        return false;
    }
    bool loopback = listener_.loopback();
    web_.host = listener_.addresses().front();
    web_.port = listener_.port();
    web_.loopback = loopback;
    web_.readOnly = request.readOnly;
    web_.token = MakePanelToken();
    web_.listenFd = listener_.fds().front();
    server_ = std::make_unique<PanelWebServer>(hub_, web_);
    bool v6 = web_.host.find(':') != std::string::npos;
    std::string shown = v6 ? "[" + web_.host + "]" : web_.host;
    if (web_.host == "0.0.0.0" || web_.host == "::") {
        // Every address: another machine opens it by this machine's name.
        std::string name = MachineName();
        if (!name.empty()) shown = name;
    }
    url_ = "http://" + shown + ":" + std::to_string(web_.port) + "/";
    if (!loopback) url_ += "?token=" + web_.token;
    PanelOptions options;
    options.rateHz = request.rateHz;
    options.readOnly = request.readOnly;
    options.selfTestRefused = request.selfTestRefused;
    options.url = url_;
    options.loopback = loopback;
    // A viewer's write is taken back when the module has not completed it
    // within its own limit (all retries) and a little more.
    options.answerWaitMs = host_.requestLimitMs() + 1000;
    sampler_ = std::make_unique<PanelSampler>(host_, settings_, hub_, card_, out_, options);
    return true;
}

void Panel::start() {
    std::string text = "panel on " + url_ + " (" +
                       (web_.loopback ? "this machine only"
                                      : "reachable from the network: the token in the address is required") +
                       ", sampling " + Rate(request_.rateHz) + " per second" +
                       (request_.readOnly ? ", read-only" : "") + "); " +
                       (std::getenv("INVOCATION_ID") != nullptr ? "the service's stop ends" : "Ctrl-C ends");
    out_.note("panel", text,
              {{"url", url_},
               {"address", web_.host},
               {"port", web_.port},
               {"loopback", web_.loopback},
               {"readOnly", request_.readOnly},
               {"rateHz", request_.rateHz},
               {"token", web_.token}});
    out_.flush();
    // The server's thread takes no signal: Ctrl-C and SIGTERM reach the
    // thread that drives the module and stops the panel.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    std::string why;
    if (!server_->start(why)) out_.failure("panel", why);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

double Panel::turn() {
    if (server_) server_->sweep();
    // The request deadline is kept to within a tenth of a second.
    return std::min(sampler_ ? sampler_->turn() : 100.0, 100.0);
}

void Panel::monitor(const char* label, const std::uint8_t* frame, std::uint16_t length) {
    if (sampler_) sampler_->monitor(label, frame, length);
}

void Panel::note(const std::string& event, const std::string& text, const nlohmann::json& extra) {
    // The start-up line carries the token: it is not repeated to viewers.
    if (event == "panel") return;
    if (sampler_) sampler_->note(event, text, extra);
}

void Panel::stop() {
    hub_.stop();
    if (sampler_) sampler_->finish();
}

void Panel::end() {
    if (server_) server_->stop();
    listener_.close();
    if (!sampler_) return;
    out_.note("panel-end",
              "panel ended: " + std::to_string(sampler_->cycles()) + " sampling cycles, " +
                  std::to_string(sampler_->requests()) + " module requests" +
                  (sampler_->idle() ? "" : "; some were still with the module"),
              {{"cycles", sampler_->cycles()}, {"requests", sampler_->requests()},
               {"idle", sampler_->idle()}});
}

}  // namespace vhost
