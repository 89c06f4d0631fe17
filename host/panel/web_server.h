// The panel's web server (libmicrohttpd, in one polling thread of its own):
// the page and its assets from the binary, the live state as server-sent
// events, and the viewers' writes, each handed to the module's thread
// through the PanelHub. Nothing here calls the module, and no thread waits
// on anything: an answer that comes later (a write waiting for the module,
// an event stream waiting for news) is a suspended connection that the
// module's thread resumes.
//
// Who may do what: on loopback addresses anyone on this machine sees the
// page; elsewhere the token printed at start is required for every
// request, the script and style sheet included (in the address's ?token=,
// which the page keeps and adds to what it loads, or in header
// X-Vortan-Token). Every change is a POST with the
// token in header X-Vortan-Token, from the page's own origin; on loopback
// the Host header must name a loopback address, so that a page on another
// site (DNS rebinding) cannot reach the panel through a name.
//
// What each client may hold is bounded: a request must have come whole
// (header and body) within RequestDeadlineMs of its first byte, or its
// connection is shut; a body is at most MaxBody bytes whatever its
// transfer coding; connections are limited per address and in all.
#pragma once

#include <memory>
#include <string>

#include "panel/hub.h"

namespace vhost {

struct PanelWebOptions {
    std::string host = "127.0.0.1";  // numeric
    int port = 8812;
    bool loopback = true;
    bool readOnly = false;
    std::string token;
    int maxViewers = 32;
    int listenFd = -1;  // the listening socket, bound and listening (duplicated)
};

// 32 hex digits from the kernel's random source (getrandom).
std::string MakePanelToken();
// Equal strings, in a time that does not depend on where they differ.
bool SameToken(const std::string& a, const std::string& b);

class PanelWebServer {
public:
    static constexpr std::size_t MaxBody = 16 * 1024;
    static constexpr double RequestDeadlineMs = 5000;
    // Connections from one address, and in all.
    static constexpr unsigned PerAddress = 48;
    static constexpr unsigned InAll = 96;

    PanelWebServer(PanelHub& hub, PanelWebOptions options);
    ~PanelWebServer();
    PanelWebServer(const PanelWebServer&) = delete;
    PanelWebServer& operator=(const PanelWebServer&) = delete;

    // Serves on options.listenFd in a thread of its own until stop(); false
    // with the reason.
    bool start(std::string& reason);
    // On the module's thread, every turn: shuts connections whose request
    // did not come whole in time, and keeps quiet event streams alive.
    void sweep();
    // Answers every deferred request (as not carried out when the loop did
    // not), ends the event streams, gives the answers a moment (at most
    // 50 ms) to leave, and closes every connection.
    void stop();

    struct Impl;

private:
    PanelHub& hub_;
    PanelWebOptions options_;
    std::shared_ptr<Impl> impl_;
};

}  // namespace vhost
