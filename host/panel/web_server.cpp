/*
 * Serves the panel over HTTP from libmicrohttpd's own thread. A request enters through OnRequest,
 * is checked as soon as its headers are in, and is then answered at once, turned into an event
 * stream, or handed to the hub as a command while its connection is suspended. The module's thread
 * later wakes those connections with an answer, with news, or from sweep(). Impl::mutex guards
 * what suspending and resuming need, and a second mutex guards the table of connections used for
 * the request deadline. start() comes before any traffic, and stop() must wake every suspended
 * connection before the daemon is stopped.
 */
#include "panel/web_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "panel/assets.h"
#include "runtime/frames.h"

namespace vhost {

namespace {

constexpr const char* TokenHeader = "X-Vortan-Token";

// A viewer's event stream says something at least this often, so that a
// viewer that has gone is noticed.
constexpr double KeepAliveMs = 10000;

// Milliseconds on the steady clock: only differences between two readings mean anything, and a
// change of the system's time neither shortens nor stretches a deadline.
double NowMs() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The step through unsigned char is needed because std::tolower is undefined for negative values,
// which a plain char may hold for bytes above 0x7F.
std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// An absent header and an empty one both come back as "". Where the difference matters, as for
// Content-Length in checks, the raw pointer is looked up instead.
std::string Header(MHD_Connection* c, const char* name) {
    const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
    return v != nullptr ? v : "";
}

std::string Argument(MHD_Connection* c, const char* name) {
    const char* v = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, name);
    return v != nullptr ? v : "";
}

// Gives "?" when the address is not known and an empty string for a family other than IPv4 and
// IPv6, since text starts zeroed. defer puts the result into the command's who.
std::string ClientAddress(MHD_Connection* c) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info == nullptr || info->client_addr == nullptr) return "?";
    char text[INET6_ADDRSTRLEN] = {};
    const sockaddr* a = info->client_addr;
    if (a->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, text, sizeof text);
    } else if (a->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, text, sizeof text);
    }
    return text;
}

// The policy lets scripts and styles load only from this server, so inline script or style in the
// page would be blocked: both must stay assets with a path of their own. no-store and no-referrer
// matter because the page's body, and possibly its address, carry the token.
void SafeHeaders(MHD_Response* r) {
    MHD_add_response_header(
        r, "Content-Security-Policy",
        "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
        "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(r, "X-Frame-Options", "DENY");
    MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
    MHD_add_response_header(r, "Cache-Control", "no-store");
    MHD_add_response_header(r, "Cross-Origin-Resource-Policy", "same-origin");
}

// The body is copied because callers pass locals and temporaries that are gone before
// libmicrohttpd sends them. MHD_destroy_response drops only this function's reference: a queued
// response is kept by the connection until it has been sent.
MHD_Result Send(MHD_Connection* c, unsigned status, const std::string& body, const char* type) {
    MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    if (r == nullptr) return MHD_NO;
    SafeHeaders(r);
    MHD_add_response_header(r, "Content-Type", type);
    MHD_Result ok = MHD_queue_response(c, status, r);
    MHD_destroy_response(r);
    return ok;
}

MHD_Result Json(MHD_Connection* c, unsigned status, const nlohmann::json& j) {
    // With the replace handler, a string that is not valid UTF-8 is written with replacement
    // characters. The default handler would throw, here out of a callback called from C code.
    return Send(c, status, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                "application/json");
}

MHD_Result Refuse(MHD_Connection* c, unsigned status, const std::string& why) {
    return Json(c, status, {{"ok", false}, {"error", why}});
}

// A request that waits for the module's thread: its connection is
// suspended until the answer is there.
struct Deferred {
    MHD_Connection* connection = nullptr;  // null once the connection is gone
    // Once a Deferred is in Impl::waiting, its fields are touched only under Impl::mutex: the
    // module's thread writes the answer and the server's thread takes it.
    bool suspended = false;
    bool answered = false;
    nlohmann::json answer;
};

// A viewer's event stream.
struct Stream {
    PanelWebServer::Impl* impl = nullptr;
    MHD_Connection* connection = nullptr;
    // suspended and news are shared between the threads under Impl::mutex. The seen counters,
    // pending and sent belong to ReadStream alone and need no lock.
    bool suspended = false;
    bool news = true;
    std::uint64_t seenState = 0;
    std::uint64_t seenLog = 0;
    std::string pending;
    std::size_t sent = 0;
    double lastMs = 0;
};

// One request as it comes in.
struct Request {
    bool post = false;
    std::string path;
    std::string body;
    std::shared_ptr<Deferred> deferred;
};

// A connection, for the request deadline.
struct Connection {
    int fd = -1;
    double startMs = 0;  // when its current request began (or it went idle)
    bool whole = false;  // the current request has come whole
    // Set once sweep has shut the socket, so that it is not shut again on each turn until
    // OnConnection drops the entry.
    bool shut = false;
};

}  // namespace

