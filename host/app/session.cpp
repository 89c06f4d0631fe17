/*
 * Turns command lines into requests on one card and reports how they ended. A line enters at
 * execute(), run() picks the command, and reads and writes go through request() into the host; the
 * outcome comes back through completed(), or through taken() when a request is withdrawn. Three
 * collections keyed by slot tie the two sides together: order_ lists the pending requests with the
 * newest last, background_ marks those that no command waits for, and results_ holds outcomes
 * until wait() collects them. Commands fail by returning false with the text in reason_, which
 * execute() prints and counts. start() has to succeed before commands can reach the card, and
 * shutdown() closes the channel.
 */
#include "app/session.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "bravik/bravik_host.h"
#include "bringup/selftest.h"
#include "modbus/map.h"
#include "runtime/card_points.h"
#include "runtime/echo.h"
#include "runtime/frames.h"
#include "vcard/virtual_card.h"

namespace vhost {

using namespace vortan;

namespace {

// Holds the signal's number, with 0 for no stop. The type is one that a signal handler may write
// while the loop reads it.
volatile std::sig_atomic_t StopFlag = 0;

}  // namespace

// A signal of 0 is stored as SIGINT, because 0 in the flag would read as no stop at all.
void Session::RequestStop(int signal) { StopFlag = signal != 0 ? signal : SIGINT; }
bool Session::StopRequested() { return StopFlag != 0; }
void Session::ClearStop() { StopFlag = 0; }
std::string Session::StopName() { return SignalName(StopFlag); }
int Session::StopSignal() { return StopFlag; }
// Any other number, 0 included, is named as Ctrl-C, so the text is meaningful only while a stop is
// set.
std::string Session::SignalName(int signal) {
    switch (signal) {
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "Ctrl-C";
    }
}

// Both limits are inclusive. On failure `out` keeps its value, so a default set by the caller
// survives.
bool Session::Number(const std::string& text, long lo, long hi, long& out) {
    auto v = bravik::ParseNumber(text);
    if (!v || *v < lo || *v > hi) return false;
    out = *v;
    return true;
}

namespace {

// Words are parted by white space and there is no quoting. A # starts a comment only at the
// beginning of a word: "read AI 3 # tank" gives three words, while "a#1.csv" stays whole.
std::vector<std::string> Split(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) {
        if (w[0] == '#') break;
        out.push_back(w);
    }
    return out;
}

std::string Lower(std::string s) { return bravik::LowerCase(std::move(s)); }

// The largest address a command takes; the card's own range is checked after.
constexpr long MaxAddress = 0x7FFFFFFF;

// The offset counts bytes, so element i is at 2 * i. Copying avoids reading a 16-bit value through
// a pointer that may not be aligned for it; the bytes are taken in the machine's own order.
std::uint16_t WordAt(const std::uint8_t* data, int offset) {
    std::uint16_t v;
    std::memcpy(&v, data + offset, 2);
    return v;
}

const char* Verb(std::int8_t command) {
    switch (command) {
        case CmdInitUnit: return "init unit";
        case CmdRead: return "read";
        case CmdWrite: return "write";
        default: return "request";
    }
}

}  // namespace

const char* Session::HelpText() {
    return "commands (TYPE is DI, DO, AI, AO or CN):\n"
           "  read TYPE [ADDRESS] [COUNT] [&]    read points (COUNT for AI and AO)\n"
           "  write TYPE ADDRESS VALUE [&]       write DO on|off, AO 0..4095, CN 0..65535\n"
           "  watch TYPE [ADDRESS] [COUNT] [TYPE ...] [every MS] [for MS] [csv FILE]\n"
           "        [plot FILE.png|FILE.svg]     sample points, to a CSV file and a plot\n"
           "  selftest                           the card end to end, wiring from [SelfTest]\n"
           "  stats | stats reset                the channel's counters\n"
           "  monitor 0|1|2|off                  trace every frame | all but reads | errors | none\n"
           "  cancel | abort                     take back the newest | every pending request\n"
           "  close | open                       close or reopen the channel\n"
           "  info                               driver block, data types, point names\n"
           "  sleep MS | wait                    run the loop for MS | until nothing is pending\n"
           "  serve [--listen ADDRESS:PORT] [--log-level requests|connections|errors|none]\n"
           "        [--panel] [--panel-listen ADDRESS:PORT] [--read-only]\n"
           "                                     Modbus TCP server on the card until Ctrl-C,\n"
           "                                     with the browser panel beside it\n"
           "  panel [--listen ADDRESS:PORT] [--read-only] [--rate HZ]\n"
           "                                     the test panel in a browser until Ctrl-C\n"
           "  help | quit\n"
           "  A trailing & leaves the request pending; a leading ! expects the command to fail.\n"
           "  Ctrl-C stops the running command (a watch keeps what it sampled); at the prompt\n"
           "  it also discards the line being typed, and Ctrl-D or quit leaves.\n";
}

