/*
 * Reads the INI file into a Settings object and collects every problem found instead of stopping
 * at the first; only a file that cannot be loaded ends the work early. LoadSettings() fills the
 * shared store of bravik::Config(), checks the section and key names, then reads the values
 * through Reader. The loaders for the card, the self-test and Modbus add to the same error list,
 * which is finally sorted by line. The result is filled in even when there are errors, so a caller
 * must look at the list before using it.
 */
#include "runtime/settings.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>

#include "bravik/bravik_host.h"
#include "runtime/echo.h"
#include "runtime/listen_address.h"

namespace vhost {

namespace {

std::string Lower(std::string s) { return bravik::LowerCase(std::move(s)); }

// Reads typed values out of the store. In each reading method an absent key leaves the target as
// it is, and a bad value does too but adds an error, so the defaults are whatever the target held
// before the call. It keeps references to the store and the list, which must outlive it.
class Reader {
public:
    Reader(const bravik::ConfigStore& store, std::vector<std::string>& errors)
        : store_(store), errors_(errors) {}

    void fail(const std::string& section, const std::string& key, const std::string& why) {
        // Section and key names come from the file: cut like any echo.
        errors_.push_back(store_.file() + ':' + std::to_string(store_.line(section, key)) + ": [" +
                          Echo(section) + "] " + Echo(key) + ": " + why);
    }

    void text(const std::string& section, const std::string& key, std::string& out,
              std::size_t maxLength = 255) {
        auto t = store_.text(section, key);
        if (!t) return;
        // A key that is present but empty is an error, unlike an absent one, which keeps the
        // default.
        if (t->empty()) return fail(section, key, "must not be empty");
        // A text of exactly maxLength characters is still accepted.
        if (t->size() > maxLength) {
            return fail(section, key, Quoted(*t) + " is longer than " + std::to_string(maxLength) +
                                          " characters");
        }
        out = *t;
    }

    // The caller must choose lo and hi so that they fit Int, because the cast at the end does not
    // check: 0 to 65535, for example, needs at least 16 unsigned bits.
    template <class Int>
    void number(const std::string& section, const std::string& key, long lo, long hi, Int& out) {
        auto t = store_.text(section, key);
        if (!t) return;
        auto parsed = bravik::ParseNumber(*t);
        long v = parsed.value_or(0);
        if (!parsed || v < lo || v > hi) {
            return fail(section, key, Quoted(*t) + " is not a whole number from " +
                                          std::to_string(lo) + " to " + std::to_string(hi));
        }
        out = static_cast<Int>(v);
    }

    // Case does not matter. Any other word, including an empty one, is an error and leaves out
    // unchanged.
    void yesNo(const std::string& section, const std::string& key, bool& out) {
        auto t = store_.text(section, key);
        if (!t) return;
        std::string v = Lower(*t);
        if (v == "yes" || v == "on" || v == "1") out = true;
        else if (v == "no" || v == "off" || v == "0") out = false;
        else fail(section, key, Quoted(*t) + " is not yes or no");
    }