// Must be owned by a shared_ptr, as the constructor does, for shared_from_this to work. The
// callback of each deferred command holds a share, so an answer that comes after the server is
// gone still finds a mutex to lock; that callback must use neither hub nor o, which do not belong
// to Impl.
struct PanelWebServer::Impl : std::enable_shared_from_this<PanelWebServer::Impl> {
    PanelHub* hub = nullptr;
    const PanelWebOptions* o = nullptr;
    MHD_Daemon* daemon = nullptr;
    std::set<std::string> hosts;  // Host headers accepted on loopback

    // Suspensions and their resumption, by either thread.
    std::mutex mutex;
    bool stopping = false;
    std::set<std::shared_ptr<Deferred>> waiting;
    std::set<Stream*> streams;

    // The connections, for the request deadline.
    std::mutex connectionsMutex;
    // Entries come and go in OnConnection. This lock and Impl::mutex are never held together, so
    // there is no order between them to keep.
    std::map<MHD_Connection*, Connection> connections;

    void resume(Deferred& d) {
        // The caller holds mutex. The flag is cleared before the connection is resumed, so one
        // suspension is resumed once, whoever asks next; a null connection means the client has
        // gone and only the answer is kept.
        if (d.suspended && d.connection != nullptr) {
            d.suspended = false;
            MHD_resume_connection(d.connection);
        }
    }
    void resume(Stream& s) {
        if (s.suspended) {
            s.suspended = false;
            MHD_resume_connection(s.connection);
        }
    }
    // The module's thread has news: every stream is woken.
    void wakeStreams() {
        std::lock_guard<std::mutex> lock(mutex);
        for (Stream* s : streams) {
            // Set for a stream that is not suspended too: ReadStream may be between asking the hub
            // and suspending, and looks at this flag before it does.
            s->news = true;
            resume(*s);
        }
    }
    void whole(MHD_Connection* c) {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        auto it = connections.find(c);
        if (it != connections.end()) it->second.whole = true;
    }

    MHD_Result handle(MHD_Connection* c, const char* url, const char* method,
                      const char* upload, std::size_t* uploadSize, void** context);
    MHD_Result checks(MHD_Connection* c, Request& r, bool& refused);
    MHD_Result serve(MHD_Connection* c, Request& r);
    MHD_Result command(MHD_Connection* c, Request& r);
    MHD_Result defer(MHD_Connection* c, Request& r, PanelCommand command);
    MHD_Result stream(MHD_Connection* c);
    // Used for reads only; a write must bring the header. The query argument is there for what
    // cannot set a header, such as a page address or a browser's EventSource. A header that is
    // present decides alone, even when it is wrong and the argument is right.
    std::string tokenOf(MHD_Connection* c) const {
        std::string h = Header(c, TokenHeader);
        return h.empty() ? Argument(c, "token") : h;
    }
};