Session::Session(const Settings& settings, Output& out)
    : settings_(settings), out_(out), host_(settings.timeUnitMs, *this) {}

// Keeps the reason of a failed command; execute() reports it with its place.
bool Session::fail(const std::string& reason) {
    // The result is false in every case, so a command can end with `return fail(...)` or `ok ||
    // fail(why)`.
    reason_ = reason;
    return false;
}

std::string Session::Describe(std::uint32_t driverError, int status) {
    return "driver error " + std::to_string(driverError) + " (" + DriverErrorName(driverError) +
           "), status " + std::to_string(status);
}

// The steps build on one another: attach, card configuration, channel, then unit. Failures are
// printed here because no execute() is running to report them. When the unit step fails after the
// channel was opened, the channel stays open until shutdown() closes it.
bool Session::start() {
    host_.attach();
    const DriverInfoBlock* info = host_.driverInfo();
    out_.banner(*info);
    if (host_.initCard(settings_) != 0) {
        out_.failure("start-up", "the driver refused the card configuration (board '" +
                                     settings_.boardName + "', port '" + settings_.portName +
                                     "', card '" + settings_.cardName + "')");
        return false;
    }
    // A 32-bit value needs at most 11 characters here: "0x", eight digits and the terminating
    // zero.
    char address[16];
    std::snprintf(address, sizeof address, "0x%X", static_cast<unsigned>(settings_.ioAddress));
    // Whoever reads the log must not take simulated signals for a plant's.
    bool simulated = settings_.ports == PortAccess::Virtual;
    out_.note("card",
              "card " + settings_.cardName + ": board " + settings_.boardName + " at " + address +
                  ", port " + settings_.portName +
                  (simulated ? "; the virtual card: simulated signals, not a plant's "
                               "(Ports = hardware in [Host] for the real card)"
                             : "; the real card through the I/O ports"),
              {{"virtualCard", simulated}});
    if (!openUnit()) {
        out_.failure("start-up", reason_);
        return false;
    }
    return true;
}

// Shared by start() and the `open` command. The unit is initialised by a request of its own, and
// completed() passes the unit it returns to the host, so this waits for that completion before a
// read or write can follow.
bool Session::openUnit() {
    std::uint32_t error = host_.openChannel(settings_);
    if (error != 0) {
        return fail("open channel " + settings_.channelName + ": driver error " +
                               std::to_string(error) + " (" + DriverErrorName(error) + ")");
    }
    out_.note("open", "channel " + settings_.channelName + " open with " +
                          std::to_string(settings_.units) + " unit rows");
    Slot* slot = host_.initUnit(settings_.unitAddress);
    if (slot == nullptr) return fail("no free request slot");
    order_.push_back(slot);
    return wait(slot, nullptr);
}

// Does nothing on a closed channel, so it may follow a `close` command or a start that failed
// early.
void Session::shutdown() {
    if (!host_.channelOpen()) return;
    std::uint32_t error = host_.closeChannel();
    if (error == 0) {
        out_.note("close", "channel " + settings_.channelName + " closed");
    } else {
        out_.failure("shut-down", "close channel: driver error " + std::to_string(error) + " (" +
                                      DriverErrorName(error) + ")");
    }
}

