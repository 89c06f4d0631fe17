#include "runtime/card_log.h"

#include <cstdio>
#include <memory>

namespace vhost {

namespace {

// Register offsets of the ACL-812PG outputs.
constexpr int Counter0 = 0;
constexpr int CounterControl = 3;
constexpr int Da0Low = 4, Da0High = 5, Da1Low = 6, Da1High = 7;
constexpr int DoLow = 13, DoHigh = 14;

struct State {
    int doLow = 0, doHigh = 0;
    int daLow[2] = {0, 0};
    int loadStep = 0;  // 1: low byte of a counter load next, 2: high byte
    int loadLow = 0;
};

}  // namespace

vcard::VirtualCard::Tracer CardLogTracer(std::ostream& out) {
    auto state = std::make_shared<State>();
    return [state, &out](bool write, int offset, std::uint8_t value) {
        if (!write) return;
        State& s = *state;
        char line[32] = "";
        switch (offset) {
            case DoLow:
                s.doLow = value;
                std::snprintf(line, sizeof line, "DO 0x%04X", s.doHigh << 8 | s.doLow);
                break;
            case DoHigh:
                s.doHigh = value;
                std::snprintf(line, sizeof line, "DO 0x%04X", s.doHigh << 8 | s.doLow);
                break;
            case Da0Low: s.daLow[0] = value; break;
            case Da1Low: s.daLow[1] = value; break;
            case Da0High:
            case Da1High: {
                int ch = offset == Da0High ? 0 : 1;
                std::snprintf(line, sizeof line, "AO%d %d", ch, (value & 0x0F) << 8 | s.daLow[ch]);
                break;
            }
            case CounterControl: s.loadStep = value == 0x30 ? 1 : 0; break;
            case Counter0:
                if (s.loadStep == 1) {
                    s.loadLow = value;
                    s.loadStep = 2;
                } else if (s.loadStep == 2) {
                    s.loadStep = 0;
                    std::snprintf(line, sizeof line, "CN %d", value << 8 | s.loadLow);
                }
                break;
            default: break;
        }
        if (line[0] != '\0') out << line << '\n' << std::flush;
    };
}

}  // namespace vhost