namespace {

ssize_t ReadStream(void* cls, std::uint64_t, char* buf, std::size_t max) {
    auto* s = static_cast<Stream*>(cls);
    PanelWebServer::Impl* impl = s->impl;
    for (;;) {
        // Text goes out in pieces of at most max bytes. With 10000 bytes pending and a max of
        // 4096, three calls send 4096, 4096 and 1808, and the hub is asked again only after the
        // last.
        if (s->sent < s->pending.size()) {
            std::size_t n = std::min(max, s->pending.size() - s->sent);
            std::memcpy(buf, s->pending.data() + s->sent, n);
            s->sent += n;
            s->lastMs = NowMs();
            return static_cast<ssize_t>(n);
        }
        s->pending.clear();
        s->sent = 0;
        {
            std::lock_guard<std::mutex> lock(impl->mutex);
            if (impl->stopping) return MHD_CONTENT_READER_END_OF_STREAM;
            // Cleared before the hub is asked, not after. News that arrives during or after the
            // question sets it again, and the check before suspending then goes round once more;
            // clearing it later could lose that news until the next wake-up.
            s->news = false;
        }
        std::string state;
        std::vector<std::string> lines;
        bool open = impl->hub->news(s->seenState, s->seenLog, state, lines);
        // Each event has one data line and ends with a blank line, so a log line or state holding
        // a newline would break the framing. Log lines go out ahead of the state.
        for (const auto& l : lines) s->pending += "event: log\ndata: " + l + "\n\n";
        if (!state.empty()) s->pending += "event: state\ndata: " + state + "\n\n";
        if (s->pending.empty() && !open) return MHD_CONTENT_READER_END_OF_STREAM;
        if (s->pending.empty() && NowMs() - s->lastMs >= KeepAliveMs) s->pending = ": still here\n\n";
        if (!s->pending.empty()) continue;
        // Nothing to say: the stream waits, suspended, for news or the
        // keep-alive (PanelWebServer::sweep).
        std::lock_guard<std::mutex> lock(impl->mutex);
        if (s->news || impl->stopping) continue;
        // The flag and the suspension change under one lock, so that a waker sees both or neither.
        // Returning 0 is right only because the connection is suspended: otherwise libmicrohttpd
        // would ask again at once and the thread would spin.
        s->suspended = true;
        MHD_suspend_connection(s->connection);
        return 0;
    }
}

// Runs when the response is finally released, or straight from stream() if no response could be
// made. The stream leaves the set under the mutex before it is deleted, because wakeStreams, sweep
// and stop walk that set under the same mutex. removeViewer gives back the place that addViewer
// took.
void FreeStream(void* cls) {
    auto* s = static_cast<Stream*>(cls);
    {
        std::lock_guard<std::mutex> lock(s->impl->mutex);
        s->impl->streams.erase(s);
    }
    s->impl->hub->removeViewer();
    delete s;
}

MHD_Result OnRequest(void* cls, MHD_Connection* c, const char* url, const char* method,
                     const char*, const char* upload, std::size_t* uploadSize, void** context) {
    return static_cast<PanelWebServer::Impl*>(cls)->handle(c, url, method, upload, uploadSize,
                                                          context);
}

void OnCompleted(void* cls, MHD_Connection* c, void** context, MHD_RequestTerminationCode) {
    auto* impl = static_cast<PanelWebServer::Impl*>(cls);
    auto* r = static_cast<Request*>(*context);
    *context = nullptr;
    if (r != nullptr) {
        if (r->deferred) {
            std::lock_guard<std::mutex> lock(impl->mutex);
            // With the connection cleared under the mutex, an answer still to come is stored but
            // resumes nothing. The Deferred itself lives on for as long as the command's callback
            // holds it.
            r->deferred->connection = nullptr;
            impl->waiting.erase(r->deferred);
        }
        delete r;
    }
    // The connection waits for its next request: that one too must come
    // whole in time.
    std::lock_guard<std::mutex> lock(impl->connectionsMutex);
    auto it = impl->connections.find(c);
    if (it != impl->connections.end()) {
        it->second.startMs = NowMs();
        it->second.whole = false;
    }
}

void OnConnection(void* cls, MHD_Connection* c, void**, MHD_ConnectionNotificationCode code) {
    auto* impl = static_cast<PanelWebServer::Impl*>(cls);
    std::lock_guard<std::mutex> lock(impl->connectionsMutex);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        Connection k;
        k.fd = info != nullptr ? info->connect_fd : -1;
        k.startMs = NowMs();
        impl->connections[c] = k;
    } else {
        impl->connections.erase(c);
    }
}

}  // namespace