// Takes a finished request from the host: offers it to an owner, builds the view that is printed,
// feeds a running watch, and then leaves the outcome either to wait() or, for a background
// request, to the failure report.
void Session::completed(Slot& s) {
    // While `serve` or `panel` runs, and after it if requests were left over, the owner gets the
    // first look. A request it claims is not printed and leaves no result, but its slot is still
    // released here, so the owner must not release it.
    if (slotOwner_ && slotOwner_(s, true)) {
        host_.release(s);
        return;
    }
    RequestBlock* r = s.request;
    CompletionView c;
    c.verb = Verb(s.command);
    c.type = s.type;
    c.address = s.address;
    c.count = s.count;
    c.status = r->Status;
    c.driverError = r->DriverError;
    c.timeMs = r->Timing;
    // Both must be zero: a request can carry a status without a driver error, or the reverse.
    bool ok = c.status == 0 && c.driverError == 0;
    if (s.command == CmdInitUnit) {
        c.point = "unit " + settings_.unitAddress;
        c.type = r->DataType;
        if (ok) host_.useUnit(r->Unit);
    } else {
        c.point = host_.formatAddress(s.type, s.address, s.elementBits);
    }
    if (s.command == CmdRead && ok) {
        bool analog = s.type == TypeAI || s.type == TypeAO;
        // The count matters for analog reads alone. A digital or CN read yields one word.
        int elements = analog ? s.count : 1;
        bool digital = s.type == TypeDI || s.type == TypeDO;
        for (int i = 0; i < elements; ++i) {
            ValueView v;
            v.raw = WordAt(s.data, 2 * i);
            v.point = i == 0 ? c.point : host_.formatAddress(s.type, s.address + i, s.elementBits);
            if (digital) {
                // A digital read gives the whole word of the 16 points,
                // whatever point it names: the word is labelled by its
                // first point, and a point asked for follows as its own bit.
                v.point = host_.formatAddress(s.type, 0, s.elementBits);
                c.values.push_back(v);
                // Address 0 is also what a read without an address sends, so it gets the word
                // alone and no bit of its own.
                if (s.address != 0) {
                    ValueView b;
                    b.point = c.point;
                    // The shift binds tighter than the mask. For point 5 and a word of 0x0024,
                    // 0x0024 >> 5 is 1 and the bit is 1; for point 4 the shift gives 2 and the bit
                    // is 0.
                    b.raw = static_cast<std::uint16_t>(v.raw >> (s.address & 15) & 1);
                    b.bit = true;
                    c.values.push_back(b);
                }
                continue;
            }
            int channel = s.address + i;
            if (s.type == TypeAI) {
                // The gain table is consulted for channels 0 to 15; a higher channel falls back to
                // gain code 0 instead of reading past those entries.
                double range = vcard::InputRange(channel < 16 ? settings_.gains[channel] : 0);
                v.hasVolts = true;
                // The scale is bipolar, with 4096 steps over twice the range. With a range of 5,
                // raw 0 is -5 V, raw 2048 is 0 V and raw 4095 is about 4.9976 V, one step short of
                // the top.
                v.volts = v.raw * 2.0 * range / 4096.0 - range;
            } else if (s.type == TypeAO) {
                v.hasVolts = true;
                // Outputs are unipolar and divided by 4095, not 4096, so the highest code is
                // exactly 5 V; 2048 gives about 2.5006 V.
                v.volts = v.raw * 5.0 / 4095.0;
            }
            c.values.push_back(v);
        }
    } else if (s.command == CmdWrite) {
        ValueView v;
        v.point = c.point;
        // This is the value that was sent, not one read back from the card, and it is listed for a
        // failed write too.
        v.raw = s.value;
        c.values.push_back(v);
    }
    // A self-test step prints its own line; a pending request's completion
    // that comes meanwhile is still shown.
    if (!quiet_ || background_.count(&s) != 0) out_.completion(c);

    // The erase has to come first in this condition. Were watching_ tested first, a completion
    // outside a watch would leave its slot in the set, and a later request in the same slot would
    // be kept out of a watch's samples.
    bool watched = beforeWatch_.erase(&s) == 0 && watching_;
    if (csv_ != nullptr && watched && s.command == CmdRead && ok) {
        // The time is that of the completion, not of the submission. The plot samples below use
        // the same origin, so file and plot share one time axis.
        double t = host_.nowMs() - csvStartMs_;
        for (const auto& v : c.values) {
            *csv_ << static_cast<long>(t) << ',' << v.point << ',' << v.raw << ',';
            // Points without a voltage leave this last column empty, which keeps four columns in
            // each row.
            if (v.hasVolts) *csv_ << v.volts;
            *csv_ << '\n';
        }
    }
    if (samples_ != nullptr && watched && s.command == CmdRead && ok) {
        double t = host_.nowMs() - csvStartMs_;
        for (const auto& v : c.values) {
            // A point without volts is plotted by its raw value, and the flag tells the two kinds
            // apart.
            samples_->add(v.point, v.hasVolts, t, v.hasVolts ? v.volts : v.raw);
        }
    }

    order_.erase(std::remove(order_.begin(), order_.end(), &s), order_.end());
    // No command is waiting for a background request, so its failure is printed and counted here,
    // under the place it was submitted from. Its success needs nothing beyond the completion line
    // above.
    if (background_.erase(&s) != 0) {
        if (!ok) {
            std::string reason = std::string(c.verb) + " " + c.point + ": driver error " +
                                 std::to_string(c.driverError) + " (" +
                                 DriverErrorName(c.driverError) + ")";
            out_.failure(s.origin, reason);
            ++failed_;
            if (firstFailure_.empty()) firstFailure_ = s.origin + ": " + reason;
        }
    } else {
        // The entry stays until wait() or request() removes it. A leftover would be taken for the
        // outcome of the next request that gets this slot.
        Result& result = results_[&s];
        result = Result{ok, c.driverError, c.status, {}};
        for (const auto& v : c.values) {
            // For a digital read of a point other than 0 this stores two words, the whole word
            // first and the point's bit second: 0x0024 read at point 5 gives 0x0024 and 1.
            if (s.command == CmdRead) result.words.push_back(v.raw);
        }
    }
    // Release comes last: the code above still reads the slot and uses its address as a key, and
    // once released the slot can serve another request.
    host_.release(s);
}

