/*
 * Models the card as a set of registers: port writes change the state, and port reads are answered
 * from it. Nothing runs in the background; counter, signals and walking inputs are worked out from
 * the clock when they are asked for. A conversion needs gain (offset 9), channel (10) and mode 1
 * (11) set before the trigger at offset 12, after which the result is read at offsets 4 and 5. The
 * configuration loader fills the settings all this depends on and gathers the errors it finds.
 */
#include "vcard/virtual_card.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace vcard {

namespace {

constexpr double Pi = 3.14159265358979323846;

// Milliseconds since the first call, not since program start. The starting point is shared by all
// cards that have no clock of their own.
double SteadyMs() {
    using namespace std::chrono;
    static const auto start = steady_clock::now();
    return duration<double, std::milli>(steady_clock::now() - start).count();
}

}  // namespace

// Gives half the span: code 1 means -2.5 V to +2.5 V. A code outside 0 to 4 gets the widest range.
double InputRange(int gainCode) {
    static const double ranges[5] = {5.0, 2.5, 1.25, 0.625, 0.3125};
    return (gainCode >= 0 && gainCode <= 4) ? ranges[gainCode] : 5.0;
}

std::optional<Signal> ParseSignal(const std::string& text) {
    std::istringstream in(text);
    std::string kind;
    if (!(in >> kind)) return std::nullopt;
    Signal s;
    std::vector<double> args;
    double v;
    while (in >> v) args.push_back(v);
    // The loop ends at the end of the text or at something unreadable, and only the first sets
    // eof. "sine 2 500ms" stops at the "m" and is refused.
    if (!in.eof()) return std::nullopt;  // something that is not a number
    // Both bounds are inclusive; an optional offset is the last argument. "sine 2 500 1" swings
    // between -1 V and 3 V every 500 ms.
    auto need = [&](std::size_t lo, std::size_t hi) { return args.size() >= lo && args.size() <= hi; };
    if (kind == "constant" && need(1, 1)) {
        s.kind = SignalKind::Constant;
        s.level = args[0];
    } else if ((kind == "sine" || kind == "ramp") && need(2, 3)) {
        s.kind = kind == "sine" ? SignalKind::Sine : SignalKind::Ramp;
        s.amplitude = args[0];
        s.periodMs = args[1];
        // inputVolts divides by the period, so zero must not get through.
        if (s.periodMs <= 0) return std::nullopt;
        if (args.size() == 3) s.level = args[2];
    } else if (kind == "noise" && need(1, 2)) {
        s.kind = SignalKind::Noise;
        s.amplitude = args[0];
        if (args.size() == 2) s.level = args[1];
    } else if ((kind == "da0" || kind == "da1") && need(0, 0)) {
        s.kind = kind == "da0" ? SignalKind::Da0 : SignalKind::Da1;
    } else {
        return std::nullopt;
    }
    return s;
}

// A bad value is reported and its setting keeps the default, so one pass finds the errors of
// several keys and the result is filled in either way. The caller has to look at `errors`.
CardConfig LoadCardConfig(const bravik::ConfigStore& config, std::vector<std::string>& errors) {
    const std::string section = "VirtualCard";
    CardConfig c;
    auto fail = [&](const std::string& key, const std::string& why) {
        std::ostringstream m;
        m << (config.file().empty() ? "<configuration>" : config.file()) << ':'
          << config.line(section, key) << ": [" << section << "] " << key << ": " << why;
        errors.push_back(m.str());
    };
    // A missing key leaves `out` as it was, which is how defaults survive. The whole text must be
    // a number: "12x" is refused because strtod stops at the "x".
    auto number = [&](const std::string& key, double lo, double hi, double& out) {
        auto t = config.text(section, key);
        if (!t) return;
        char* end = nullptr;
        double v = std::strtod(t->c_str(), &end);
        if (end == t->c_str() || *end != '\0' || v < lo || v > hi) {
            fail(key, "'" + *t + "' is not a number from " + std::to_string(lo) + " to " +
                          std::to_string(hi));
            return;
        }
        out = v;
    };
    // `number` writes doubles, so integer settings pass through these locals, which start with the
    // defaults. The later cast drops fractions: 2.7 polls become 2.
    double base = c.base, pattern = 0, polls = c.conversionPolls;
    if (auto t = config.text(section, "Base")) {
        auto v = bravik::ParseNumber(*t);
        if (!v || *v < 0 || *v > 0xFFFF) {
            fail("Base", "'" + *t + "' is not a port address");
        } else {
            base = static_cast<double>(*v);
        }
    }
    c.base = static_cast<std::int32_t>(base);
    if (auto t = config.text(section, "DigitalInputs")) {
        if (*t == "fixed") c.inputSource = DigitalInputSource::Fixed;
        else if (*t == "walk") c.inputSource = DigitalInputSource::Walking;
        else if (*t == "loopback") c.inputSource = DigitalInputSource::Loopback;
        else fail("DigitalInputs", "'" + *t + "' is not one of fixed, walk, loopback");
    }
    if (auto t = config.text(section, "InputPattern")) {
        auto v = bravik::ParseNumber(*t);
        if (!v || *v < 0 || *v > 0xFFFF) {
            fail("InputPattern", "'" + *t + "' is not a 16-bit pattern");
        } else {
            pattern = static_cast<double>(*v);
        }
    }
    c.inputPattern = static_cast<std::uint16_t>(pattern);
    // The lower bound of 1 matters because digitalInputs divides by the interval.
    number("WalkInterval", 1, 1e9, c.walkIntervalMs);
    number("ConversionPolls", 0, 1000, polls);
    c.conversionPolls = static_cast<int>(polls);
    // 0 is allowed and makes the counter stand still at its loaded value.
    number("CounterClock", 0, 1e7, c.counterClockHz);
    if (auto t = config.text(section, "RefuseLoad")) {
        auto v = bravik::ParseInt16(*t);
        if (!v) fail("RefuseLoad", "'" + *t + "' is not 0 or 1");
        else c.refuseLoad = *v != 0;
    }
    // Channels without a key keep the default signal, a constant 0 V.
    for (int ch = 0; ch < 16; ++ch) {
        std::string key = "AI" + std::to_string(ch);
        if (auto t = config.text(section, key)) {
            if (auto s = ParseSignal(*t)) c.analogInputs[ch] = *s;
            else fail(key, "'" + *t + "' is not a signal (constant V | sine AMP MS [OFS] | ramp AMP MS [OFS] | noise AMP [OFS] | da0 | da1)");
        }
    }
    return c;
}

