// Picks the board and port of this driver out of the host's lists, reads the
// driver's configuration values and sets the card up.
#include "config/card_config.h"

#include <cstring>

#include "card/card_state.h"
#include "entry/module.h"
#include "platform/message.h"
#include "vortan/bravik.h"

namespace vortan {

char BoardTable[BoardRows][NameRowSize];
std::int16_t BoardTableCount = 0;
PortRow PortTable[PortRows];
std::int16_t PortTableCount = 0;

void ResetCardConfiguration() {
    std::memset(BoardTable, 0, sizeof BoardTable);
    std::memset(PortTable, 0, sizeof PortTable);
    BoardTableCount = 0;
    PortTableCount = 0;
}

namespace {

const char* DriverName() { return DriverInfo.ShortName; }

char Fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Copies a name into a 32-character row. A name that does not fit with its
// terminating NUL is refused rather than cut, so that the row never holds a
// name that the host did not write.
bool CopyName(char (&row)[NameRowSize], const char* name) {
    if (name == nullptr) name = "";
    std::size_t n = strnlen(name, NameRowSize);
    if (n >= NameRowSize) return false;
    std::memcpy(row, name, n + 1);
    return true;
}

void ReadConfiguration() {
    const char* section = DriverName();
    auto read = [section](const char* key) -> std::int32_t {
        return GetConfigValue(section, key, 0);
    };
    Card.SimulateDigInputs = read("SimulateDigInputs");
    Card.SimulateDigOutputs = read("SimulateDigOutputs");
    Card.SimulateAnaInputs = read("SimulateAnaInputs");
    Card.SimulateAnaOutputs = read("SimulateAnaOutputs");
    Card.SimulateVortan = read("SimulateVortan");
    Card.Debug = read("Debug");
    static const char* const GainKeys[AnalogChannels] = {
        "Gain0", "Gain1", "Gain2",  "Gain3",  "Gain4",  "Gain5",  "Gain6",  "Gain7",
        "Gain8", "Gain9", "Gain10", "Gain11", "Gain12", "Gain13", "Gain14", "Gain15"};
    for (int i = 0; i < AnalogChannels; ++i) Card.Gain[i] = read(GainKeys[i]);
}

}  // namespace

bool NamesEqual(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return false;
    for (;; ++a, ++b) {
        if (Fold(*a) != Fold(*b)) return false;
        if (*a == '\0') return true;
    }
}

std::int16_t InitBoard(BoardDefinition* board) {
    ShowDebugMessage("initBoard...");
    ReadConfiguration();
    if (Card.SimulateDigInputs != 0) ShowMessage("SimulateDigInputs activated !");
    if (Card.SimulateDigOutputs != 0) ShowMessage("SimulateDigOutputs activated !");
    if (Card.SimulateAnaOutputs != 0) ShowMessage("SimulateAnaOutputs activated !");
    if (Card.SimulateVortan != 0) ShowMessage("SimulateVortan activated !");

    if (BoardTableCount >= BoardRows) {
        // The board already set up, named again at its address: command 18
        // sent again to read the configuration anew. It is served as such.
        for (std::int16_t row = 0; row < BoardTableCount; ++row) {
            if (NamesEqual(BoardTable[row], board->BoardName.get()) &&
                board->IoAddress == Card.IoAddress) {
                board->Claimed = 1;
                return 0;
            }
        }
        ShowMessage("More than %d %s boards defined", BoardRows, DriverName());
        return 1;
    }
    if (!CopyName(BoardTable[BoardTableCount], board->BoardName.get())) {
        ShowMessage("%s Board name '%.31s...' longer than %d characters", DriverName(),
                    board->BoardName.get(), NameRowSize - 1);
        return 1;
    }

    // A refused address takes no row, so that a later command 18 with the
    // address corrected can still set the board up.
    std::int32_t address = board->IoAddress;
    if (address < 0x200 || address > 0x3F0) {
        BoardTable[BoardTableCount][0] = '\0';
        ShowMessage("VORTAN Board IOaddress 0x%lx not valid.\nDefault value is 0x220 ...",
                    static_cast<unsigned long>(static_cast<std::uint32_t>(address)));
        return 1;
    }
    if (SetupBoard(0, address) != CardOk) {
        // A board the card cannot be set up at fails like a refused
        // address: it takes no row and no port, the command fails, and a
        // later command 18 with a good address sets the board up.
        BoardTable[BoardTableCount][0] = '\0';
        Card.IoAddress = -1;
        ShowMessage("InitBoard\nACL-812PG Initialization Error.\nIOAddr=0x%x  Board=%d",
                    static_cast<unsigned>(address), static_cast<int>(board->BoardNumber));
        return 1;
    }
    ++BoardTableCount;
    Card.IoAddress = address;
    board->Claimed = 1;
    return 0;
}

std::int16_t initPort(PortDefinition* port, std::int16_t boardRow) {
    ShowDebugMessage("initPort...");
    if (PortTableCount >= PortRows) {
        // The port already taken, on the same board: nothing more to take.
        for (std::int16_t row = 0; row < PortTableCount; ++row) {
            if (PortTable[row].Board == boardRow && NamesEqual(PortTable[row].Name, port->PortName.get())) {
                return 0;
            }
        }
        ShowMessage("More than %d %s ports defined", PortRows, DriverName());
        return 1;
    }
    PortRow& row = PortTable[PortTableCount];
    if (!CopyName(row.Name, port->PortName.get())) {
        ShowMessage("%s Port name '%.31s...' longer than %d characters", DriverName(),
                    port->PortName.get(), NameRowSize - 1);
        return 1;
    }
    row.Board = boardRow;
    ++PortTableCount;
    return 0;
}

std::int16_t initCard(const char* cardName, std::int16_t boardCount, std::int16_t portCount,
                      BoardDefinition* boards, PortDefinition* ports) {
    ShowDebugMessage("initCard...");
    // A command 18 that fails leaves the configuration values in force as
    // they were: the host is told that nothing was configured.
    const CardStateRecord before = Card;
    bool failed = false;
    // A list the host did not give holds nothing, whatever its count says:
    // the module reads no definition from a null pointer.
    if (boards == nullptr) boardCount = 0;
    if (ports == nullptr) portCount = 0;
    for (std::int16_t i = 0; i < boardCount && !failed; ++i) {
        BoardDefinition* board = &boards[i];
        if (NamesEqual(board->CardName.get(), cardName) &&
            NamesEqual(board->DriverName.get(), DriverName())) {
            failed = InitBoard(board) != 0;
        }
    }
    if (!failed) {
        for (std::int16_t j = 0; j < portCount && !failed; ++j) {
            PortDefinition* port = &ports[j];
            if (!NamesEqual(port->CardName.get(), cardName)) continue;
            for (std::int16_t row = 0; row < BoardTableCount; ++row) {
                if (BoardTable[row][0] != '\0' &&
                    NamesEqual(BoardTable[row], port->BoardName.get())) {
                    failed = initPort(port, row) != 0;
                    break;
                }
            }
        }
    }
    if (PortTableCount <= 0) {
        ShowMessage("%s Card: No Port configured", DriverName());
        failed = true;
    }
    if (failed) {
        Card.SimulateDigInputs = before.SimulateDigInputs;
        Card.SimulateDigOutputs = before.SimulateDigOutputs;
        Card.SimulateAnaInputs = before.SimulateAnaInputs;
        Card.SimulateAnaOutputs = before.SimulateAnaOutputs;
        Card.SimulateVortan = before.SimulateVortan;
        Card.Debug = before.Debug;
        for (int i = 0; i < AnalogChannels; ++i) Card.Gain[i] = before.Gain[i];
    }
    return failed ? 0 : 1;
}

}  // namespace vortan