// Called for a request that was withdrawn rather than finished. It leaves no result; the slot is
// struck from the four collections that may hold it, so that its address means nothing when the
// slot is used again.
void Session::taken(Slot& s, const char* how) {
    if (slotOwner_ && slotOwner_(s, false)) return;
    std::string point = s.command == CmdInitUnit
                            ? "unit " + settings_.unitAddress
                            : host_.formatAddress(s.type, s.address, s.elementBits);
    out_.taken(Verb(s.command), point, how, s.request->Status, s.sentWhenTaken,
               s.command == CmdWrite);
    order_.erase(std::remove(order_.begin(), order_.end(), &s), order_.end());
    background_.erase(&s);
    results_.erase(&s);
    beforeWatch_.erase(&s);
}

void Session::monitor(const char* label, const std::uint8_t* frame, std::uint16_t length) {
    // The tap is an extra listener: the frame still goes to the normal trace afterwards.
    if (monitorTap_) monitorTap_(label, frame, length);
    out_.monitor(label, frame, length);
}

// Runs the host's loop until the slot has a result, a stop is requested or the request limit
// passes. A request that is still with the module afterwards moves to background_, so that its
// late completion is reported and does not leave a result nobody collects.
bool Session::wait(Slot* slot, Result* result) {
    auto stop = [this] { return StopRequested() && !holdStop_; };
    bool done = host_.runUntil([&] { return results_.count(slot) != 0 || stop(); },
                               host_.requestLimitMs());
    // The loop also ends on a stop, so its answer alone does not prove a completion. When the
    // result and the stop arrive together, the result wins.
    done = done && results_.count(slot) != 0;
    if (!done && stop() && takeBackOnStop_) {
        // A step of a command made of many requests: the command stops, and
        // nothing of it may run later. The request is taken back; when the
        // module does not give it back, it is waited for to its end.
        if (host_.cancel(*slot) != 0) {
            // The stop flag is still set, so without this hold the second wait would end at once.
            // It is dropped again before returning, and later steps then see the stop.
            holdStop_ = true;
            done = host_.runUntil([&] { return results_.count(slot) != 0; },
                                  host_.requestLimitMs());
            holdStop_ = false;
            // The outcome is thrown away because the command ends as stopped in either case. A
            // write that could not be taken back may therefore have reached the card although this
            // returns false.
            results_.erase(slot);
            if (!done) background_.insert(slot);
        }
        return fail("stopped by " + StopName());
    }
    if (!done && stop()) {
        background_.insert(slot);
        return fail("stopped by " + StopName() +
                    "; the request stays pending (cancel or abort takes it back)");
    }
    if (!done) {
        // Its completion, should it come, is reported like a pending one's.
        background_.insert(slot);
        return fail("no completion within " +
                               std::to_string(static_cast<long>(host_.requestLimitMs())) +
                               " ms; the request stays pending (cancel or abort takes it back)");
    }
    // Copied before the erase, which destroys the stored entry.
    Result r = results_[slot];
    results_.erase(slot);
    if (result) *result = r;
    if (!r.ok) {
        return fail(Describe(r.driverError, r.status));
    }
    return true;
}