// getrandom may give fewer bytes than asked or be interrupted, so the loop goes on until all 16
// are there. Each byte becomes two digits, high half first: 0xA7 gives "a7", and 16 bytes give 32
// digits.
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

// Differences are gathered with OR, so a bit once set stays set and the loop runs to the end
// wherever the strings differ: '3' against '1' leaves 2 in diff. Two empty strings do not match,
// so an unset token lets nobody in.
bool SameToken(const std::string& a, const std::string& b) {
    if (a.size() != b.size() || a.empty()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

MHD_Result PanelWebServer::Impl::handle(MHD_Connection* c, const char* url, const char* method,
                                        const char* upload, std::size_t* uploadSize,
                                        void** context) {
    auto* r = static_cast<Request*>(*context);
    if (r == nullptr) {
        // The header block is here: everything but the body is checked now,
        // so that a refused request's body is never read.
        r = new Request;
        *context = r;
        r->path = url != nullptr ? url : "";
        r->post = std::strcmp(method, "POST") == 0;
        if (!r->post && std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
            whole(c);
            return Refuse(c, 405, "the panel answers GET, HEAD and POST only");
        }
        bool refused = false;
        // The result cannot tell a refusal from a pass, since queuing a 403 also gives MHD_YES;
        // refused carries that. For a POST that passes, returning MHD_YES with no response queued
        // makes libmicrohttpd go on to read the body.
        MHD_Result result = checks(c, *r, refused);
        if (refused || !r->post) {
            whole(c);
            return refused ? result : serve(c, *r);
        }
        return MHD_YES;
    }
    if (*uploadSize > 0) {
        // The body as libmicrohttpd hands it over, whatever its transfer
        // coding: past the limit the connection is closed, nothing read on.
        if (r->body.size() + *uploadSize > MaxBody) return MHD_NO;
        // Setting the size to 0 afterwards reports the whole piece as taken. libmicrohttpd calls
        // again for each further piece, and once with size 0 when the body has ended, which is
        // when the command is run.
        r->body.append(upload, *uploadSize);
        *uploadSize = 0;
        return MHD_YES;
    }
    if (r->deferred) {
        // Resumed: the module's thread has answered.
        nlohmann::json answer;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // A connection that gets here before its answer is suspended again. Test and
            // suspension share the lock with the callback in defer, so an answer cannot slip in
            // between them and leave the connection asleep.
            if (!r->deferred->answered) {
                r->deferred->suspended = true;
                MHD_suspend_connection(c);
                return MHD_YES;
            }
            answer = std::move(r->deferred->answer);
            waiting.erase(r->deferred);
        }
        // The answer must be a JSON object. "http" is an internal field that picks the status of a
        // failure and is removed before sending: {"ok": false, "http": 503} goes out as status
        // 503, and a failure without it as 409.
        unsigned status = answer.value("ok", false) ? 200 : answer.value("http", 409);
        answer.erase("http");
        return Json(c, status, answer);
    }
    whole(c);
    return command(c, *r);
}

MHD_Result PanelWebServer::Impl::checks(MHD_Connection* c, Request& r, bool& refused) {
    // Starts as true so that every early return below counts as a refusal; only the two paths that
    // pass set it to false.
    refused = true;
    // On loopback, only a loopback name reaches the panel: a site whose name
    // was made to point at 127.0.0.1 is refused.
    if (o->loopback && hosts.count(Lower(Header(c, "Host"))) == 0) {
        return Refuse(c, 403, "this panel answers only to a loopback address as Host");
    }
    if (r.post) {
        // A change comes from the page itself: from its origin, not a
        // cross-site request, with the token in its header.
        std::string origin = Header(c, "Origin");
        if (!origin.empty() && Lower(origin) != "http://" + Lower(Header(c, "Host"))) {
            return Refuse(c, 403, "a write from another origin is refused");
        }
        std::string site = Header(c, "Sec-Fetch-Site");
        if (!site.empty() && site != "same-origin" && site != "none") {
            return Refuse(c, 403, "a write from another site is refused");
        }
        if (!SameToken(Header(c, TokenHeader), o->token)) {
            return Refuse(c, 403, "a write needs the panel's token in header X-Vortan-Token");
        }
        if (o->readOnly) {
            // Nothing a read-only viewer does may change what the card or
            // the other viewers see: writes, the self-test, the statistics,
            // the sampling rate and the monitor mode are all refused.
            return Refuse(c, 403, "the panel is read-only: nothing is changed");
        }
        const char* length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Content-Length");
        // An early refusal for a length the client declares: 16384 passes, 16385 does not, and a
        // number too large for strtoull comes back as its maximum and is refused. A chunked body
        // declares none, so handle counts the bytes as they arrive as well.
        if (length != nullptr && std::strtoull(length, nullptr, 10) > MaxBody) {
            return Refuse(c, 413, "a request body is at most 16 KiB");
        }
        refused = false;
        return MHD_YES;
    }
    if (!o->loopback && !SameToken(tokenOf(c), o->token)) {
        return Send(c, 403,
                    "This panel listens on the network: open the address with ?token=... that "
                    "vortan-host printed when it started.\n",
                    "text/plain; charset=utf-8");
    }
    refused = false;
    return MHD_YES;
}

MHD_Result PanelWebServer::Impl::serve(MHD_Connection* c, Request& r) {
    if (r.path == "/api/state") return Send(c, 200, hub->state(), "application/json");
    if (r.path == "/events") return stream(c);
    for (int i = 0; i < PanelAssetCount; ++i) {
        const PanelAsset& a = PanelAssets[i];
        if (r.path != a.path) continue;
        std::string body = a.body;
        if (r.path == "/") {
            // The page carries the token for its changes and its event
            // stream: only a viewer that may see the page gets it.
            // (and the addresses of its script and style sheet).
            const std::string mark = "{{TOKEN}}";
            // The search goes on from the start of the token just put in, so a token must not
            // contain the mark, or this would never end. The hex digits of MakePanelToken cannot.
            for (auto at = body.find(mark); at != std::string::npos; at = body.find(mark, at)) {
                body.replace(at, mark.size(), o->token);
            }
        }
        return Send(c, 200, body, a.type);
    }
    return Refuse(c, 404, "no such page");
}

MHD_Result PanelWebServer::Impl::stream(MHD_Connection* c) {
    // The place is taken before anything is allocated. Once the Stream exists, only FreeStream
    // gives it back, so no path below may call removeViewer itself.
    if (!hub->addViewer(o->maxViewers)) {
        return Refuse(c, 503, "too many viewers: " + std::to_string(o->maxViewers) +
                                  " pages are open on this panel");
    }
    auto* s = new Stream;
    s->impl = this;
    s->connection = c;
    s->lastMs = NowMs();
    {
        std::lock_guard<std::mutex> lock(mutex);
        streams.insert(s);
    }
    MHD_Response* res = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, ReadStream, s, FreeStream);
    if (res == nullptr) {
        FreeStream(s);
        return MHD_NO;
    }
    SafeHeaders(res);
    MHD_add_response_header(res, "Content-Type", "text/event-stream");
    MHD_add_response_header(res, "X-Accel-Buffering", "no");
    MHD_Result ok = MHD_queue_response(c, 200, res);
    // If queuing failed, this was the last reference and FreeStream has now deleted s, so s must
    // not be used after this line.
    MHD_destroy_response(res);
    return ok;
}

