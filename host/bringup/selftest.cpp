/*
 * Exercises a card's digital outputs and inputs, D/A and A/D channels and counter by writing
 * values and reading them back, and reports each comparison as a PASS or FAIL step. RunSelfTest
 * builds one SelfTest object, whose run() goes through the digital, analog and counter phases in
 * that order. The phases send their traffic through write() and read(), which record failed
 * transfers themselves and turn a stop request into the shared stopped_ flag. Once that flag is
 * set no further phase starts, and stop() puts the outputs back instead of the normal summary.
 * Failed steps do not end the run; they are counted and the first one is kept for the returned
 * reason.
 */
#include "bringup/selftest.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "runtime/echo.h"
#include "vcard/virtual_card.h"
#include "vortan/driver.h"

namespace vhost {

using namespace vortan;

namespace {

std::string Hex(std::uint16_t w) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%04X", w);
    return b;
}

// Four decimals keep neighbouring D/A values apart in the report, since one step is 5/4095 V,
// about 0.0012 V.
std::string Volts(double v) {
    char b[24];
    std::snprintf(b, sizeof b, "%.4f V", v);
    return b;
}

// What a bipolar 12-bit A/D converter with range +-R gives for a voltage:
// the same arithmetic as the card, clipped at both ends.
int ExpectedCode(double volts, double range) {
    // With range 5, 0 V gives 2048, and +5 V gives 4096, which the clamp brings down to 4095.
    double code = std::floor((volts + range) / (2 * range) * 4096.0);
    return static_cast<int>(std::clamp(code, 0.0, 4095.0));
}

// The counters and flags only ever accumulate, so one object serves one run.
class SelfTest {
public:
    SelfTest(CardAccess& card, const std::string& where)
        : s_(card), cfg_(card.settings().selfTest), where_(where) {}

    // Returns an empty string only when the run was not stopped and no step failed. Skipped checks
    // do not make it fail.
    std::string run() {
        const Settings& st = s_.settings();
        char address[16];
        std::snprintf(address, sizeof address, "0x%X", static_cast<unsigned>(st.ioAddress));
        s_.output().note("selftest", "selftest: card " + st.cardName + " at " + address +
                                         " through channel " + st.channelName + ", wiring from " +
                                         st.file + " [SelfTest]");
        digital();
        // Only a stop keeps the next phase from running; a phase that returned early after a
        // failure does not.
        if (!stopped_) analog();
        if (!stopped_) counter();
        if (stopped_) return stop();
        std::string text = "selftest: " + std::to_string(steps_) + " steps, " +
                           std::to_string(steps_ - failed_) + " PASS, " + std::to_string(failed_) +
                           " FAIL, " + std::to_string(skipped_) + " skipped; " +
                           (writeFailed_ ? "a write failed, so outputs may not be at 0"
                                         : "outputs left at 0");
        s_.output().note("selftest-end", text,
                         {{"steps", steps_}, {"failed", failed_}, {"skipped", skipped_},
                          {"ok", failed_ == 0}});
        if (failed_ == 0) return "";
        return "selftest: " + std::to_string(failed_) + " of " + std::to_string(steps_) +
               " steps failed; first: " + firstFailure_;
    }

private:
    // A stop (Ctrl-C) came: no further step is sent. The outputs are left
    // as a finished self-test leaves them, every digital output off and
    // both D/A outputs at 0, with the stop held off for these writes only;
    // then the command fails, saying so.
    std::string stop() {
        std::string name = s_.stopName();
        s_.holdStop(true);
        bool clean = true;
        // One read at address 0 returns all 16 outputs as bits, so only those that are on need a
        // write: 0x0005 leads to writes for DO0 and DO2 alone.
        auto e = s_.exchange(CmdRead, TypeDO, 0, 1, 0, where_);
        if (e.ok && !e.words.empty()) {
            for (int n = 0; n < 16; ++n) {
                if ((e.words[0] >> n & 1) != 0) {
                    // The exchange stands before "&& clean" so that it is still sent after an
                    // earlier one failed; the other way round, short-circuiting would leave the
                    // remaining outputs on.
                    clean = s_.exchange(CmdWrite, TypeDO, n, 1, 0, where_).ok && clean;
                }
            }
        } else {
            clean = false;
        }
        for (int ch = 0; ch < 2; ++ch) clean = s_.exchange(CmdWrite, TypeAO, ch, 1, 0, where_).ok && clean;
        s_.holdStop(false);
        std::string text = "selftest: stopped by " + name + " after " + std::to_string(steps_) +
                           " steps (" + std::to_string(steps_ - failed_) + " PASS, " +
                           std::to_string(failed_) + " FAIL); nothing more was sent, " +
                           (clean ? "outputs set back to 0"
                                  : "a clean-up write failed, so outputs may not be at 0");
        s_.output().note("selftest-end", text,
                         {{"steps", steps_}, {"failed", failed_}, {"skipped", skipped_},
                          {"ok", false}, {"stopped", true}, {"outputsAtZero", clean}});
        return "selftest stopped by " + name + " after " + std::to_string(steps_) + " steps";
    }