bool Session::needChannel() {
    if (host_.channelOpen()) return true;
    return fail("the channel is closed (open reopens it)");
}

// The common way to the card for reads and writes. In the foreground it returns once the request
// has ended or been given up, with the words in `result` if one is given; in the background it
// returns right after the submission, and a later failure is reported by completed().
bool Session::request(std::int8_t command, int type, int address, int count, std::uint16_t value,
                      bool background, const std::string& where, Result* result) {
    if (!needChannel()) return false;
    // Digital words travel as 16 one-bit elements, everything else as
    // 16-bit elements.
    bool digital = type == TypeDI || type == TypeDO;
    std::int16_t elementBits = digital ? 1 : 16;
    // A digital read asks for the 16 elements of a word whatever point was named, a write carries
    // one element, and other reads carry the count asked for.
    std::int16_t frameCount = static_cast<std::int16_t>(
        command == CmdRead ? (digital ? 16 : count) : 1);
    Slot* slot = host_.submit(command, type, address, frameCount, elementBits, value, where);
    if (slot == nullptr) return fail("too many pending requests");
    // The slot was submitted with the frame's count; from here it carries the caller's, which for
    // a digital read is 1 instead of 16.
    slot->count = static_cast<std::int16_t>(count);
    // A request completed inside the submission has been reported already.
    if (results_.count(slot) == 0) order_.push_back(slot);
    if (background) {
        // The request ended inside submit(), before it could be marked as background, so
        // completed() filed a result as for a waiting command. It is collected here, and a failure
        // becomes the command's own.
        if (results_.count(slot) != 0) {
            Result r = results_[slot];
            results_.erase(slot);
            if (!r.ok) {
                return fail("driver error " + std::to_string(r.driverError) + " (" +
                            DriverErrorName(r.driverError) + ")");
            }
            return true;
        }
        background_.insert(slot);
        return true;
    }
    return wait(slot, result);
}

// Parses and checks without sending anything. "read AI 3 4 &" gives type AI, address 3, count 4
// and background set; left out, the address is 0 and the count 1. The & has to be a word of its
// own and is removed before the arguments are counted.
bool Session::checkRead(const Args& a, ReadPlan& plan) {
    plan.background = !a.empty() && a.back() == "&";
    Args args(a.begin(), plan.background ? a.end() - 1 : a.end());
    if (args.size() < 2 || args.size() > 4) return fail("usage: read TYPE [ADDRESS] [COUNT] [&]");
    plan.type = TypeCode(args[1]);
    if (plan.type == 0) return fail(Quoted(args[1]) + " is not a data type (DI, DO, AI, AO, CN)");
    plan.address = 0;
    plan.count = 1;
    if (args.size() > 2 && !Number(args[2], 0, MaxAddress, plan.address)) {
        return fail(Quoted(args[2]) + " is not an address (a whole number from 0)");
    }
    bool analog = plan.type == TypeAI || plan.type == TypeAO;
    if (args.size() > 3) {
        if (!analog) return fail("a count is given for AI and AO only");
        // This is just the widest count the command accepts; pointsOnCard() below applies the
        // card's own range.
        if (!Number(args[3], 1, 128, plan.count)) {
            return fail(Quoted(args[3]) + " is not a count from 1 to 128");
        }
    }
    return pointsOnCard(plan.type, plan.address, plan.count);
}

// Expects a plan that passed checkRead(). Its limits, 0x7FFFFFFF for the address and 128 for the
// count, make the casts to int lossless.
bool Session::submitRead(const ReadPlan& plan, const std::string& where) {
    return request(CmdRead, plan.type, static_cast<int>(plan.address),
                   static_cast<int>(plan.count), 0, plan.background, where);
}

bool Session::cmdRead(const Args& a, const std::string& where) {
    ReadPlan plan;
    return checkRead(a, plan) && submitRead(plan, where);
}