VirtualCard::VirtualCard(CardConfig config, Clock clock)
    : config_(std::move(config)), clock_(std::move(clock)) {}

double VirtualCard::now() const { return clock_ ? clock_() : SteadyMs(); }

// Both arguments are ignored: ports are decoded against the configured base. `loaded_` is only
// reported; `in` and `out` do not test it.
std::int16_t VirtualCard::load(std::int32_t, std::int32_t) {
    if (config_.refuseLoad) return -1;
    loaded_ = true;
    return 1;
}

void VirtualCard::free(std::int32_t) { loaded_ = false; }

std::uint16_t VirtualCard::digitalInputs() const {
    switch (config_.inputSource) {
        case DigitalInputSource::Fixed: return config_.inputPattern;
        case DigitalInputSource::Loopback: return digitalOutputs();
        case DigitalInputSource::Walking: {
            // Rotates the pattern left by one bit per interval, starting over after 16. 0x8001
            // after one step is 0x0002 from the left shift and 0x0001 from the right one, so
            // 0x0003. The outer % 16 makes step 0 shift by 0 and return the pattern itself.
            auto steps = static_cast<unsigned>(now() / config_.walkIntervalMs) % 16u;
            // A pattern of 0 would have no bit to walk, so a single bit is used.
            std::uint16_t p = config_.inputPattern ? config_.inputPattern : 1;
            return static_cast<std::uint16_t>((p << steps) | (p >> ((16 - steps) % 16)));
        }
    }
    return 0;
}

double VirtualCard::inputVolts(int channel) const {
    // The mask wraps the channel into the 16 entries: 17 reads channel 1.
    const Signal& s = config_.analogInputs[channel & 15];
    double t = now();
    switch (s.kind) {
        case SignalKind::Constant: return s.level;
        case SignalKind::Sine: return s.level + s.amplitude * std::sin(2 * Pi * t / s.periodMs);
        case SignalKind::Ramp: {
            // Rises from level - amplitude to level + amplitude, then jumps back. With amplitude
            // 2, level 0 and period 1000, time 250 gives phase 0.25 and -1 V.
            double phase = std::fmod(t, s.periodMs) / s.periodMs;
            return s.level - s.amplitude + 2 * s.amplitude * phase;
        }
        case SignalKind::Noise: {
            // Each call advances the generator, even through this const method, so reading the
            // volts for display changes what the next conversion sees. The fixed seed repeats the
            // same sequence for the same calls. The lowest 8 bits are left out because they repeat
            // after short cycles in such a generator.
            noiseState_ = noiseState_ * 1103515245u + 12345u;
            double u = static_cast<double>((noiseState_ >> 8) & 0xFFFF) / 65535.0;
            return s.level + s.amplitude * (2 * u - 1);
        }
        // The outputs span 0 to 5 V, so at gain code 0 a looped-back output uses the upper half of
        // the converter: output 0 reads as 2048.
        case SignalKind::Da0: return analogOutputVolts(0);
        case SignalKind::Da1: return analogOutputVolts(1);
    }
    return 0;
}