    // The one place where steps are counted. Successful writes do not come here, so the total
    // covers comparisons and failed transfers.
    void step(const std::string& what, const std::string& expected, const std::string& got,
              bool pass) {
        ++steps_;
        if (!pass) {
            ++failed_;
            if (firstFailure_.empty()) firstFailure_ = what + ": expected " + expected + ", got " + got;
        }
        // snprintf cuts an overlong line to fit the buffer; the fields passed along with the note
        // keep the full texts.
        char line[256];
        std::snprintf(line, sizeof line, "  %-34s expected %-12s got %-10s %s", what.c_str(),
                      expected.c_str(), got.c_str(), pass ? "PASS" : "FAIL");
        s_.output().note("selftest-step", line,
                         {{"what", what}, {"expected", expected}, {"got", got}, {"pass", pass}});
        s_.output().flush();  // each step shows as it ends, also through a pipe
    }

    void skip(const std::string& what, const std::string& why) {
        // A phase can run on to its skip() after a stop made its writes return false; such a check
        // was interrupted, so it is not reported as skipped.
        if (stopped_) return;
        ++skipped_;
        s_.output().note("selftest-skip", "  " + what + ": skipped, " + why,
                         {{"what", what}, {"why", why}});
    }

    // A write; a failed one is a failed step of its own.
    bool write(int type, int address, std::uint16_t value, const std::string& what) {
        if (stopped_) return false;
        auto e = s_.exchange(CmdWrite, type, address, 1, value, where_);
        if (e.stopped) {
            stopped_ = true;
            return false;
        }
        if (!e.ok) {
            writeFailed_ = true;
            step(what, "ok", e.reason, false);
        }
        return e.ok;
    }

    // A read of one word; nullopt (and a failed step) when it failed.
    std::optional<std::uint16_t> read(int type, int address, const std::string& what,
                                      const std::string& expected) {
        if (stopped_) return std::nullopt;
        auto e = s_.exchange(CmdRead, type, address, 1, 0, where_);
        if (e.stopped) {
            stopped_ = true;
            return std::nullopt;
        }
        // An exchange that is ok but brought no words counts as failed too, which also guards the
        // access to words[0] below.
        if (!e.ok || e.words.empty()) {
            step(what, expected, e.ok ? "no data" : e.reason, false);
            return std::nullopt;
        }
        return e.words[0];
    }

    void settle() {
        if (cfg_.settleMs > 0 && !stopped_) s_.sleepMs(cfg_.settleMs);
    }

    // Switches outputs on or off one at a time, so that each write changes
    // exactly one output.
    bool setOutputs(std::uint16_t bits, bool on) {
        for (int n = 0; n < 16; ++n) {
            if (!(bits >> n & 1)) continue;
            if (!write(TypeDO, n, on ? 1 : 0,
                       "write " + s_.pointName(TypeDO, n) + (on ? " on" : " off"))) {
                return false;
            }
        }
        return true;
    }

    void checkWord(int type, const std::string& what, std::uint16_t expected) {
        if (auto got = read(type, 0, what, Hex(expected))) {
            step(what, Hex(expected), Hex(*got), *got == expected);
        }
    }

    void digital() {
        // From a known start: one write puts the output images on the card,
        // then every output that is on is switched off.
        if (!write(TypeDO, 0, 1, "write DO0 on") || !write(TypeDO, 0, 0, "write DO0 off")) return;
        // This image is not compared with anything; it only tells which outputs to switch off. The
        // expected text appears only if the read fails.
        auto image = read(TypeDO, 0, "DO read", "0x0000");
        if (!image) return;
        if (!setOutputs(*image, false)) return;
        checkWord(TypeDO, "DO all off", 0);
        if (!cfg_.digitalLoopback) {
            // Without the wiring the inputs say nothing about the outputs, so only the output word
            // is read back.
            checkPattern(0xA5C3, false);
            skip("digital loopback (DI n wired to DO n)",
                 "[SelfTest] DigitalLoopback is not set");
            return;
        }
        settle();
        checkWord(TypeDI, "DI with all DO off", 0);
        // One output at a time shows which wire is wrong: output 5 must give 0x0020, and if its
        // wire were swapped with that of output 6, the input word would be 0x0040.
        for (int n = 0; n < 16; ++n) {
            std::string name = s_.pointName(TypeDO, n);
            if (!write(TypeDO, n, 1, "write " + name + " on")) return;
            settle();
            checkWord(TypeDI, "DI with only " + name + " on", static_cast<std::uint16_t>(1u << n));
            if (!write(TypeDO, n, 0, "write " + name + " off")) return;
        }
        checkPattern(0xA5C3, true);
        // The bitwise complement of the first pattern, so over the two every point is checked both
        // on and off.
        checkPattern(0x5A3C, true);
    }