// Nothing is submitted until type, address and value have passed, in that order. The value is
// compared in lower case, so "ON" works, while messages quote it as it was typed.
bool Session::cmdWrite(const Args& a, const std::string& where) {
    bool background = !a.empty() && a.back() == "&";
    Args args(a.begin(), background ? a.end() - 1 : a.end());
    if (args.size() != 4) return fail("usage: write TYPE ADDRESS VALUE [&]");
    int type = TypeCode(args[1]);
    if (type == 0) return fail(Quoted(args[1]) + " is not a data type (DI, DO, AI, AO, CN)");
    long address = 0, value = 0;
    if (!Number(args[2], 0, MaxAddress, address)) {
        return fail(Quoted(args[2]) + " is not an address (a whole number from 0)");
    }
    if (!pointsOnCard(type, address, 1)) return false;
    std::string v = Lower(args[3]);
    if (type == TypeDO) {
        if (v == "on" || v == "1") value = 1;
        else if (v == "off" || v == "0") value = 0;
        else return fail(Quoted(args[3]) + " is not on or off");
    } else if (type == TypeAO) {
        if (!Number(v, 0, 4095, value)) return fail(Quoted(args[3]) + " is not from 0 to 4095");
    } else if (!Number(v, 0, 65535, value)) {
        return fail(Quoted(args[3]) + " is not from 0 to 65535");
    }
    // The checks above keep the value within 0 to 65535, so the cast drops no bits.
    return request(CmdWrite, type, static_cast<int>(address), 1, static_cast<std::uint16_t>(value),
                   background, where);
}

bool Session::cmdStats(const Args& a) {
    bool reset = a.size() == 2 && a[1] == "reset";
    if (a.size() > 2 || (a.size() == 2 && !reset)) return fail("usage: stats [reset]");
    if (!needChannel()) return false;
    std::uint32_t error = 0;
    auto st = host_.statistics(reset, error);
    if (!st) return fail("statistics: driver error " + std::to_string(error));
    static const char* const meanings[] = {"requests given up", "retries", "rejected replies"};
    std::vector<StatRow> rows;
    for (int i = 0; i < CounterCount; ++i) {
        std::int32_t value = st->Counters[i];
        // The first three counters are listed even at zero; the others appear only once they have
        // counted something.
        if (i > 2 && value == 0) continue;
        std::string label = "-";
        // The index is tested before the label is touched, as there may be more counters than
        // labels. Without a label the row shows a dash.
        if (i < LabelCount && !st->Labels[i].isNull()) label = st->Labels[i].get();
        rows.push_back({i, label, i < 3 ? meanings[i] : "unused", value});
    }
    out_.stats(rows, reset);
    return true;
}

bool Session::cmdMonitor(const Args& a) {
    if (a.size() != 2) return fail("usage: monitor 0|1|2|off");
    if (!needChannel()) return false;
    std::optional<std::uint8_t> mode;
    long m = 0;
    // "off" leaves the mode empty, which is how the host is told to stop tracing; mode 0 is a real
    // mode and traces the most.
    if (a[1] != "off") {
        if (!Number(a[1], 0, 2, m)) return fail("usage: monitor 0|1|2|off");
        // Number() has limited the value to 0 to 2, which also keeps the lookup in `modes` below
        // within its three entries.
        mode = static_cast<std::uint8_t>(m);
    }
    std::uint32_t error = host_.setMonitor(mode);
    if (error != 0) return fail("monitor: driver error " + std::to_string(error));
    static const char* const modes[] = {"every frame", "every frame but those of reads",
                                        "frames around errors"};
    out_.note("monitor-mode", mode ? std::string("monitor on: ") + modes[*mode] : "monitor off",
              {{"mode", mode ? nlohmann::json(*mode) : nlohmann::json("off")}});
    return true;
}

bool Session::cmdCancel() {
    if (!needChannel()) return false;
    if (order_.empty()) return fail("no pending request to cancel");
    // The newest request is the last in order_. It is not removed here: taken() does that when the
    // request is withdrawn.
    Slot* s = order_.back();
    std::uint32_t error = host_.cancel(*s);
    if (error != 0) {
        return fail("cancel: driver error " + std::to_string(error) + " (" +
                               DriverErrorName(error) + ")");
    }
    return true;
}

bool Session::cmdAbort() {
    if (!needChannel()) return false;
    std::size_t before = order_.size();
    std::uint32_t error = host_.abort();
    if (error != 0) return fail("abort: driver error " + std::to_string(error));
    // The number is the shrinkage of order_ during the call, which relies on taken() striking each
    // withdrawn request. With three pending before and one left after, it says 2.
    out_.note("abort", "abort: " + std::to_string(before - order_.size()) +
                           " pending requests taken back");
    return true;
}

bool Session::cmdClose() {
    if (!needChannel()) return false;
    std::uint32_t error = host_.closeChannel();
    if (error != 0) return fail("close: driver error " + std::to_string(error));
    out_.note("close", "channel " + settings_.channelName + " closed");
    return true;
}

