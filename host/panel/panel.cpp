#include "panel/panel.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <cmath>
#include <cstdio>

#include "runtime/echo.h"
#include "runtime/listen_address.h"

namespace vhost {

namespace {

// The numeric addresses a host name or address resolves to, for listening.
bool Resolve(const std::string& host, std::vector<std::string>& out, std::string& reason) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
        reason = Quoted(host) + " does not resolve: " + gai_strerror(rc);
        return false;
    }
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* where = a->ai_family == AF_INET
                                ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
        if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) &&
            inet_ntop(a->ai_family, where, text, sizeof text) != nullptr) {
            out.push_back(text);
        }
    }
    freeaddrinfo(found);
    if (out.empty()) reason = Quoted(host) + " resolves to no IP address";
    return !out.empty();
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
    if (server_) server_->stop();
    hub_.stop();
}

bool Panel::open(const PanelRequest& request, std::string& reason) {
    request_ = request;
    if (!(request.rateHz >= PanelMinRateHz && request.rateHz <= PanelMaxRateHz)) {
        reason = "the sampling rate must be from 0.5 to 50 per second";
        return false;
    }
    std::string host = PanelDefaultAddress;
    int port = PanelDefaultPort;
    if (!request.listen.empty() && !ParseListenAddress(request.listen, host, port, reason)) {
        return false;
    }
    std::vector<std::string> addresses;
    if (!Resolve(host, addresses, reason)) return false;
    bool loopback = true;
    for (const auto& a : addresses) loopback = loopback && IsLoopbackAddress(a);
    web_.host = addresses.front();
    web_.port = port;
    web_.loopback = loopback;
    web_.readOnly = request.readOnly;
    web_.token = MakePanelToken();
    // A viewer's write waits for its completion, all retries included.
    web_.takeWithinMs = 1500;
    web_.answerWaitMs = host_.requestLimitMs() + web_.takeWithinMs + 1000;
    server_ = std::make_unique<PanelWebServer>(hub_, web_);
    if (!server_->bind(reason)) {
        server_.reset();
        return false;
    }
    web_.port = server_->port();
    bool v6 = web_.host.find(':') != std::string::npos;
    url_ = "http://" + (v6 ? "[" + web_.host + "]" : web_.host) + ":" + std::to_string(web_.port) +
           "/";
    if (!loopback) url_ += "?token=" + web_.token;
    PanelOptions options;
    options.rateHz = request.rateHz;
    options.readOnly = request.readOnly;
    options.selfTestRefused = request.selfTestRefused;
    options.url = url_;
    options.loopback = loopback;
    sampler_ = std::make_unique<PanelSampler>(host_, settings_, hub_, card_, out_, options);
    return true;
}

void Panel::start() {
    std::string text = "panel on " + url_ + " (" +
                       (web_.loopback ? "this machine only"
                                      : "reachable from the network: the token in the address is required") +
                       ", sampling " + Rate(request_.rateHz) + " per second" +
                       (request_.readOnly ? ", read-only" : "") + "); Ctrl-C ends";
    out_.note("panel", text,
              {{"url", url_},
               {"address", web_.host},
               {"port", web_.port},
               {"loopback", web_.loopback},
               {"readOnly", request_.readOnly},
               {"rateHz", request_.rateHz},
               {"token", web_.token}});
    out_.flush();
    // The server's threads take no signal: Ctrl-C and SIGTERM reach the
    // thread that drives the module and stops the panel.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    server_->start();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

double Panel::turn() { return sampler_ ? sampler_->turn() : 100.0; }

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
    if (server_) server_->stop();
    if (sampler_) sampler_->finish();
}

void Panel::end() {
    if (!sampler_) return;
    out_.note("panel-end",
              "panel ended: " + std::to_string(sampler_->cycles()) + " sampling cycles, " +
                  std::to_string(sampler_->requests()) + " module requests" +
                  (sampler_->idle() ? "" : "; some were still with the module"),
              {{"cycles", sampler_->cycles()}, {"requests", sampler_->requests()},
               {"idle", sampler_->idle()}});
}

}  // namespace vhost