MHD_Result PanelWebServer::Impl::defer(MHD_Connection* c, Request& r, PanelCommand command) {
    auto d = std::make_shared<Deferred>();
    d->connection = c;
    r.deferred = d;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Checked under the lock that stop() holds while it answers what waits: a request gets
        // into waiting before that and is answered there, or is refused here. None is left
        // suspended.
        if (stopping) return Refuse(c, 503, "the panel is stopping: not carried out");
        waiting.insert(d);
        d->suspended = true;
        MHD_suspend_connection(c);
    }
    command.who = ClientAddress(c);
    // A command is taken back from a viewer's wait only by its answer: the
    // connection stays suspended until the module's thread gives it.
    command.done = [self = shared_from_this(), d](nlohmann::json answer) {
        std::lock_guard<std::mutex> lock(self->mutex);
        // The first answer wins. stop() may already have answered this request, and a later answer
        // from the module's thread must not replace it or resume the connection twice.
        if (d->answered) return;
        d->answered = true;
        d->answer = std::move(answer);
        self->resume(*d);
    };
    // Copied before the command is moved into post. The callback locks the mutex itself, which is
    // why the block above has released it by now.
    std::function<void(nlohmann::json)> refuse = command.done;
    if (!hub->post(std::move(command))) {
        refuse({{"ok", false}, {"http", 503}, {"error", "the panel is stopping or busy: not carried out"}});
    }
    return MHD_YES;
}