// Bipolar 12-bit conversion over the range of the gain code, clipped at both
// ends: -range gives 0, +range gives 4095.
std::uint16_t VirtualCard::convert(int channel) const {
    double range = InputRange(gain_);
    // 2.5 V at gain code 0 gives 7.5 / 10 * 4096 = 3072. Clipping must precede the cast, since
    // converting a negative or too large double to an unsigned 16-bit value is undefined.
    double code = std::floor((inputVolts(channel) + range) / (2 * range) * 4096.0);
    if (code < 0) code = 0;
    if (code > 4095) code = 4095;
    return static_cast<std::uint16_t>(code);
}

// Counts down from the loaded value and wraps at 16 bits: loaded with 100 at 1000 Hz, after 150 ms
// it reads 65486. Until both bytes are loaded it stands still.
std::uint16_t VirtualCard::counter() const {
    if (!counting_) return countLoaded_;
    auto ticks = static_cast<std::uint64_t>((now() - countStartMs_) * config_.counterClockHz / 1000.0);
    return static_cast<std::uint16_t>(countLoaded_ - static_cast<std::uint16_t>(ticks & 0xFFFF));
}

std::uint8_t VirtualCard::in(std::int32_t port) {
    int offset = port - config_.base;
    std::uint8_t v = 0xFF;
    switch (offset) {
        case 0: {
            // Low and high byte come out in turn on the same port. A latched value serves both
            // reads and is dropped after the high one: 0x1234 gives 0x34, then 0x12. Without a
            // latch each byte is taken from the counter as it stands at that read.
            std::uint16_t c = latched_ ? *latched_ : counter();
            v = static_cast<std::uint8_t>(readHigh_ ? c >> 8 : c & 0xFF);
            if (readHigh_) latched_.reset();
            readHigh_ = !readHigh_;
            break;
        }
        case 4: v = static_cast<std::uint8_t>(adResult_ & 0xFF); break;
        case 5:
            // Each read uses up one busy answer, so with 3 polls the fourth read gives the high
            // bits. The result has 12 bits, so its high byte is at most 0x0F and cannot be
            // mistaken for the busy value 0x10.
            if (pollsLeft_ > 0) {
                --pollsLeft_;
                v = 0x10;
            } else {
                v = static_cast<std::uint8_t>(adResult_ >> 8);
            }
            break;
        case 6: v = static_cast<std::uint8_t>(digitalInputs() & 0xFF); break;
        case 7: v = static_cast<std::uint8_t>(digitalInputs() >> 8); break;
        default: break;
    }
    // Called after the read has taken effect, with the value handed back; for a write the tracer
    // runs before the state changes.
    if (tracer_) tracer_(false, offset, v);
    return v;
}

void VirtualCard::out(std::int32_t port, std::uint8_t value) {
    int offset = port - config_.base;
    if (tracer_) tracer_(true, offset, value);
    switch (offset) {
        case 0:
            // Bytes are accepted only after control word 0x30, low before high. Counting starts
            // with the high byte, and its time is the origin for counter(). Further bytes are
            // ignored until the next control word.
            if (loadingLow_) {
                countLoaded_ = static_cast<std::uint16_t>((countLoaded_ & 0xFF00) | value);
                loadingLow_ = false;
                loadingHigh_ = true;
            } else if (loadingHigh_) {
                countLoaded_ = static_cast<std::uint16_t>((countLoaded_ & 0x00FF) | value << 8);
                loadingHigh_ = false;
                counting_ = true;
                countStartMs_ = now();
            }
            break;
        case 3:
            if (value == 0x30) {  // counter 0, low then high, mode 0
                loadingLow_ = true;
                loadingHigh_ = false;
                counting_ = false;
                readHigh_ = false;
                latched_.reset();
            } else if (value == 0x00) {  // latch counter 0
                // Freezes the count for the next two reads and sets them to begin with the low
                // byte, even if an earlier pair was left half read.
                latched_ = counter();
                readHigh_ = false;
            }
            break;
        // The low byte is only held; the output changes when the high byte arrives, so it never
        // shows a mix of two values. 0x34 here and then 0x12 at offset 5 give 0x234, the upper
        // four bits being dropped.
        case 4: daLow_[0] = value; break;
        case 5: da_[0] = static_cast<std::uint16_t>((value & 0x0F) << 8 | daLow_[0]); break;
        case 6: daLow_[1] = value; break;
        case 7: da_[1] = static_cast<std::uint16_t>((value & 0x0F) << 8 | daLow_[1]); break;
        // A code above 4 is ignored and the previous gain stays.
        case 9: gain_ = value <= 4 ? value : gain_; break;
        case 10: mux_ = value & 0x0F; break;
        case 11: mode_ = value & 0x07; break;
        case 12:
            // The input is sampled at the trigger, so signal, gain or channel changes during the
            // busy polls do not alter the result. In other modes the trigger does nothing and the
            // old result stays.
            if (mode_ == 1) {
                adResult_ = convert(mux_);
                pollsLeft_ = config_.conversionPolls;
            }
            break;
        case 13: doLow_ = value; break;
        case 14: doHigh_ = value; break;
        default: break;
    }
}

}  // namespace vcard
