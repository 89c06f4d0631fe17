// A register-level model of the ACL-812PG card, used as a port backend so
// that the module runs end to end on any machine.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bravik/bravik_host.h"

namespace vcard {

enum class DigitalInputSource { Fixed, Walking, Loopback };

enum class SignalKind { Constant, Sine, Ramp, Noise, Da0, Da1 };

// An analog input signal in volts. Constant: `level`. Sine and ramp:
// `level` + `amplitude` shaped over `periodMs`. Noise: `level` plus
// uniform noise of `amplitude`. Da0/Da1: the D/A output looped back.
struct Signal {
    SignalKind kind = SignalKind::Constant;
    double level = 0.0;
    double amplitude = 0.0;
    double periodMs = 1000.0;
};

struct CardConfig {
    std::int32_t base = 0x220;
    bool refuseLoad = false;
    DigitalInputSource inputSource = DigitalInputSource::Fixed;
    std::uint16_t inputPattern = 0;
    double walkIntervalMs = 500.0;
    int conversionPolls = 3;       // reads of offset 5 with the busy bit set
    double counterClockHz = 1000;  // counter 0 ticks per second
    Signal analogInputs[16];
};

// Parses "constant V", "sine AMP PERIOD_MS [OFFSET]", "ramp AMP PERIOD_MS
// [OFFSET]", "noise AMP [OFFSET]", "da0" or "da1".
std::optional<Signal> ParseSignal(const std::string& text);

// Reads section "VirtualCard" of the host configuration. Every bad value is
// added to `errors` as "file:line: key: reason".
CardConfig LoadCardConfig(const bravik::ConfigStore& config, std::vector<std::string>& errors);

// Input range of the A/D converter by gain code 0 to 4: +-5 V down to +-0.3125 V.
double InputRange(int gainCode);

class VirtualCard : public bravik::PortBackend {
public:
    using Clock = std::function<double()>;  // milliseconds

    explicit VirtualCard(CardConfig config, Clock clock = {});

    std::int16_t load(std::int32_t ioAddress, std::int32_t portCount) override;
    void free(std::int32_t handle) override;
    std::uint8_t in(std::int32_t port) override;
    void out(std::int32_t port, std::uint8_t value) override;

    std::uint16_t digitalOutputs() const { return static_cast<std::uint16_t>(doHigh_ << 8 | doLow_); }
    std::uint16_t digitalInputs() const;
    std::uint16_t analogOutput(int channel) const { return da_[channel & 1]; }
    double analogOutputVolts(int channel) const { return analogOutput(channel) * 5.0 / 4095.0; }
    std::uint16_t counter() const;
    double inputVolts(int channel) const;
    int selectedChannel() const { return mux_; }
    int gainCode() const { return gain_; }
    bool loaded() const { return loaded_; }
    const CardConfig& config() const { return config_; }

    // Every access, when a tracer is set.
    using Tracer = std::function<void(bool write, int offset, std::uint8_t value)>;
    void setTracer(Tracer tracer) { tracer_ = std::move(tracer); }

private:
    double now() const;
    std::uint16_t convert(int channel) const;

    CardConfig config_;
    Clock clock_;
    Tracer tracer_;
    bool loaded_ = false;
    std::uint8_t doLow_ = 0, doHigh_ = 0;
    std::uint8_t daLow_[2] = {0, 0};
    std::uint16_t da_[2] = {0, 0};
    int mux_ = 0, gain_ = 0, mode_ = 0;
    std::uint16_t adResult_ = 0;
    int pollsLeft_ = 0;
    // Counter 0 of the 8253.
    bool loadingLow_ = false, loadingHigh_ = false;
    std::uint16_t countLoaded_ = 0;
    double countStartMs_ = 0;
    bool counting_ = false;
    std::optional<std::uint16_t> latched_;
    bool readHigh_ = false;
    mutable std::uint32_t noiseState_ = 12345;
};

}  // namespace vcard