    void checkPattern(std::uint16_t pattern, bool inputs) {
        if (!setOutputs(pattern, true)) return;
        checkWord(TypeDO, "DO with pattern " + Hex(pattern), pattern);
        if (inputs) {
            settle();
            checkWord(TypeDI, "DI with DO pattern " + Hex(pattern), pattern);
        }
        // Runs whatever the comparisons gave, because the next pattern relies on starting with all
        // outputs off.
        setOutputs(pattern, false);
    }

    void analog() {
        const Settings& st = s_.settings();
        for (int ch = 0; ch < 2; ++ch) {
            std::string ao = s_.pointName(TypeAO, ch);
            int input = cfg_.aoInput[ch];
            // A negative input number means the output is not wired to an input; it then gets a
            // mid-scale read-back only.
            if (input < 0) {
                if (write(TypeAO, ch, 2048, "write " + ao + " <- 2048")) {
                    if (auto got = read(TypeAO, ch, ao + " read back", "2048")) {
                        step(ao + " read back", "2048", std::to_string(*got), *got == 2048);
                    }
                }
                write(TypeAO, ch, 0, "write " + ao + " <- 0");
                skip(ao + " loopback", "[SelfTest] AO" + std::to_string(ch) + "Input is not set");
                continue;
            }
            std::string ai = s_.pointName(TypeAI, input);
            double range = vcard::InputRange(st.gains[input]);
            // Values across the part of the D/A range that the input can
            // see at its gain.
            long top = std::min(4095L, static_cast<long>(std::floor(range / 5.0 * 4095.0)));
            for (int k = 0; k <= 4; ++k) {
                // Five evenly spaced values, rounded. With top 2047 and k = 2, 1023.5 becomes
                // 1024, which is 1.2503 V and, at range 2.5, an expected code of 3072.
                auto value = static_cast<std::uint16_t>(std::lround(static_cast<double>(top * k) / 4.0));
                double volts = value * 5.0 / 4095.0;
                std::string what = ai + " with " + ao + " <- " + std::to_string(value) + " (" +
                                   Volts(volts) + ")";
                if (!write(TypeAO, ch, value, "write " + ao + " <- " + std::to_string(value))) {
                    // Leaves only the loop, so the write of 0 below is still tried after a failed
                    // write; after a stop it sends nothing and stop() clears the output.
                    break;
                }
                settle();
                int expected = ExpectedCode(volts, range);
                std::string exp = std::to_string(expected) + " +-" + std::to_string(cfg_.tolerance);
                if (auto got = read(TypeAI, input, what, exp)) {
                    bool pass = std::abs(static_cast<int>(*got) - expected) <= cfg_.tolerance;
                    step(what, exp, std::to_string(*got), pass);
                }
            }
            write(TypeAO, ch, 0, "write " + ao + " <- 0");
        }
    }

    void counter() {
        const Settings& st = s_.settings();
        // When the setting is absent, the counter is expected to run only with virtual port
        // access.
        bool runs = cfg_.counterRuns.value_or(st.ports == PortAccess::Virtual);
        std::string load = std::to_string(cfg_.counterLoad);
        std::string cn = s_.pointName(TypeCN, 0);
        if (!write(TypeCN, 0, cfg_.counterLoad, "write " + cn + " <- " + load)) return;
        auto first = read(TypeCN, 0, cn + " after loading " + load, "<= " + load);
        if (!first) return;
        // The counter may already have counted down between the write and this read, so any value
        // up to the loaded one passes.
        step(cn + " after loading " + load, "<= " + load, std::to_string(*first),
             *first <= cfg_.counterLoad);
        if (!runs) {
            skip(cn + " counting down", "[SelfTest] CounterRuns is no");
            return;
        }
        s_.sleepMs(200);
        // A stop that came during the wait is taken up here, so that the second read is not sent.
        if (s_.stopRequested()) stopped_ = true;
        std::string what = cn + " 200 ms later";
        std::string exp = "< " + std::to_string(*first);
        if (auto second = read(TypeCN, 0, what, exp)) {
            step(what, exp, std::to_string(*second), *second < *first);
        }
    }

    CardAccess& s_;
    // A reference into the card's settings, which must therefore outlive this object.
    const SelfTestConfig& cfg_;
    std::string where_;
    int steps_ = 0;
    int failed_ = 0;
    int skipped_ = 0;
    // Set by a failed write in write() and never cleared; it selects the wording about the outputs
    // in the final summary.
    bool writeFailed_ = false;
    bool stopped_ = false;
    std::string firstFailure_;
};

}  // namespace

std::string RunSelfTest(CardAccess& card, const std::string& where) {
    return SelfTest(card, where).run();
}

}  // namespace vhost