MHD_Result PanelWebServer::Impl::command(MHD_Connection* c, Request& r) {
    // With exceptions off, a bad body gives a discarded value instead of a throw. It is refused
    // only further down, because the self-test and the statistics reset need no body at all.
    nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
    bool object = !j.is_discarded() && j.is_object();
    PanelCommand cmd;
    cmd.takeBy = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    if (r.path == "/api/selftest" || r.path == "/api/stats/reset") {
        cmd.kind = r.path == "/api/selftest" ? PanelCommand::SelfTest : PanelCommand::ResetStats;
        return defer(c, r, std::move(cmd));
    }
    if (r.path != "/api/write" && r.path != "/api/rate" && r.path != "/api/monitor") {
        return Refuse(c, 404, "no such request");
    }
    if (!object) return Refuse(c, 400, "the body must be a JSON object");
    if (r.path == "/api/write") {
        cmd.kind = PanelCommand::Write;
        auto type = j.find("type");
        auto address = j.find("address");
        auto value = j.find("value");
        if (type == j.end() || !type->is_string() || address == j.end() ||
            !address->is_number_integer() || value == j.end() || !value->is_number_integer()) {
            return Refuse(c, 400, "a write is {\"type\": \"DO\", \"address\": 3, \"value\": 1}");
        }
        cmd.type = TypeCode(type->get<std::string>());
        long a = address->get<long>(), v = value->get<long>();
        // Both must fit in 16 bits, 0 to 65535. They are compared as long before the address is
        // narrowed to int, so a large number is refused and not cut down to one that looks valid.
        if (a < 0 || a > 0xFFFF || v < 0 || v > 0xFFFF) {
            return Refuse(c, 400, "the address or the value is out of range");
        }
        cmd.address = static_cast<int>(a);
        cmd.value = v;
    } else if (r.path == "/api/rate") {
        auto hz = j.find("hz");
        if (hz == j.end() || !hz->is_number()) return Refuse(c, 400, "a rate is {\"hz\": 20}");
        double v = hz->get<double>();
        if (!(v >= 0 && v <= 1000)) return Refuse(c, 400, "the rate is out of range");
        cmd.kind = PanelCommand::Rate;
        // The rate travels as whole thousandths of a hertz, rounded to the nearest: 20 becomes
        // 20000 and 0.5 becomes 500. The range check above keeps it at 1000000 or less.
        cmd.value = static_cast<long>(v * 1000.0 + 0.5);
    } else {
        auto mode = j.find("mode");
        cmd.kind = PanelCommand::Monitor;
        if (mode != j.end() && mode->is_string() && *mode == "off") {
            // "off" travels as -1, beside the mode numbers, which are passed on as they came.
            cmd.value = -1;
        } else if (mode != j.end() && mode->is_number_integer()) {
            cmd.value = mode->get<long>();
        } else {
            return Refuse(c, 400, "a monitor mode is {\"mode\": 0|1|2|\"off\"}");
        }
    }
    return defer(c, r, std::move(cmd));
}

PanelWebServer::PanelWebServer(PanelHub& hub, PanelWebOptions options)
    : hub_(hub), options_(std::move(options)), impl_(std::make_shared<Impl>()) {
    impl_->hub = &hub_;
    impl_->o = &options_;
    std::string p = ":" + std::to_string(options_.port);
    bool v6 = options_.host.find(':') != std::string::npos;
    impl_->hosts = {"127.0.0.1" + p, "localhost" + p, "[::1]" + p,
                    (v6 ? "[" + options_.host + "]" : options_.host) + p};
}

