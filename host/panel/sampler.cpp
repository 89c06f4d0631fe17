/*
 * Reads the card's points in timed cycles, carries out the viewers' commands, and hands the
 * combined state to the hub as one JSON text. Control enters through turn(), which takes waiting
 * commands, asks back overdue writes and starts a cycle when one is due. Requests go out with a
 * unique origin string, and their results come back later through own(), which looks that string
 * up in groups_ and writes_. Those two hold what is still outstanding, and idle() judges by them.
 * After finish() no new cycle or command is accepted, but own() must still be called until idle()
 * holds, or waiting viewers stay unanswered.
 */
#include "panel/sampler.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "bringup/selftest.h"
#include "runtime/card_points.h"
#include "runtime/frames.h"
#include "vcard/virtual_card.h"
#include "vortan/driver.h"

namespace vhost {

using namespace vortan;

namespace {

// Marks a request as the panel's. own() claims a slot by this prefix alone, so an origin submitted
// here without it would be disowned and its result lost.
constexpr const char* OriginPrefix = "panel:";

std::string Describe(std::uint32_t driverError, int status) {
    return "driver error " + std::to_string(driverError) + " (" + DriverErrorName(driverError) +
           "), status " + std::to_string(status);
}

// Keeps three decimals for the page and the log: 12.34567 becomes 12.346.
double Rounded3(double v) { return std::round(v * 1000.0) / 1000.0; }

}  // namespace

// The rate is read from options_, not from the parameter, which has been moved from by then; this
// relies on options_ being declared before rateHz_ in the class. The clamp turns a rate of 60 into
// 50. Each group becomes one read request per cycle, starting at point 0.
PanelSampler::PanelSampler(ModuleHost& host, const Settings& settings, PanelHub& hub,
                           CardAccess& card, Output& out, PanelOptions options)
    : host_(host),
      settings_(settings),
      hub_(hub),
      card_(card),
      out_(out),
      options_(std::move(options)),
      rateHz_(std::clamp(options_.rateHz, PanelMinRateHz, PanelMaxRateHz)),
      groups_{{"DI", TypeDI, 16}, {"DO", TypeDO, 16}, {"AI", TypeAI, 16}, {"AO", TypeAO, 2},
              {"CN", TypeCN, 1}} {
    // Makes the first cycle due on the first turn().
    nextCycleMs_ = host_.nowMs();
    // A monitor mode the operator set before the panel is shown as such.
    if (auto mode = host_.monitorMode()) monitorMode_ = *mode;
    // Gives viewers a state to show before any cycle has run; its groups are marked as not sampled
    // yet.
    publish();
}

// True when no group waits for its read and no write waits for its answer. A write counts until
// own() has answered and erased it, even if its cancel was already asked for.
bool PanelSampler::idle() const {
    for (const Group& g : groups_) {
        if (g.pending) return false;
    }
    return writes_.empty();
}

// Commands come first, so a new rate or a write takes effect before this turn's cycle is
// considered. While the panel is stopping, the turn starts no cycle and returns a fixed wait of
// 100 ms.
double PanelSampler::turn() {
    for (PanelCommand& c : hub_.take()) command(c);
    takeBackLate();
    double now = host_.nowMs();
    if (finishing_) return 100;
    if (now >= nextCycleMs_) {
        bool running = std::any_of(std::begin(groups_), std::end(groups_),
                                   [](const Group& g) { return g.pending; });
        if (running) {
            // The card is slower than the rate: a cycle is not started on
            // top of the last one, so requests never pile up.
            ++skipped_;
            // Counted from now, not from the missed time: at 10 per second the next attempt comes
            // 100 ms from this turn.
            nextCycleMs_ = now + 1000.0 / rateHz_;
        } else {
            startCycle();
            // Adding the period to the planned time keeps the rhythm when a turn is a little late:
            // at 10 per second, a cycle due at 1000 but run at 1030 is followed by one at 1100.
            // Run at 1250, the next is due at 1250, not 1100, so missed cycles are not made up in
            // a burst.
            nextCycleMs_ = std::max(nextCycleMs_ + 1000.0 / rateHz_, now);
        }
    }
    // The clock is read again because starting a cycle takes time of its own; a due time already
    // past gives 0, not a negative wait.
    return std::max(0.0, nextCycleMs_ - host_.nowMs());
}

// Submits one read per group and returns without waiting for completion; own() fills in the
// results. A group that cannot be submitted gets a failed result on the spot, with its old words
// cleared.
void PanelSampler::startCycle() {
    cycleStartMs_ = host_.nowMs();
    ++cycles_;
    for (Group& g : groups_) {
        if (!host_.channelOpen()) {
            g.sampled = true;
            g.ok = false;
            g.words.clear();
            g.error = "the channel is closed";
            g.driverError = 0;
            g.status = 0;
            g.atMs = cycleStartMs_;
            continue;
        }
        bool digital = g.type == TypeDI || g.type == TypeDO;
        // The growing number makes each origin unique, so a late result of an earlier read cannot
        // be taken for this one.
        g.origin = OriginPrefix + std::string("read:") + std::to_string(++sequence_);
        // The group is marked as pending before submit(), so that own() can match the result
        // however early it is delivered; without a slot, the mark and the count are undone.
        g.pending = true;
        ++requests_;
        Slot* slot = host_.submit(CmdRead, g.type, 0, static_cast<std::int16_t>(g.count),
                                  static_cast<std::int16_t>(digital ? 1 : 16), 0, g.origin);
        if (slot == nullptr) {
            --requests_;
            g.pending = false;
            g.sampled = true;
            g.ok = false;
            g.words.clear();
            g.error = "no free request slot";
            g.atMs = cycleStartMs_;
        }
    }
    host_.runUntil([] { return false; }, 0);  // the first Receive at once
    // When no group got a request out, no result will reach own() to publish the cycle, so the
    // failures are published here.
    if (idle()) publish();
}

// Settles one request: a group's read, a write, or one of the panel's that is no longer known.
// True means the slot was the panel's, even if nothing was waiting for it. `completed` is false
// for a request taken back, which is treated as a failure whatever its status says.
bool PanelSampler::own(Slot& slot, bool completed) {
    if (slot.origin.rfind(OriginPrefix, 0) != 0) return false;
    int status = slot.request->Status;
    // The driver's error is taken from completed requests only; for one taken back it is reported
    // as 0, and the text tells what happened instead.
    std::uint32_t driverError = completed ? slot.request->DriverError : 0;
    bool ok = completed && status == 0 && driverError == 0;
    for (Group& g : groups_) {
        if (!g.pending || g.origin != slot.origin) continue;
        g.pending = false;
        g.sampled = true;
        g.ok = ok;
        g.status = status;
        g.driverError = driverError;
        g.atMs = host_.nowMs();
        g.words.clear();
        if (ok) {
            // Analog groups return one word per point, so AI gives 16 and AO 2. The 16 digital
            // points of DI or DO share a single word, and the counter is one word as well.
            int words = g.type == TypeAI || g.type == TypeAO ? g.count : 1;
            for (int i = 0; i < words; ++i) {
                std::uint16_t w;
                std::memcpy(&w, slot.data + 2 * i, 2);
                g.words.push_back(w);
            }
            g.error.clear();
        } else {
            g.error = "read " + std::string(g.name) + ": " +
                      (completed ? Describe(driverError, status)
                                 : std::string("taken back without completion"));
            hub_.log({{"kind", "error"},
                      {"point", g.name},
                      {"text", g.error},
                      {"driverError", driverError},
                      {"meaning", DriverErrorName(driverError)},
                      {"t", Rounded3(g.atMs)}});
        }
        // The state is published once the last group of the cycle has settled, not after each
        // read, so viewers do not see a half-finished cycle. Failed and taken-back reads count as
        // settled too.
        bool cycleDone = std::none_of(std::begin(groups_), std::end(groups_),
                                      [](const Group& x) { return x.pending; });
        if (cycleDone) {
            lastCycleMs_ = host_.nowMs() - cycleStartMs_;
            publish();
        }
        return true;
    }
    auto w = writes_.find(slot.origin);
    if (w == writes_.end()) return true;  // one of ours given up already
    std::string outcome;
    if (ok) {
        outcome = "ok";
    } else if (completed) {
        outcome = Describe(driverError, status);
    } else {
        // Taken back (its deadline passed, or the panel stops): whether the
        // card has it depends on whether its frame went out.
        int sent = slot.sentWhenTaken;
        outcome = finishing_ ? "the panel is stopping; " : "no completion within " + std::to_string(static_cast<long>(options_.answerWaitMs)) + " ms; ";
        outcome += sent == 0 ? "taken back from the module before its frame reached the card: not carried out"
                             : "taken back from the module after " + std::to_string(sent) +
                                   (sent == 1 ? " transmission" : " transmissions") +
                                   " to the card without a confirmed reply: the card may have it";
    }
    nlohmann::json answer = {{"ok", ok}, {"what", w->second.what}};
    if (!ok) {
        answer["error"] = w->second.what + ": " + outcome;
        answer["driverError"] = driverError;
        answer["meaning"] = DriverErrorName(driverError);
    }
    out_.note("panel-write", "panel: " + w->second.what + " from " + w->second.who + ": " + outcome,
              {{"what", w->second.what}, {"from", w->second.who}, {"ok", ok},
               {"driverError", driverError}},
              ok ? 6 : 4);
    if (!ok) {
        hub_.log({{"kind", "error"},
                  {"text", answer["error"]},
                  {"driverError", driverError},
                  {"meaning", DriverErrorName(driverError)}});
    }
    // The viewer is answered before the entry is erased, because the callback lives in it and `w`
    // is invalid afterwards.
    if (w->second.done) w->second.done(answer);
    writes_.erase(w);
    return true;
}

// A write the module has not completed by its deadline (requests ahead of
// it with the module, a slow card) is taken back with the module's Cancel,
// as the Modbus gateway does: its viewer is answered only then, by own(),
// so nothing answered "not carried out" reaches the card later. One the
// module does not give back is completed by it, and answered then.
void PanelSampler::takeBackLate() {
    if (writes_.empty()) return;
    double now = host_.nowMs();
    // The origins are gathered first and cancelled afterwards: own() erases from writes_, so a
    // cancel that led to it from inside this loop could invalidate the iteration.
    std::vector<std::string> late;
    for (auto& [origin, w] : writes_) {
        // A write is asked back once. Asked for at 2000 with a wait of 5000 ms, it is late from
        // 7000 on; if the module keeps it, later turns leave it alone and wait for its completion.
        if (w.askedBack || now < w.deadlineMs) continue;
        w.askedBack = true;
        late.push_back(origin);
    }
    if (late.empty()) return;
    for (Slot* s : host_.pending()) {
        if (std::find(late.begin(), late.end(), s->origin) != late.end()) host_.cancel(*s);
    }
}

// Refuses or carries out one viewer's command on the module's thread. Each refusal answers at once
// and ends the command. A write that passes the checks is answered later, through own(); the
// others are answered before this returns.
void PanelSampler::command(PanelCommand& c) {
    auto refuse = [&c](const std::string& why, int http = 409) {
        c.answer({{"ok", false}, {"error", why}, {"http", http}});
    };
    if (finishing_) return refuse("the panel is stopping: not carried out", 503);
    if (std::chrono::steady_clock::now() > c.takeBy) {
        // The loop was held up (a self-test) long past the viewer's request.
        hub_.log({{"kind", "error"},
                  {"text", "a request from " + c.who + " came too late and was not carried out"}});
        return refuse("the program was busy (a self-test) when it came: not carried out", 503);
    }
    switch (c.kind) {
        case PanelCommand::Write:
            if (options_.readOnly) return refuse("the panel is read-only: nothing is written", 403);
            return submitWrite(c);
        case PanelCommand::Rate: {
            // The rate is every viewer's: a read-only viewer does not set it.
            if (options_.readOnly) return refuse("the panel is read-only: the sampling rate is not changed", 403);
            // The value arrives in thousandths of a hertz: 2500 means 2.5 per second.
            double hz = static_cast<double>(c.value) / 1000.0;
            if (!(hz >= PanelMinRateHz && hz <= PanelMaxRateHz)) {
                return refuse("the rate must be from 0.5 to 50 per second");
            }
            rateHz_ = hz;
            // A faster rate takes hold at once: going from 0.5 to 50 per second pulls a cycle that
            // was 1500 ms away to 20 ms from now. With a slower rate the cycle already planned
            // keeps its time, and the longer period applies after it.
            nextCycleMs_ = std::min(nextCycleMs_, host_.nowMs() + 1000.0 / rateHz_);
            // The state is published before the viewer is answered, so that
            // what it reads next already shows the change.
            publish();
            c.answer({{"ok", true}, {"rateHz", rateHz_}});
            return;
        }
        case PanelCommand::Monitor: {
            // The monitor trace changes what the program logs for every
            // viewer and the journal: a read-only viewer does not set it.
            if (options_.readOnly) return refuse("the panel is read-only: the monitor mode is not changed", 403);
            if (c.value < -1 || c.value > 2) return refuse("the monitor mode is 0, 1, 2 or off");
            if (!host_.channelOpen()) return refuse("the channel is closed");
            // Left empty for -1, which switches the monitor off; 0 is a mode of its own and is
            // passed on as such.
            std::optional<std::uint8_t> mode;
            if (c.value >= 0) mode = static_cast<std::uint8_t>(c.value);
            std::uint32_t error = host_.setMonitor(mode);
            if (error != 0) return refuse("monitor: " + Describe(error, 0));
            // Set only after the module accepted the mode, so a refused change leaves the shown
            // mode as it was.
            monitorMode_ = static_cast<int>(c.value);
            out_.note("panel-monitor",
                      "panel: monitor " + (mode ? std::to_string(*mode) : std::string("off")) +
                          " from " + c.who,
                      {{"mode", monitorMode_}, {"from", c.who}});
            publish();
            c.answer({{"ok", true}, {"mode", monitorMode_}});
            return;
        }
        case PanelCommand::ResetStats: {
            if (options_.readOnly) return refuse("the panel is read-only: nothing is reset", 403);
            if (!host_.channelOpen()) return refuse("the channel is closed");
            std::uint32_t error = 0;
            if (!host_.statistics(true, error)) return refuse("statistics: " + Describe(error, 0));
            // Publishing reads the counters afresh, so viewers see them as they stand after the
            // reset.
            publish();
            c.answer({{"ok", true}});
            return;
        }
        case PanelCommand::SelfTest:
            if (options_.readOnly) return refuse("the panel is read-only: the self-test drives the outputs", 403);
            if (!options_.selfTestRefused.empty()) return refuse(options_.selfTestRefused);
            return runSelfTest(c);
    }
}

// Checks the type, the point, the value and the channel before anything is recorded, so a refused
// write leaves no entry behind. An accepted one is entered in writes_ with its deadline and
// answered when own() settles it.
void PanelSampler::submitWrite(PanelCommand& c) {
    auto refuse = [&c](const std::string& why) {
        c.answer({{"ok", false}, {"error", why}});
    };
    if (c.type != TypeDO && c.type != TypeAO && c.type != TypeCN) {
        return refuse("only DO, AO and CN are written");
    }
    auto off = PointsOffCard(c.type, c.address, 1,
                             [this](int t, long a) { return card_.pointName(t, a); });
    if (off) return refuse(*off);
    // The highest value each type takes: 1 for a digital output, 4095 for a D/A channel, 65535 for
    // the counter. An AO value of 4096 is refused here; the limits also guarantee that the cast to
    // 16 bits below loses nothing.
    long hi = c.type == TypeDO ? 1 : c.type == TypeAO ? 4095 : 65535;
    if (c.value < 0 || c.value > hi) {
        return refuse("the value must be from 0 to " + std::to_string(hi));
    }
    if (!host_.channelOpen()) return refuse("the channel is closed");
    std::string what = "write " + card_.pointName(c.type, c.address) + " <- " +
                       std::to_string(c.value);
    std::string origin = OriginPrefix + std::string("write:") + std::to_string(++sequence_);
    bool digital = c.type == TypeDO;
    Write w;
    // The right to answer moves from the command into the write, because the command is gone long
    // before the module completes. From here on the answer must go through the entry in writes_,
    // not through `c`.
    w.done = std::move(c.done);
    c.done = nullptr;
    w.what = what;
    w.who = c.who;
    w.deadlineMs = host_.nowMs() + options_.answerWaitMs;
    // Entered before submit(), so that own() finds the write however early its result is
    // delivered.
    writes_.emplace(origin, std::move(w));
    ++requests_;
    Slot* slot = host_.submit(CmdWrite, c.type, c.address, 1,
                              static_cast<std::int16_t>(digital ? 1 : 16),
                              static_cast<std::uint16_t>(c.value), origin);
    if (slot == nullptr) {
        --requests_;
        // Looked up again instead of kept from the insertion: if own() had already settled the
        // write, the entry would be gone and must not be answered twice.
        auto it = writes_.find(origin);
        if (it != writes_.end()) {
            it->second.done({{"ok", false}, {"error", what + ": no free request slot"}});
            writes_.erase(it);
        }
        return;
    }
    host_.runUntil([] { return false; }, 0);
}

// Runs the whole self-test within this call, so no sampling or other command is handled by turn()
// until it ends. Its outcome reaches viewers through the published state, not through the answer.
void PanelSampler::runSelfTest(PanelCommand& c) {
    if (!host_.channelOpen()) {
        c.answer({{"ok", false}, {"error", "the channel is closed"}});
        return;
    }
    // Answered before the test starts, since the viewer would otherwise wait for its whole length;
    // the answer says that it started, not that it passed.
    c.answer({{"ok", true}, {"started", true}});
    out_.note("panel-selftest", "panel: selftest from " + c.who, {{"from", c.who}});
    selfTestRunning_ = true;
    // Must come before the test: nothing else here publishes while it blocks the thread, so this
    // is what lets the page show it as running.
    publish();
    // The self-test drives the card request by request through the same
    // host; the sampling waits meanwhile and the page shows it paused.
    std::string why = RunSelfTest(card_, "panel");
    selfTestRunning_ = false;
    // An empty reason means the test passed.
    lastSelfTest_ = {{"ok", why.empty()}, {"reason", why}};
    if (!why.empty()) hub_.log({{"kind", "error"}, {"text", why}});
    // Makes a cycle due at the next turn, so that the values shown soon reflect what the test left
    // on the card.
    nextCycleMs_ = host_.nowMs();
    // A monitor mode the operator set before the panel is shown as such.
    if (auto mode = host_.monitorMode()) monitorMode_ = *mode;
    publish();
}

// The label decides whether the frame is decoded as a reply or as a request; a null label becomes
// an empty string first. The raw bytes go out in hex beside the decoded text.
void PanelSampler::monitor(const char* label, const std::uint8_t* frame, std::uint16_t length) {
    std::string l = label != nullptr ? label : "";
    DecodedFrame d = IsReplyLabel(l) ? DecodeReplyFrame(frame, length)
                                     : DecodeRequestFrame(frame, length);
    hub_.log({{"kind", "monitor"},
              {"label", l},
              {"frame", Hex(frame, length)},
              {"text", d.text},
              {"t", Rounded3(host_.nowMs())}});
}

void PanelSampler::note(const std::string& event, const std::string& text,
                        const nlohmann::json& extra) {
    nlohmann::json line = {{"kind", event}, {"text", text}, {"t", Rounded3(host_.nowMs())}};
    if (extra.is_object()) line["extra"] = extra;
    hub_.log(std::move(line));
}

// Cancels what is outstanding but does not wait for it: entries stay in groups_ and writes_ until
// own() settles them, so idle() may still be false on return.
void PanelSampler::finish() {
    // Set before the queue is drained, so that command() refuses each waiting command with an
    // answer instead of starting it.
    finishing_ = true;
    for (PanelCommand& c : hub_.take()) command(c);
    // What the panel still has with the module is taken back: a stopped
    // panel leaves nothing behind that could reach the card later.
    std::vector<std::string> ours;
    for (const Group& g : groups_) {
        if (g.pending) ours.push_back(g.origin);
    }
    for (const auto& [origin, w] : writes_) {
        // One the module would not give back before is completed by it.
        if (!w.askedBack) ours.push_back(origin);
    }
    for (Slot* s : host_.pending()) {
        if (std::find(ours.begin(), ours.end(), s->origin) != ours.end()) host_.cancel(*s);
    }
}

// Builds one group's part of the state. A group not sampled yet takes the failure branch too, with
// an empty error and no time, so the page can tell it from a failed read by `sampled`.
nlohmann::json PanelSampler::groupJson(const Group& g) const {
    nlohmann::json j = {{"ok", g.ok}, {"sampled", g.sampled}, {"pending", g.pending}};
    if (g.sampled) j["at"] = Rounded3(g.atMs);
    if (!g.ok) {
        // A failed read shows its error and no value: an old value must
        // not look current.
        j["error"] = g.error;
        j["driverError"] = g.driverError;
        j["meaning"] = DriverErrorName(g.driverError);
        j["status"] = g.status;
        j["words"] = nullptr;
        return j;
    }
    j["words"] = g.words;
    if (g.type == TypeAI || g.type == TypeAO) {
        std::vector<double> volts;
        for (std::size_t i = 0; i < g.words.size(); ++i) {
            double v;
            if (g.type == TypeAI) {
                double range = vcard::InputRange(settings_.gains[i & 15]);
                // Maps 0 to 4096 onto minus to plus the input's range. With a range of 5, a word
                // of 0 is -5 V, 2048 is 0 V and 4095 is 4.99756 V, just short of the top.
                v = g.words[i] * 2.0 * range / 4096.0 - range;
            } else {
                // The outputs run from 0 to 5 V, with 4095 as full scale: a word of 819 is exactly
                // 1 V.
                v = g.words[i] * 5.0 / 4095.0;
            }
            volts.push_back(std::round(v * 1e5) / 1e5);
        }
        j["volts"] = volts;
    }
    if (g.type == TypeAI) {
        std::vector<double> ranges;
        for (int i = 0; i < 16; ++i) ranges.push_back(vcard::InputRange(settings_.gains[i]));
        j["ranges"] = ranges;
    }
    return j;
}

// Rebuilds the whole state from the current members and replaces nothing piecemeal, so a caller
// must update its members before calling. With the channel closed the statistics are an empty
// array.
void PanelSampler::publish() {
    char address[16];
    std::snprintf(address, sizeof address, "0x%X", static_cast<unsigned>(settings_.ioAddress));
    nlohmann::json points = nlohmann::json::object();
    for (const Group& g : groups_) points[g.name] = groupJson(g);
    nlohmann::json stats = nlohmann::json::array();
    if (host_.channelOpen()) {
        std::uint32_t error = 0;
        if (auto st = host_.statistics(false, error)) {
            static const char* const meanings[] = {"requests given up", "retries",
                                                   "rejected replies"};
            for (int i = 0; i < CounterCount; ++i) {
                std::int32_t value = st->Counters[i];
                // The first three counters have a known meaning and are listed even at zero; the
                // rest appear only once they are non-zero.
                if (i > 2 && value == 0) continue;
                std::string label = "-";
                // An index past the labels, or a null label, keeps the "-".
                if (i < LabelCount && !st->Labels[i].isNull()) label = st->Labels[i].get();
                stats.push_back({{"index", i},
                                 {"label", label},
                                 {"meaning", i < 3 ? meanings[i] : "unused"},
                                 {"value", value}});
            }
        }
    }
    nlohmann::json state = {
        {"t", Rounded3(host_.nowMs())},
        {"rateHz", rateHz_},
        {"cycles", cycles_},
        {"requests", requests_},
        {"skipped", skipped_},
        {"cycleMs", Rounded3(lastCycleMs_)},
        {"readOnly", options_.readOnly},
        {"monitor", monitorMode_},
        {"selfTest",
         {{"running", selfTestRunning_},
          {"allowed", options_.selfTestRefused.empty() && !options_.readOnly},
          {"refused", options_.selfTestRefused},
          {"last", lastSelfTest_}}},
        {"card",
         {{"name", settings_.cardName},
          {"board", settings_.boardName},
          {"address", address},
          {"port", settings_.portName},
          {"ports", settings_.ports == PortAccess::Virtual ? "virtual card" : "real I/O ports"},
          {"config", settings_.file},
          {"channel", settings_.channelName},
          {"open", host_.channelOpen()},
          {"timeUnitMs", settings_.timeUnitMs}}},
        {"points", points},
        {"stats", stats},
        {"viewers", hub_.viewers()},
    };
    // Names and error texts may hold bytes that are not valid UTF-8. The replace handler
    // substitutes them, where the default would throw and end the turn.
    hub_.publish(state.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace vhost
