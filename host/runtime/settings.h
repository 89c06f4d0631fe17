// The host program's configuration: one INI file with the host's side (card,
// board, port, channel, timing, port backend), the driver's section "VORTAN",
// the virtual card's section "VirtualCard" and the self-test's "SelfTest".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/selftest_config.h"
#include "vcard/virtual_card.h"

namespace vhost {

enum class PortAccess { Virtual, Hardware };

// Which lines the Modbus server writes: every request, only those that end
// with an exception or whose answer is lost, or none (start and end only).
enum class ModbusLog { Requests, Connections, Errors, None };
bool ParseModbusLog(const std::string& text, ModbusLog& out);
const char* ModbusLogName(ModbusLog log);

// [Modbus]: where `serve` listens, the unit ids it answers, how long it
// waits and what it logs. The address must be a loopback one (a host name
// is resolved when serve listens, and every address it gives must be
// loopback); another is named only by `serve --listen`.
struct ModbusSettings {
    std::string address = "127.0.0.1";
    int port = 1502;
    int unitId = 1;
    bool strictUnitId = false;     // serve only unitId, not 0xFF and 0 as well
    int idleTimeoutS = 60;         // a client with nothing in progress is closed; 0: never
    int responseTimeoutMs = 1000;  // a request not answered by then gets 0x0B
    ModbusLog log = ModbusLog::Requests;
};

struct Settings {
    std::string file;

    // [Host]
    int timeUnitMs = 10;  // one unit of the host's timers, in milliseconds
    PortAccess ports = PortAccess::Virtual;
    // The real card is always locked (runtime/card_lock.h) before its ports
    // are touched; [VirtualCard] Lock = yes takes the same lock for the
    // virtual card, so that the lock can be tried out without a card.
    bool virtualCardLock = false;

    // [Card], [Board], [Port]: what command 18 hands over.
    std::string cardName = "ACL812";
    std::string boardName = "Board1";
    std::string boardDriver = "VORTAN";
    std::int16_t ioAddress = 0x220;
    std::int32_t boardNumber = 1;
    std::string portName = "Port1";
    std::string portBoard = "Board1";

    // [Channel]
    std::string channelName = "CH1";
    std::int16_t units = 4;
    std::string unitAddress = "1";

    // [VORTAN] as the module will read it, for the volts of analog inputs.
    int gains[16] = {};

    vcard::CardConfig card;

    // [SelfTest]: the loopback wiring for the selftest command.
    SelfTestConfig selfTest;
    ModbusSettings modbus;
};

// Loads `path` into the host configuration store and the settings. Every
// problem is added to `errors` as "file:line: [Section] Key: reason", in the
// order of the lines; the settings are usable only when `errors` stayed empty.
Settings LoadSettings(const std::string& path, std::vector<std::string>& errors);

}  // namespace vhost
