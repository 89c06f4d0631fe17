// The panel's web server (cpp-httplib, in threads of its own): the page and
// its assets from the binary, the live state as server-sent events, and the
// viewers' writes, each handed to the module's thread through the PanelHub.
// Nothing here calls the module.
//
// Who may do what: on loopback addresses anyone on this machine sees the
// page; elsewhere the token printed at start is required for everything
// (in the address's ?token=, then a cookie for this port). Every write is a
// POST with the token in header X-Vortan-Token, from the page's own origin;
// on loopback the Host header must name a loopback address, so that a page
// on another site (DNS rebinding) cannot reach the panel through a name.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "panel/hub.h"

namespace vhost {

struct PanelWebOptions {
    std::string host = "127.0.0.1";  // numeric
    int port = 8812;
    bool loopback = true;
    bool readOnly = false;
    std::string token;
    // How long a viewer's write waits for its completion, and how soon the
    // module's thread must have taken it (else it is not carried out).
    double answerWaitMs = 5000;
    double takeWithinMs = 1500;
    int maxViewers = 32;
};

// 32 hex digits from the kernel's random source (getrandom).
std::string MakePanelToken();
// Equal strings, in a time that does not depend on where they differ.
bool SameToken(const std::string& a, const std::string& b);

class PanelWebServer {
public:
    PanelWebServer(PanelHub& hub, PanelWebOptions options);
    ~PanelWebServer();
    PanelWebServer(const PanelWebServer&) = delete;
    PanelWebServer& operator=(const PanelWebServer&) = delete;

    // Takes the address and port (port 0: any free one); false with the reason.
    bool bind(std::string& reason);
    int port() const { return options_.port; }
    // Serves in its own threads until stop().
    void start();
    // Ends the event streams (the hub must be stopped first) and the server.
    void stop();

private:
    struct Impl;
    PanelHub& hub_;
    PanelWebOptions options_;
    std::unique_ptr<Impl> impl_;
    std::thread thread_;
};

}  // namespace vhost
