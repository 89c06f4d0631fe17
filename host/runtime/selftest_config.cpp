/*
 * Turns the [SelfTest] section into a SelfTestConfig. Each value is read through one of two
 * helpers that return nothing for an absent or a bad key, so the default from the struct stays; a
 * bad one also adds an error, and reading goes on.
 */
#include "runtime/selftest_config.h"

#include "runtime/echo.h"

namespace vhost {

// The settings loader looks up lower-cased names here, so a new key must be added in lower case or
// files using it are refused.
std::set<std::string> SelfTestKeys() {
    return {"digitalloopback", "ao0input", "ao1input", "tolerance",
            "settletime",      "counterload", "counterruns"};
}

SelfTestConfig LoadSelfTestConfig(const bravik::ConfigStore& config,
                                  std::vector<std::string>& errors) {
    const std::string section = "SelfTest";
    SelfTestConfig c;
    auto fail = [&](const std::string& key, const std::string& why) {
        errors.push_back(config.file() + ':' + std::to_string(config.line(section, key)) + ": [" +
                         section + "] " + key + ": " + why);
    };
    auto number = [&](const std::string& key, long lo, long hi) -> std::optional<long> {
        auto t = config.text(section, key);
        if (!t) return std::nullopt;
        auto parsed = bravik::ParseNumber(*t);
        // The 0 only gives v a value when parsing failed; the test of parsed comes first.
        long v = parsed.value_or(0);
        if (!parsed || v < lo || v > hi) {
            fail(key, Quoted(*t) + " is not a whole number from " + std::to_string(lo) + " to " +
                          std::to_string(hi));
            return std::nullopt;
        }
        return v;
    };
    auto flag = [&](const std::string& key) -> std::optional<bool> {
        auto t = config.text(section, key);
        if (!t) return std::nullopt;
        std::string v = bravik::LowerCase(*t);
        if (v == "yes" || v == "on" || v == "1") return true;
        if (v == "no" || v == "off" || v == "0") return false;
        fail(key, Quoted(*t) + " is not yes or no");
        return std::nullopt;
    };
    if (auto v = flag("DigitalLoopback")) c.digitalLoopback = *v;
    for (int ch = 0; ch < 2; ++ch) {
        // Builds the keys AO0Input and AO1Input; an output without one keeps -1.
        if (auto v = number("AO" + std::to_string(ch) + "Input", 0, 15)) {
            c.aoInput[ch] = static_cast<int>(*v);
        }
    }
    if (auto v = number("Tolerance", 0, 4095)) c.tolerance = static_cast<int>(*v);
    if (auto v = number("SettleTime", 0, 60000)) c.settleMs = static_cast<int>(*v);
    if (auto v = number("CounterLoad", 1, 65535)) c.counterLoad = static_cast<std::uint16_t>(*v);
    // Assigned without a test so that an absent key stays unset rather than becoming false.
    c.counterRuns = flag("CounterRuns");
    return c;
}

}  // namespace vhost
