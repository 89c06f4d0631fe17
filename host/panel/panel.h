// The test panel in the browser: the web server, the shared hub and the
// sampler, put together for the loop that drives the module (the `panel`
// command's own, or the Modbus server's beside it).
#pragma once

#include <memory>
#include <string>

#include "modbus/listener.h"
#include "panel/hub.h"
#include "panel/sampler.h"
#include "panel/web_server.h"

namespace vhost {

// The panel's address when --listen does not name one.
inline constexpr const char* PanelDefaultAddress = "127.0.0.1";
inline constexpr int PanelDefaultPort = 8812;

// Resolves the panel's address ("ADDRESS:PORT", empty for the default) and
// listens on its first address: without SO_REUSEPORT, so that a port taken
// by another panel (or anything else) is refused. False with the reason.
bool OpenPanelListener(const std::string& listen, Listener& listener, std::string& reason);

struct PanelRequest {
    std::string listen;  // "ADDRESS:PORT", empty for the default
    bool readOnly = false;
    double rateHz = 10;
    std::string selfTestRefused;  // non-empty: the self-test button is refused so
};

class Panel {
public:
    Panel(ModuleHost& host, const Settings& settings, CardAccess& card, Output& out);
    ~Panel();
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;

    // Checks the request, resolves the address and takes the port (or the
    // one `prepared` took already); false with the reason, and nothing
    // listens.
    bool open(const PanelRequest& request, std::string& reason, Listener* prepared = nullptr);
    // Writes the start-up line (with the token) and starts serving.
    void start();
    // One turn on the module's thread; how long it may wait for the next.
    double turn();
    // Readable when a viewer's command waits.
    int wakeFd() const { return hub_.wakeFd(); }
    bool own(Slot& slot, bool completed) { return sampler_ && sampler_->own(slot, completed); }
    void monitor(const char* label, const std::uint8_t* frame, std::uint16_t length);
    void note(const std::string& event, const std::string& text, const nlohmann::json& extra);
    // Refuses further commands and takes back the panel's pending requests
    // (their viewers are answered); the caller then runs the loop until
    // idle(), at most the module's limit.
    void stop();
    bool idle() const { return !sampler_ || sampler_->idle(); }
    // Closes every viewer's connection (after at most 50 ms for the last
    // answers to leave) and writes the end line.
    void end();

private:
    ModuleHost& host_;
    const Settings& settings_;
    CardAccess& card_;
    Output& out_;
    PanelHub hub_;
    PanelWebOptions web_;
    PanelRequest request_;
    std::string url_;
    Listener listener_;
    std::unique_ptr<PanelWebServer> server_;
    std::unique_ptr<PanelSampler> sampler_;
};

}  // namespace vhost