PanelWebServer::~PanelWebServer() { stop(); }

bool PanelWebServer::start(std::string& reason) {
    // libmicrohttpd closes the listening socket it is given when it stops, so it gets a duplicate
    // and options_.listenFd stays open for its owner.
    int fd = dup(options_.listenFd);
    if (fd < 0) {
        reason = std::string("cannot take the listening socket: ") + std::strerror(errno);
        return false;
    }
    Impl* impl = impl_.get();
    // The callback holds a plain pointer to Impl, so it must be taken back from the hub before
    // Impl can go: stop() does so, and so does the failure path below.
    hub_.onNews([impl] { impl->wakeStreams(); });
    impl->daemon = MHD_start_daemon(
        MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, OnRequest,
        impl, MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT, InAll,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, PerAddress,
        // Idle for this long (a client that reads nothing of its answer):
        // the connection is closed.
        MHD_OPTION_CONNECTION_TIMEOUT, 30u,
        // The header block must fit in this.
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<std::size_t>(32 * 1024),
        MHD_OPTION_NOTIFY_COMPLETED, OnCompleted, impl, MHD_OPTION_NOTIFY_CONNECTION,
        OnConnection, impl, MHD_OPTION_END);
    if (impl->daemon == nullptr) {
        close(fd);
        hub_.onNews(nullptr);
        reason = "the web server (libmicrohttpd) did not start";
        return false;
    }
    return true;
}

void PanelWebServer::sweep() {
    if (impl_->daemon == nullptr) return;
    double now = NowMs();
    {
        std::lock_guard<std::mutex> lock(impl_->connectionsMutex);
        for (auto& [c, k] : impl_->connections) {
            // The clock starts when the connection opens or its last request ends, so one left
            // idle for 5000 ms is shut as well. A request that has come whole is exempt, which is
            // what lets event streams and waiting commands stay open.
            if (k.whole || k.shut || k.fd < 0 || now - k.startMs < RequestDeadlineMs) continue;
            // The socket is shut, not closed: libmicrohttpd sees its end and
            // closes it itself.
            shutdown(k.fd, SHUT_RDWR);
            k.shut = true;
        }
    }
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (Stream* s : impl_->streams) {
        // suspended must be tested first: ReadStream writes lastMs without the lock, but not while
        // its connection is suspended. The woken stream finds the same 10000 ms gone by and sends
        // its keep-alive comment.
        if (s->suspended && now - s->lastMs >= KeepAliveMs) impl_->resume(*s);
    }
}

void PanelWebServer::stop() {
    Impl* impl = impl_.get();
    // Makes a second call harmless, such as the destructor's after an explicit stop(), and covers
    // a server that never started.
    if (impl->daemon == nullptr) return;
    hub_.onNews(nullptr);
    {
        std::lock_guard<std::mutex> lock(impl->mutex);
        impl->stopping = true;
        for (const auto& d : impl->waiting) {
            if (!d->answered) {
                d->answered = true;
                d->answer = {{"ok", false}, {"http", 503}, {"error", "the panel is stopping: not carried out"}};
            }
            impl->resume(*d);
        }
        // ReadStream sees stopping and ends each stream. Every suspended connection has to be
        // resumed before MHD_stop_daemon, which libmicrohttpd requires.
        for (Stream* s : impl->streams) impl->resume(*s);
    }
    // The answers just given, and those the loop gave last, have a moment
    // to leave; nothing waits on a client beyond it.
    double until = NowMs() + 50;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(impl->mutex);
            // handle takes a request out of waiting when it picks up the answer, so an empty set
            // ends the wait early. The lock is let go between looks, as handle needs it to do
            // that.
            if (impl->waiting.empty() || NowMs() >= until) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Called without the mutex: ending the connections runs OnCompleted and FreeStream, which lock
    // it, and this call waits for the server's thread to finish.
    MHD_stop_daemon(impl->daemon);
    impl->daemon = nullptr;
    // An answer the loop gives later has no connection to go to.
    std::lock_guard<std::mutex> lock(impl->mutex);
    for (const auto& d : impl->waiting) d->connection = nullptr;
    impl->waiting.clear();
}

}  // namespace vhost
