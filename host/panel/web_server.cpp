#include "panel/web_server.h"

#include <sys/random.h>

#include <chrono>
#include <cstring>
#include <future>
#include <set>
#include <utility>

#include <httplib.h>

#include "panel/assets.h"
#include "runtime/frames.h"

namespace vhost {

namespace {

constexpr const char* TokenHeader = "X-Vortan-Token";

// A viewer's event stream says something at least this often, so that a
// viewer that has gone is noticed.
constexpr auto KeepAlive = std::chrono::seconds(10);

void SafeHeaders(httplib::Response& res) {
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                   "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-store");
    res.set_header("Cross-Origin-Resource-Policy", "same-origin");
}

void Json(httplib::Response& res, int status, const nlohmann::json& j) {
    res.status = status;
    res.set_content(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    "application/json");
}

void Refuse(httplib::Response& res, int status, const std::string& why) {
    Json(res, status, {{"ok", false}, {"error", why}});
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The value of cookie `name` in a Cookie header, or "".
std::string CookieValue(const std::string& header, const std::string& name) {
    std::size_t at = 0;
    while (at < header.size()) {
        std::size_t end = header.find(';', at);
        if (end == std::string::npos) end = header.size();
        std::string part = header.substr(at, end - at);
        std::size_t first = part.find_first_not_of(' ');
        if (first != std::string::npos) part = part.substr(first);
        if (part.size() > name.size() && part.compare(0, name.size(), name) == 0 &&
            part[name.size()] == '=') {
            return part.substr(name.size() + 1);
        }
        at = end + 1;
    }
    return "";
}

}  // namespace

std::string MakePanelToken() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    static const char* const digits = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += digits[b >> 4];
        token += digits[b & 15];
    }
    return token;
}