    // Unknown sections and keys are refused: a misspelt key would otherwise
    // be silently replaced by its default.
    void checkKnown(const std::map<std::string, std::set<std::string>>& known) {
        for (const auto& section : store_.sections()) {
            auto s = known.find(Lower(section));
            if (s == known.end()) {
                // The error is repeated for each key because fail() finds the line number by
                // section and key; a section without keys adds none.
                for (const auto& key : store_.keys(section)) {
                    fail(section, key, "unknown section [" + Echo(section) + "]");
                }
                continue;
            }
            for (const auto& key : store_.keys(section)) {
                if (!s->second.count(Lower(key))) fail(section, key, "unknown key");
            }
        }
    }

private:
    const bravik::ConfigStore& store_;
    std::vector<std::string>& errors_;
};

// Names every section and key a file may contain. All must be lower case, since checkKnown()
// lowers the names from the file before it looks them up. A key read anywhere in the program but
// absent here is reported as unknown.
std::map<std::string, std::set<std::string>> KnownKeys() {
    std::set<std::string> vortan = {"simulatediginputs", "simulatedigoutputs",
                                    "simulateanainputs", "simulateanaoutputs",
                                    "simulatevortan", "debug"};
    std::set<std::string> card = {"base", "digitalinputs", "inputpattern", "walkinterval",
                                  "conversionpolls", "counterclock", "refuseload", "lock"};
    // Adds gain0 to gain15 and ai0 to ai15, one of each for every channel.
    for (int i = 0; i < 16; ++i) {
        vortan.insert("gain" + std::to_string(i));
        card.insert("ai" + std::to_string(i));
    }
    return {
        {"host", {"timeunit", "ports"}},
        {"card", {"name"}},
        {"board", {"name", "driver", "ioaddress", "boardnumber"}},
        {"port", {"name", "board"}},
        {"channel", {"name", "units", "unitaddress"}},
        {"vortan", vortan},
        {"virtualcard", card},
        {"selftest", SelfTestKeys()},
        {"modbus", {"address", "port", "unitid", "strictunitid", "idletimeout", "responsetimeout",
                    "log"}},
    };
}

// Reads the [Modbus] section. The address is handled in three cases: a numeric one must be
// loopback, a host name is stored unresolved, and anything else is an error that leaves the
// default in place.
void LoadModbusSettings(const bravik::ConfigStore& store, Reader& r, ModbusSettings& out) {
    const std::string section = "Modbus";
    if (auto t = store.text(section, "Address")) {
        if (IsNumericAddress(*t)) {
            if (!IsLoopbackAddress(*t)) {
                // Modbus has no authentication: a server reachable from other
                // machines is started only by naming its address on the command.
                r.fail(section, "Address",
                       Quoted(*t) + " is not a loopback address; another address is named only "
                                    "by serve --listen ADDRESS:PORT");
            } else {
                out.address = *t;
            }
        } else if (IsHostNameSyntax(*t)) {
            // Resolved when serve listens; every address it gives must be loopback.
            out.address = *t;
        } else {
            r.fail(section, "Address", Quoted(*t) + " is not an IP address or a host name");
        }
    }
    r.number(section, "Port", 0, 65535, out.port);
    r.number(section, "UnitId", 0, 255, out.unitId);
    r.yesNo(section, "StrictUnitId", out.strictUnitId);
    r.number(section, "IdleTimeout", 0, 86400, out.idleTimeoutS);
    // The lower limit of 10 means that, unlike IdleTimeout, this time cannot be set to 0.
    r.number(section, "ResponseTimeout", 10, 600000, out.responseTimeoutMs);
    if (auto t = store.text(section, "Log")) {
        if (!ParseModbusLog(*t, out.log)) {
            r.fail(section, "Log", Quoted(*t) + " is not one of requests, connections, errors, none");
        }
    }
}

// The line number of "file:line: ...", or 0.
int ErrorLine(const std::string& error, const std::string& file) {
    // The error must start with the file name and a colon; atoi then reads up to the next colon,
    // so "host.ini:12: [Port] ..." gives 12.
    if (error.compare(0, file.size() + 1, file + ":") != 0) return 0;
    return std::atoi(error.c_str() + file.size() + 1);
}

}  // namespace

// Leaves out untouched when it returns false, so a caller's default survives an unknown word.
bool ParseModbusLog(const std::string& text, ModbusLog& out) {
    std::string v = Lower(text);
    if (v == "requests") out = ModbusLog::Requests;
    else if (v == "connections") out = ModbusLog::Connections;
    else if (v == "errors") out = ModbusLog::Errors;
    else if (v == "none") out = ModbusLog::None;
    else return false;
    return true;
}

// The inverse of ParseModbusLog(); the two must use the same words. The return after the switch
// covers a value that is none of the enumerators.
const char* ModbusLogName(ModbusLog log) {
    switch (log) {
        case ModbusLog::Requests: return "requests";
        case ModbusLog::Connections: return "connections";
        case ModbusLog::Errors: return "errors";
        case ModbusLog::None: return "none";
    }
    return "requests";
}

Settings LoadSettings(const std::string& path, std::vector<std::string>& errors) {
    Settings s;
    s.file = path;
    bravik::ConfigStore& store = bravik::Config();
    std::string error;
    if (!store.loadIni(path, error)) {
        // Without the file there is nothing to check, so the defaults are returned with this
        // single error added.
        errors.push_back(error);
        return s;
    }
    for (const auto& m : store.malformedLines()) errors.push_back(m);

    Reader r(store, errors);
    // Checking names first does not stop the reading below, so one run reports misspelt keys and
    // bad values together.
    r.checkKnown(KnownKeys());

    r.number("Host", "TimeUnit", 1, 10000, s.timeUnitMs);
    if (auto t = store.text("Host", "Ports")) {
        std::string v = Lower(*t);
        if (v == "virtual") s.ports = PortAccess::Virtual;
        else if (v == "hardware") s.ports = PortAccess::Hardware;
        else r.fail("Host", "Ports", Quoted(*t) + " is not one of virtual, hardware");
    }

    // Names are handed to the module, which keeps at most 31 characters of
    // a board or port name.
    r.text("Card", "Name", s.cardName);
    r.text("Board", "Name", s.boardName, 31);
    r.text("Board", "Driver", s.boardDriver);
    // The card's 16 ports lie at an even base from 0x200 to 0x3F0; the
    // module refuses any other when the card is configured, after start-up
    // has begun, with message boxes that do not name the address's fault.
    if (auto t = store.text("Board", "IoAddress")) {
        auto v = bravik::ParseNumber(*t);
        if (!v || *v < 0x200 || *v > 0x3F0) {
            // Range and evenness are tested apart so that the error names the real reason: 0x201
            // lies in the range but is refused as odd. The largest value, 0x3F0 or 1008, fits the
            // 16-bit field.
            r.fail("Board", "IoAddress",
                   Quoted(*t) + " is not a whole number from 0x200 to 0x3F0 (the card's I/O "
                                "address)");
        } else if (*v % 2 != 0) {
            r.fail("Board", "IoAddress",
                   Quoted(*t) + " is odd; the card's I/O address is an even number from 0x200 "
                                "to 0x3F0");
        } else {
            s.ioAddress = static_cast<std::int16_t>(*v);
        }
    }
    r.number("Board", "BoardNumber", 0, 0x7FFFFFFF, s.boardNumber);
    r.text("Port", "Name", s.portName, 31);
    // The port belongs to the board named above unless [Port] names another, so this copy must
    // follow the reading of the board name and precede that of the port's board.
    s.portBoard = s.boardName;
    r.text("Port", "Board", s.portBoard, 31);
    r.text("Channel", "Name", s.channelName, 64);
    r.number("Channel", "Units", 1, 256, s.units);
    r.text("Channel", "UnitAddress", s.unitAddress, 64);

    for (const char* key : {"SimulateDigInputs", "SimulateDigOutputs", "SimulateAnaInputs",
                            "SimulateAnaOutputs", "SimulateVortan", "Debug"}) {
        // These keys are only checked here for being 16-bit signed numbers; the value read is
        // dropped and does not reach Settings.
        int unused = 0;
        r.number("VORTAN", key, -32768, 32767, unused);
    }
    for (int ch = 0; ch < 16; ++ch) {
        // Each channel has its own key, Gain0 to Gain15, and one that is absent keeps its default
        // gain.
        r.number("VORTAN", "Gain" + std::to_string(ch), 0, 4, s.gains[ch]);
    }

    r.yesNo("VirtualCard", "Lock", s.virtualCardLock);
    // These loaders take the same error list that r refers to, so their errors are sorted with the
    // rest.
    s.card = vcard::LoadCardConfig(store, errors);
    s.selfTest = LoadSelfTestConfig(store, errors);
    LoadModbusSettings(store, r, s.modbus);
    // Each part of the configuration is checked in turn; the errors are
    // listed as the lines of the file run.
    std::stable_sort(errors.begin(), errors.end(), [&](const std::string& a, const std::string& b) {
        return ErrorLine(a, store.file()) < ErrorLine(b, store.file());
    });
    return s;
}

}  // namespace vhost
