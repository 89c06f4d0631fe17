// The panel's side on the thread that drives the module: one sampling loop
// for every viewer (DI, DO, the 16 analog inputs, the two D/A channels and
// the counter, one module request each per cycle), the viewers' writes and
// self-test, all as module requests of the ModuleHost, queued and traced
// like the commands'. What it learns goes to the PanelHub, which the web
// server's threads read.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "panel/hub.h"
#include "runtime/card_access.h"
#include "runtime/module_host.h"
#include "runtime/output.h"
#include "runtime/settings.h"

namespace vhost {

struct PanelOptions {
    double rateHz = 10;
    bool readOnly = false;
    // Empty: the self-test may run; otherwise why not (serve runs beside).
    std::string selfTestRefused;
    // A viewer's write not completed this long after it was asked for is
    // taken back from the module, and the viewer told so.
    double answerWaitMs = 5000;
    std::string url;       // what the start-up line printed
    bool loopback = true;  // listening on loopback addresses only
};

// Sampling rates a viewer or --rate may set.
inline constexpr double PanelMinRateHz = 0.5;
inline constexpr double PanelMaxRateHz = 50;

class PanelSampler {
public:
    PanelSampler(ModuleHost& host, const Settings& settings, PanelHub& hub, CardAccess& card,
                 Output& out, PanelOptions options);

    // One turn: the viewers' commands, then a sampling cycle when one is
    // due. Returns how long it may wait for the next turn, in ms.
    double turn();
    // A completion or take-back of one of the panel's module requests;
    // false for anybody else's.
    bool own(Slot& slot, bool completed);
    // The module's monitor trace and the program's notes, for the page.
    void monitor(const char* label, const std::uint8_t* frame, std::uint16_t length);
    void note(const std::string& event, const std::string& text, const nlohmann::json& extra);
    // Takes back what the panel still has with the module and answers the
    // viewers' waiting writes; the loop then waits for the take-backs.
    void finish();
    bool idle() const;

    long cycles() const { return cycles_; }
    long requests() const { return requests_; }
    double rateHz() const { return rateHz_; }

private:
    struct Group {
        Group(const char* n, int t, int c) : name(n), type(t), count(c) {}
        const char* name;
        int type;
        int count;  // points read: 16 words of digital points are one request
        bool pending = false;
        std::string origin;
        bool sampled = false;  // has a result
        bool ok = false;
        std::vector<std::uint16_t> words;
        std::string error;
        std::uint32_t driverError = 0;
        int status = 0;
        double atMs = 0;
    };
    struct Write {
        std::function<void(nlohmann::json)> done;
        std::string what;  // "write DO3 <- 1"
        std::string who;
        double deadlineMs = 0;
        bool askedBack = false;  // Cancel was tried (once)
    };

    void command(PanelCommand& c);
    void takeBackLate();
    void startCycle();
    void submitWrite(PanelCommand& c);
    void runSelfTest(PanelCommand& c);
    void publish();
    nlohmann::json groupJson(const Group& g) const;

    ModuleHost& host_;
    const Settings& settings_;
    PanelHub& hub_;
    CardAccess& card_;
    Output& out_;
    PanelOptions options_;
    double rateHz_;
    Group groups_[5];
    std::map<std::string, Write> writes_;
    long sequence_ = 0;
    long cycles_ = 0;
    long requests_ = 0;
    long skipped_ = 0;  // cycles not started because the last one still ran
    double nextCycleMs_ = 0;
    double cycleStartMs_ = 0;
    double lastCycleMs_ = 0;  // how long the last whole cycle took
    bool selfTestRunning_ = false;
    bool finishing_ = false;
    int monitorMode_ = -1;  // -1 off
    nlohmann::json lastSelfTest_;
};

}  // namespace vhost