bool Session::cmdOpen() {
    if (host_.channelOpen()) return fail("the channel is open already");
    // Reopening repeats the unit's initialisation as well, not just the opening of the channel.
    return openUnit();
}

// Works on a closed channel too, since it does not ask for an open one.
bool Session::cmdInfo() {
    const DriverInfoBlock* info = host_.driverInfo();
    nlohmann::json types = nlohmann::json::array();
    for (int t = 1; t <= 5; ++t) {
        // The element widths match those request() uses, so the first and last names are written
        // as in the lines of reads and writes.
        std::int16_t bits = (t == TypeDI || t == TypeDO) ? 1 : 16;
        std::uint32_t error = 0;
        TypeInfo ti = host_.typeInfo(t, bits, error);
        types.push_back({{"code", t},
                         {"name", TypeName(t)},
                         {"elementBits", bits},
                         {"typeInfo", {ti.Word[0], ti.Word[1], ti.Word[2]}},
                         {"first", host_.formatAddress(t, 0, bits)},
                         {"last", host_.formatAddress(t, static_cast<std::int32_t>(CardPoints(t).last), bits)}});
    }
    out_.info(*info, types);
    if (settings_.ports == PortAccess::Virtual) {
        out_.note("card", "card " + settings_.cardName +
                              ": the virtual card, its signals simulated (Ports = virtual in [Host])",
                  {{"virtualCard", true}});
    } else {
        out_.note("card", "card " + settings_.cardName + ": the real card through the I/O ports",
                  {{"virtualCard", false}});
    }
    PrintModbusMap(out_, settings_.modbus);
    return true;
}

bool Session::cmdSleep(const Args& a) {
    long ms = 0;
    // The upper limit is one day in milliseconds: 24 * 3600 * 1000 = 86400000.
    if (a.size() != 2 || !Number(a[1], 0, 86400000, ms)) return fail("usage: sleep MS");
    // The host's loop runs during the sleep, so pending requests can complete and print. Being
    // stopped early is not a failure here, unlike in cmdWait().
    double start = host_.nowMs();
    // Ctrl-C ends the sleep early; that is what it was pressed for.
    if (host_.runUntil([] { return StopRequested(); }, static_cast<double>(ms))) {
        long slept = static_cast<long>(host_.nowMs() - start);
        out_.note("sleep", "sleep: stopped by " + StopName() + " after " + std::to_string(slept) + " ms",
                  {{"stopped", true}, {"ms", slept}});
    }
    return true;
}

// The limit of a single request covers the whole wait, however many are pending. A stop that
// arrives when nothing is pending any more still counts as success.
bool Session::cmdWait() {
    bool done = host_.runUntil([&] { return order_.empty() || StopRequested(); },
                               host_.requestLimitMs());
    if (!order_.empty() && StopRequested()) {
        return fail("stopped by " + StopName() + "; " + std::to_string(order_.size()) +
                    " requests still pending");
    }
    if (!done) return fail(std::to_string(order_.size()) + " requests still pending");
    return true;
}

bool Session::cmdSelfTest(const std::string& where) {
    if (!needChannel()) return false;
    // An empty text means the test passed; otherwise it is the reason.
    std::string why = RunSelfTest(*this, where);
    return why.empty() || fail(why);
}