bool SameToken(const std::string& a, const std::string& b) {
    if (a.size() != b.size() || a.empty()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

struct PanelWebServer::Impl {
    httplib::Server server;
    std::set<std::string> hosts;  // Host headers accepted on loopback
    std::string cookie;           // the token's cookie name, per port
};

PanelWebServer::PanelWebServer(PanelHub& hub, PanelWebOptions options)
    : hub_(hub), options_(std::move(options)), impl_(std::make_unique<Impl>()) {}

PanelWebServer::~PanelWebServer() { stop(); }

bool PanelWebServer::bind(std::string& reason) {
    auto& s = impl_->server;
    // Every viewer's event stream holds a thread; writes and the page need
    // a few more.
    int threads = options_.maxViewers + 8;
    s.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
    s.set_payload_max_length(16 * 1024);
    s.set_keep_alive_timeout(1);
    s.set_read_timeout(5);
    s.set_write_timeout(2);
    bool ok;
    if (options_.port == 0) {
        int port = s.bind_to_any_port(options_.host);
        ok = port > 0;
        if (ok) options_.port = port;
    } else {
        ok = s.bind_to_port(options_.host, options_.port);
    }
    if (!ok) {
        reason = "cannot listen on " + options_.host + " port " + std::to_string(options_.port) +
                 ": " + std::strerror(errno != 0 ? errno : EADDRINUSE);
        return false;
    }
    std::string p = ":" + std::to_string(options_.port);
    bool v6 = options_.host.find(':') != std::string::npos;
    impl_->hosts = {"127.0.0.1" + p, "localhost" + p, "[::1]" + p,
                    (v6 ? "[" + options_.host + "]" : options_.host) + p};
    impl_->cookie = "vortan_panel_" + std::to_string(options_.port);
    return true;
}

void PanelWebServer::start() {
    auto& s = impl_->server;
    Impl* impl = impl_.get();
    PanelHub* hub = &hub_;
    const PanelWebOptions* o = &options_;

    auto tokenOf = [impl](const httplib::Request& req) {
        if (req.has_header(TokenHeader)) return req.get_header_value(TokenHeader);
        if (req.has_param("token")) return req.get_param_value("token");
        return CookieValue(req.get_header_value("Cookie"), impl->cookie);
    };

    s.set_pre_routing_handler([impl, o, tokenOf](const httplib::Request& req,
                                                 httplib::Response& res) {
        SafeHeaders(res);
        // On loopback, only a loopback name reaches the panel: a site whose
        // name was made to point at 127.0.0.1 is refused.
        if (o->loopback && impl->hosts.count(Lower(req.get_header_value("Host"))) == 0) {
            Refuse(res, 403, "this panel answers only to a loopback address as Host");
            return httplib::Server::HandlerResponse::Handled;
        }
        bool write = req.method != "GET" && req.method != "HEAD";
        if (write) {
            // A write comes from the page itself: from its origin, not a
            // cross-site request, with the token in its header.
            std::string origin = req.get_header_value("Origin");
            std::string host = req.get_header_value("Host");
            if (!origin.empty() && Lower(origin) != "http://" + Lower(host)) {
                Refuse(res, 403, "a write from another origin is refused");
                return httplib::Server::HandlerResponse::Handled;
            }
            std::string site = req.get_header_value("Sec-Fetch-Site");
            if (!site.empty() && site != "same-origin" && site != "none") {
                Refuse(res, 403, "a write from another site is refused");
                return httplib::Server::HandlerResponse::Handled;
            }
            if (!SameToken(req.get_header_value(TokenHeader), o->token)) {
                Refuse(res, 403, "a write needs the panel's token in header X-Vortan-Token");
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        }
        if (!o->loopback && !SameToken(tokenOf(req), o->token)) {
            res.status = 403;
            res.set_content(
                "This panel listens on the network: open the address with ?token=... that "
                "vortan-host printed when it started.\n",
                "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    for (int i = 0; i < PanelAssetCount; ++i) {
        const PanelAsset& a = PanelAssets[i];
        std::string path = a.path;
        bool page = path == "/";
        s.Get(path, [a, page, o, impl](const httplib::Request& req, httplib::Response& res) {
            std::string body = a.body;
            if (page) {
                // The page carries the token for its writes: only a viewer
                // that may see the page gets it.
                const std::string mark = "{{TOKEN}}";
                if (auto at = body.find(mark); at != std::string::npos) {
                    body.replace(at, mark.size(), o->token);
                }
                if (!o->loopback && req.has_param("token")) {
                    // The token moves from the address to a cookie of this
                    // port, and the address bar loses it.
                    res.set_header("Set-Cookie", impl->cookie + "=" + o->token +
                                                     "; Path=/; HttpOnly; SameSite=Strict");
                    res.set_redirect("/", 303);
                    return;
                }
            }
            res.set_content(body, a.type);
        });
    }

    s.Get("/api/state", [hub](const httplib::Request&, httplib::Response& res) {
        res.set_content(hub->state(), "application/json");
    });

    s.Get("/events", [hub, o](const httplib::Request&, httplib::Response& res) {
        if (!hub->addViewer(o->maxViewers)) {
            Refuse(res, 503, "too many viewers");
            return;
        }
        res.set_header("X-Accel-Buffering", "no");
        auto seenState = std::make_shared<std::uint64_t>(0);
        auto seenLog = std::make_shared<std::uint64_t>(0);
        res.set_chunked_content_provider(
            "text/event-stream",
            [hub, seenState, seenLog](std::size_t, httplib::DataSink& sink) {
                std::string state;
                std::vector<std::string> lines;
                bool open = hub->waitNews(*seenState, *seenLog, state, lines, KeepAlive);
                std::string out;
                for (const auto& l : lines) out += "event: log\ndata: " + l + "\n\n";
                if (!state.empty()) out += "event: state\ndata: " + state + "\n\n";
                if (out.empty()) out = ": still here\n\n";
                if (!sink.write(out.data(), out.size())) return false;
                if (!open) sink.done();
                return true;
            },
            [hub](bool) { hub->removeViewer(); });
    });

    // A command for the module's thread, answered with its outcome.
    auto handOver = [hub, o](PanelCommand c, httplib::Response& res) {
        // The loop must take the command while the viewer still waits; a
        // command it took is over within the module's own limit, which the
        // wait leaves room for.
        auto wait = std::chrono::milliseconds(static_cast<long>(o->answerWaitMs));
        c.takeBy = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(o->takeWithinMs));
        std::future<nlohmann::json> outcome;
        if (!hub->post(std::move(c), outcome)) {
            Refuse(res, 503, "the panel is stopping or busy: not carried out");
            return;
        }
        if (outcome.wait_for(wait) != std::future_status::ready) {
            Refuse(res, 504, "the program was busy (a self-test): not carried out");
            return;
        }
        nlohmann::json j = outcome.get();
        Json(res, j.value("ok", false) ? 200 : 409, j);
    };
    auto body = [](const httplib::Request& req, httplib::Response& res, nlohmann::json& j) {
        j = nlohmann::json::parse(req.body, nullptr, false);
        if (j.is_discarded() || !j.is_object()) {
            Refuse(res, 400, "the body must be a JSON object");
            return false;
        }
        return true;
    };
    auto readOnly = [o](httplib::Response& res) {
        if (!o->readOnly) return false;
        Refuse(res, 403, "the panel is read-only: nothing is written");
        return true;
    };

    s.Post("/api/write", [handOver, body, readOnly](const httplib::Request& req,
                                                    httplib::Response& res) {
        if (readOnly(res)) return;
        nlohmann::json j;
        if (!body(req, res, j)) return;
        PanelCommand c;
        c.kind = PanelCommand::Write;
        auto type = j.find("type");
        auto address = j.find("address");
        auto value = j.find("value");
        if (type == j.end() || !type->is_string() || address == j.end() ||
            !address->is_number_integer() || value == j.end() || !value->is_number_integer()) {
            return Refuse(res, 400, "a write is {\"type\": \"DO\", \"address\": 3, \"value\": 1}");
        }
        c.type = TypeCode(type->get<std::string>());
        long a = address->get<long>(), v = value->get<long>();
        if (a < 0 || a > 0xFFFF || v < 0 || v > 0xFFFF) {
            return Refuse(res, 400, "the address or the value is out of range");
        }
        c.address = static_cast<int>(a);
        c.value = v;
        c.who = req.remote_addr;
        handOver(std::move(c), res);
    });
    // The commands that carry nothing but their kind, and that act on the
    // card or its statistics (refused in the read-only mode).
    for (const auto& [path, kind] : {std::pair{"/api/selftest", PanelCommand::SelfTest},
                                     std::pair{"/api/stats/reset", PanelCommand::ResetStats}}) {
        s.Post(path, [handOver, readOnly, kind = kind](const httplib::Request& req,
                                                       httplib::Response& res) {
            if (readOnly(res)) return;
            PanelCommand c;
            c.kind = kind;
            c.who = req.remote_addr;
            handOver(std::move(c), res);
        });
    }
    s.Post("/api/rate", [handOver, body](const httplib::Request& req, httplib::Response& res) {
        nlohmann::json j;
        if (!body(req, res, j)) return;
        auto hz = j.find("hz");
        if (hz == j.end() || !hz->is_number()) return Refuse(res, 400, "a rate is {\"hz\": 20}");
        double v = hz->get<double>();
        if (!(v >= 0 && v <= 1000)) return Refuse(res, 400, "the rate is out of range");
        PanelCommand c;
        c.kind = PanelCommand::Rate;
        c.value = static_cast<long>(v * 1000.0 + 0.5);
        c.who = req.remote_addr;
        handOver(std::move(c), res);
    });
    s.Post("/api/monitor", [handOver, body](const httplib::Request& req, httplib::Response& res) {
        nlohmann::json j;
        if (!body(req, res, j)) return;
        auto mode = j.find("mode");
        PanelCommand c;
        c.kind = PanelCommand::Monitor;
        if (mode != j.end() && mode->is_string() && *mode == "off") {
            c.value = -1;
        } else if (mode != j.end() && mode->is_number_integer()) {
            c.value = mode->get<long>();
        } else {
            return Refuse(res, 400, "a monitor mode is {\"mode\": 0|1|2|\"off\"}");
        }
        c.who = req.remote_addr;
        handOver(std::move(c), res);
    });

    thread_ = std::thread([impl] { impl->server.listen_after_bind(); });
}

void PanelWebServer::stop() {
    if (!thread_.joinable()) return;
    hub_.stop();
    impl_->server.stop();
    thread_.join();
}

}  // namespace vhost
