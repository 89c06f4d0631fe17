// The host program's session: start-up in the host's order, the commands,
// and what each completion, monitor call and message prints.
#pragma once

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bringup/plot.h"
#include "modbus/listener.h"
#include "runtime/card_access.h"
#include "runtime/module_host.h"
#include "runtime/output.h"
#include "runtime/settings.h"

namespace vhost {

class Session : public HostEvents, public CardAccess {
public:
    Session(const Settings& settings, Output& out);

    // Attach, driver information, card configuration, open, unit. False when
    // a step failed (already reported).
    bool start();
    // Closes the channel when it is open.
    void shutdown();

    // Runs one command line; `where` names it in error reports. Returns
    // false when the command failed.
    bool execute(const std::string& line, const std::string& where);

    int commands() const { return commands_; }
    int failed() const { return failed_; }
    const std::string& firstFailure() const { return firstFailure_; }
    bool quitRequested() const { return quit_; }
    // Sockets opened before start-up, which the next `serve` without
    // --listen serves on.
    void useListener(Listener listener) { preparedListener_ = std::move(listener); }
    // The next command is the program's own serve, which takes the listener
    // prepared before start-up; a serve among the commands opens its own.
    void nextServesPrepared() { servePrepared_ = true; }
    // The panel's socket, opened before start-up, which the next panel
    // (of `panel` or `serve --panel`) serves on.
    void usePanelListener(Listener listener) { preparedPanelListener_ = std::move(listener); }

    void completed(Slot& slot) override;
    void taken(Slot& slot, const char* how) override;
    void monitor(const char* label, const std::uint8_t* frame, std::uint16_t length) override;

    static const char* HelpText();

    // Ctrl-C: the program's signal handler calls RequestStop (it only sets a
    // flag, so a handler may call it). A running command then stops at its
    // next turn of the loop: a watch keeps what it sampled, sleep ends, a
    // request that is waited for stays pending. The flag stays set until
    // ClearStop; while it is set every wait ends at once.
    // `signal` is the signal that asked for the stop (SIGINT, SIGTERM or
    // SIGHUP); StopName() names it for the lines that say why a command
    // stopped: "Ctrl-C" for SIGINT, "SIGTERM", "SIGHUP".
    static void RequestStop(int signal = 2);
    static bool StopRequested();
    static void ClearStop();
    static std::string StopName();
    // The signal of the stop asked for, or 0.
    static int StopSignal();
    static std::string SignalName(int signal);

    // For a command made of many requests (selftest): one read or write,
    // waited for, its completion not printed. A read's words are kept.
    Exchange exchange(std::int8_t command, int type, int address, int count, std::uint16_t value,
                      const std::string& where) override;
    std::string pointName(int type, long address) override;
    void sleepMs(double ms) override;
    bool stopRequested() override { return StopRequested() && !holdStop_; }
    std::string stopName() override { return StopName(); }
    void holdStop(bool hold) override { holdStop_ = hold; }
    const Settings& settings() const override { return settings_; }
    Output& output() override { return out_; }

    // Requests that another part of the program submits through the same
    // host (the Modbus server) are handed to their owner instead of being
    // reported here. The owner returns true for its own slots; `completed`
    // is false when the request was taken back without a completion.
    using SlotOwner = std::function<bool(Slot& slot, bool completed)>;

private:
    struct Result {
        bool ok = false;
        std::uint32_t driverError = 0;
        int status = 0;
        std::vector<std::uint16_t> words;  // what a read got
    };
    using Args = std::vector<std::string>;
    // A read as `read` takes it, checked against the card.
    struct ReadPlan {
        int type = 0;
        long address = 0;
        long count = 1;
        bool background = false;
    };

    // A whole number within [lo, hi], decimal or hex with 0x.
    static bool Number(const std::string& text, long lo, long hi, long& out);
    bool run(const Args& args, const std::string& where);
    bool fail(const std::string& reason);
    static std::string Describe(std::uint32_t driverError, int status);
    bool needChannel();
    bool openUnit();
    // Submits a read or a write; waits for its completion unless `background`.
    bool request(std::int8_t command, int type, int address, int count, std::uint16_t value,
                 bool background, const std::string& where, Result* result = nullptr);
    bool wait(Slot* slot, Result* result);

    // Checks `read TYPE [ADDRESS] [COUNT] [&]` without sending anything.
    bool checkRead(const Args& a, ReadPlan& plan);
    bool submitRead(const ReadPlan& plan, const std::string& where);
    bool cmdRead(const Args& a, const std::string& where);
    bool cmdWrite(const Args& a, const std::string& where);
    bool cmdWatch(const Args& a, const std::string& where);  // watch_command.cpp
    bool pointsOnCard(int type, long address, long count);
    bool cmdStats(const Args& a);
    bool cmdMonitor(const Args& a);
    bool cmdCancel();
    bool cmdAbort();
    bool cmdClose();
    bool cmdOpen();
    bool cmdInfo();
    bool cmdSleep(const Args& a);
    bool cmdWait();
    bool cmdSelfTest(const std::string& where);
    bool cmdServe(const Args& a);  // serve_command.cpp
    bool cmdPanel(const Args& a);  // panel_command.cpp

    const Settings& settings_;
    Output& out_;
    ModuleHost host_;
    std::map<Slot*, Result> results_;
    std::set<Slot*> background_;
    std::vector<Slot*> order_;  // pending requests, oldest first
    std::ofstream* csv_ = nullptr;
    double csvStartMs_ = 0;
    PlotSamples* samples_ = nullptr;  // a watch with a plot
    // While a watch runs, the requests that were pending when it started:
    // their completions are not its samples. A slot leaves the set when its
    // request ends, so that the watch's own read may use it again.
    std::set<Slot*> beforeWatch_;
    bool watching_ = false;
    bool quiet_ = false;  // completions are not printed
    // A watch takes whole samples: Ctrl-C does not stop the waits of its
    // reads, only the watch between two samples.
    bool holdStop_ = false;
    // The request waited for is a step of a command made of many (selftest):
    // a stop takes it back instead of leaving it pending.
    bool takeBackOnStop_ = false;
    int commands_ = 0;
    int failed_ = 0;
    std::string firstFailure_;
    std::string reason_;
    bool quit_ = false;
    Listener preparedListener_;
    bool servePrepared_ = false;
    Listener preparedPanelListener_;
    SlotOwner slotOwner_;
    // Sees the monitor trace as well, while the panel shows it.
    std::function<void(const char*, const std::uint8_t*, std::uint16_t)> monitorTap_;
};

}  // namespace vhost