bool Session::run(const Args& a, const std::string& where) {
    // Needs at least one word, which execute() guarantees by returning early on an empty line.
    const std::string& c = a[0];
    if (c == "read") return cmdRead(a, where);
    if (c == "write") return cmdWrite(a, where);
    if (c == "watch") return cmdWatch(a, where);
    if (c == "stats") return cmdStats(a);
    if (c == "monitor") return cmdMonitor(a);
    if (c == "sleep") return cmdSleep(a);
    // The commands that take no argument: a known one given arguments says
    // how it is used rather than that it is unknown.
    static const std::map<std::string, std::function<bool(Session&, const std::string&)>>
        bare = {
            {"cancel", [](Session& s, const std::string&) { return s.cmdCancel(); }},
            {"abort", [](Session& s, const std::string&) { return s.cmdAbort(); }},
            {"close", [](Session& s, const std::string&) { return s.cmdClose(); }},
            {"open", [](Session& s, const std::string&) { return s.cmdOpen(); }},
            {"info", [](Session& s, const std::string&) { return s.cmdInfo(); }},
            {"wait", [](Session& s, const std::string&) { return s.cmdWait(); }},
            {"selftest", [](Session& s, const std::string& w) { return s.cmdSelfTest(w); }},
        };
    if (auto b = bare.find(c); b != bare.end()) {
        // A trailing & counts as an argument too, so these commands cannot be put in the
        // background.
        if (a.size() != 1) return fail("usage: " + c + " (it takes no argument)");
        return b->second(*this, where);
    }
    if (c == "serve") return cmdServe(a);
    if (c == "panel") return cmdPanel(a);
    if (c == "help" || c == "?") {
        out_.note("help", HelpText());
        return true;
    }
    if (c == "quit" || c == "exit") {
        // "quit now" is more likely a slip than a wish to leave: it leaves
        // only when given alone.
        if (a.size() != 1) return fail("usage: " + c + " (it takes no argument)");
        // Leaves by setting a flag; the channel is not closed here.
        quit_ = true;
        return true;
    }
    return fail("unknown command " + Quoted(c) + " (help lists the commands)");
}

// The width has to agree with the one request() submits, so that a refused point is named the same
// way as a completed one.
std::string Session::pointName(int type, long address) {
    bool digital = type == TypeDI || type == TypeDO;
    return host_.formatAddress(type, static_cast<std::int32_t>(address), digital ? 1 : 16);
}

// Points the card does not have are refused here, with the card's range,
// rather than handed to the module.
bool Session::pointsOnCard(int type, long address, long count) {
    auto why = PointsOffCard(type, address, count,
                             [this](int t, long at) { return pointName(t, at); });
    return !why || fail(*why);
}

// One request on behalf of a command made of many: its completion is not printed, its words are
// returned, and a stop takes it back instead of leaving it pending. If a stop is already set,
// nothing is sent, unless holdStop_ lets the steps go on.
Session::Exchange Session::exchange(std::int8_t command, int type, int address, int count,
                                    std::uint16_t value, const std::string& where) {
    Exchange e;
    if (StopRequested() && !holdStop_) {
        e.stopped = true;
        e.reason = "stopped by " + StopName();
        return e;
    }
    Result r;
    quiet_ = true;
    takeBackOnStop_ = true;
    e.ok = request(command, type, address, count, value, false, where, &r);
    // Both flags cover this one request. Left set, they would silence later commands and change
    // what Ctrl-C does to their requests.
    takeBackOnStop_ = false;
    quiet_ = false;
    if (e.ok) e.words = r.words;
    else e.reason = reason_;
    // A request that completed although a stop came in is reported as ok and not as stopped; the
    // next exchange then refuses to start.
    e.stopped = !e.ok && StopRequested() && !holdStop_;
    return e;
}

// Ends early on a stop without saying so; a caller notices at its next exchange().
void Session::sleepMs(double ms) {
    host_.runUntil([this] { return StopRequested() && !holdStop_; }, ms);
}

// Runs one line and settles its outcome. Blank lines, comments and a lone ! succeed without being
// counted as commands. The mark may stand apart or be joined to the command: "! read XX" and
// "!read XX" both succeed, because XX is not a data type.
bool Session::execute(const std::string& line, const std::string& where) {
    Args args = Split(line);
    if (args.empty()) return true;
    bool expectFailure = false;
    if (args[0] == "!") {
        args.erase(args.begin());
        expectFailure = true;
    } else if (args[0][0] == '!') {
        args[0] = args[0].substr(1);
        expectFailure = true;
    }
    if (args.empty()) return true;
    // What earlier commands printed reaches a reader through a pipe before
    // this one runs (a long sleep or watch, say).
    out_.flush();
    ++commands_;
    // Cleared so that a reason left by an earlier command cannot show up under this one.
    reason_.clear();
    bool ok = run(args, where);
    if (expectFailure) {
        // A failure that was expected is noted with its reason and does not add to failed_.
        if (!ok) {
            out_.note("expected", "failed as expected: " + reason_, {{"where", where}});
            return true;
        }
        reason_ = "succeeded, but was expected to fail";
        ok = false;
    }
    if (!ok) {
        out_.failure(where, reason_);
        ++failed_;
        // The first failure is kept with its place, and later ones do not replace it. completed()
        // does the same for background requests.
        if (firstFailure_.empty()) firstFailure_ = where + ": " + reason_;
    }
    return ok;
}

}  // namespace vhost
