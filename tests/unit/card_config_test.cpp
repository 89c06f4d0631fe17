// Command 18: board and port lists, configuration values, messages.
#include <cstring>

#include "card/card_state.h"
#include "test_host.h"

namespace testhost {
namespace {

// Runs the card set-up command on board and port lists and checks its Status, the messages shown
// and the tables it fills, then checks how configuration files and numbers are read. Configure
// turns Board and Port values into the definition arrays the module expects, sends the command and
// returns the Status. The outcome is read from Card, BoardTable, PortTable and messages, which
// outlive a single call: a test that needs a fresh start within its body calls ResetModuleState
// and clears messages itself. Configuration values have to be in the store before Configure,
// because the command reads them while it runs.
struct Board {
    const char* card = "ACL";
    const char* name = "Board1";
    const char* driver = "VORTAN";
    std::int16_t address = 0x220;
};
// The defaults fit those of Board: Board{} with Port{} is the pair that succeeds. A case overrides
// fields from the front, so changing a late field means writing out the ones before it.
struct Port {
    const char* card = "ACL";
    const char* name = "Port1";
    const char* board = "Board1";
};

class CardConfig : public HostFixture {
protected:
    // Runs command 18 for card "ACL"; returns the Status. nullBoards and
    // nullPorts hand the module null lists with the counts of the lists.
    std::int16_t Configure(const std::vector<Board>& boards, const std::vector<Port>& portList,
                           bool nullBoards = false, bool nullPorts = false) {
        Arena& a = Arena::instance();
        // One element more than needed, so that an empty list still has a valid address to pass.
        defs = static_cast<BoardDefinition*>(a.alloc(sizeof(BoardDefinition) * (boards.size() + 1)));
        for (std::size_t i = 0; i < boards.size(); ++i) {
            defs[i].CardName.set(a.text(boards[i].card));
            defs[i].BoardName.set(a.text(boards[i].name));
            defs[i].DriverName.set(a.text(boards[i].driver));
            // Board numbers count from 1, so the first entry appears as "Board=1" in the module's
            // messages.
            defs[i].BoardNumber = static_cast<std::int32_t>(i + 1);
            defs[i].IoAddress = boards[i].address;
        }
        auto* pdefs = static_cast<PortDefinition*>(a.alloc(sizeof(PortDefinition) * (portList.size() + 1)));
        for (std::size_t j = 0; j < portList.size(); ++j) {
            pdefs[j].CardName.set(a.text(portList[j].card));
            pdefs[j].PortName.set(a.text(portList[j].name));
            pdefs[j].BoardName.set(a.text(portList[j].board));
        }
        auto* params = a.make<InitCardParams>();
        params->BoardCount = static_cast<std::int16_t>(boards.size());
        params->PortCount = static_cast<std::int16_t>(portList.size());
        params->Boards.set(nullBoards ? nullptr : defs);
        params->Ports.set(nullPorts ? nullptr : pdefs);
        params->CardName.set(a.text("ACL"));
        RequestBlock* r = NewRequest(CmdInitCard);
        r->Params.set(params);
        completions.clear();
        Call(r);
        // Holds for success and failure alike: the command leaves Busy at 1, sets no DriverError
        // and runs no completion. Its outcome is in the Status alone.
        EXPECT_EQ(V(r->Busy), 1);
        EXPECT_EQ(V(r->DriverError), 0u);
        EXPECT_TRUE(completions.empty());
        return r->Status;
    }
    // The list of the latest Configure call, kept so that a test can read what the module wrote
    // back; null before the first call.
    BoardDefinition* defs = nullptr;
};

const std::string NoPort = "VORTAN Card: No Port configured";
const std::string MoreBoards = "More than 1 VORTAN boards defined";

TEST_F(CardConfig, OneBoardAndOnePort) {
    EXPECT_EQ(Configure({Board{}}, {Port{}}), 0);
    EXPECT_TRUE(messages.empty());
    // The module marks an accepted board in the host's own list.
    EXPECT_EQ(V(defs[0].Claimed), 1);
    EXPECT_EQ(Card.IoAddress, 0x220);
    EXPECT_STREQ(BoardTable[0], "Board1");
    EXPECT_STREQ(PortTable[0].Name, "Port1");
    EXPECT_EQ(PortTable[0].Board, 0);
    EXPECT_EQ(Card.BoardStatus[0], 0);
}

// claimed0 and ioAddress are listed beside the status because they can differ from it: a board may
// be accepted (1, 0x220) and the command still fail for want of a port.
struct ListCase {
    const char* name;
    std::vector<Board> boards;
    std::vector<Port> ports;
    std::int16_t status;
    std::vector<std::string> messages;
    std::uint8_t claimed0;
    std::int32_t ioAddress;
};

TEST_F(CardConfig, Lists) {
    // Card, driver and port board names match in any letter case but only in full, so VORTANX is
    // not VORTAN. Addresses 0x200 to 0x3F0 pass the range check; 0x1FF and 0x3F1 fail it. The
    // 16-bit 0x8000 is negative and is widened with its sign, hence 0xffff8000 in the message.
    // 0x221 is in range but fails later, in InitBoard, and leaves the address at -1. With a second
    // board the given port is not set up either, so both messages appear.
    const std::vector<ListCase> cases = {
        {"no boards", {}, {}, 1, {NoPort}, 0, 0},
        {"other driver", {Board{"ACL", "B", "OTHER"}}, {Port{"ACL", "P", "B"}}, 1, {NoPort}, 0, 0},
        {"other card", {Board{"PCL"}}, {Port{}}, 1, {NoPort}, 0, 0},
        {"driver in mixed case", {Board{"acl", "Board1", "VorTan"}}, {Port{"Acl"}}, 0, {}, 1, 0x220},
        {"port board by case", {Board{}}, {Port{"ACL", "P", "BOARD1"}}, 0, {}, 1, 0x220},
        {"port of other card", {Board{}}, {Port{"XYZ"}}, 1, {NoPort}, 1, 0x220},
        {"prefix is not equal", {Board{"ACL", "Board1", "VORTANX"}}, {Port{}}, 1, {NoPort}, 0, 0},
        {"lowest address", {Board{"ACL", "B", "VORTAN", 0x200}}, {Port{"ACL", "P", "B"}}, 0, {}, 1, 0x200},
        {"highest address", {Board{"ACL", "B", "VORTAN", 0x3F0}}, {Port{"ACL", "P", "B"}}, 0, {}, 1, 0x3F0},
        {"below range", {Board{"ACL", "B", "VORTAN", 0x1FF}}, {Port{"ACL", "P", "B"}}, 1,
         {"VORTAN Board IOaddress 0x1ff not valid.\nDefault value is 0x220 ...", NoPort}, 0, 0},
        {"above range", {Board{"ACL", "B", "VORTAN", 0x3F1}}, {Port{"ACL", "P", "B"}}, 1,
         {"VORTAN Board IOaddress 0x3f1 not valid.\nDefault value is 0x220 ...", NoPort}, 0, 0},
        {"negative", {Board{"ACL", "B", "VORTAN", static_cast<std::int16_t>(0x8000)}}, {}, 1,
         {"VORTAN Board IOaddress 0xffff8000 not valid.\nDefault value is 0x220 ...", NoPort}, 0, 0},
        {"odd address", {Board{"ACL", "B", "VORTAN", 0x221}}, {Port{"ACL", "P", "B"}}, 1,
         {"InitBoard\nACL-812PG Initialization Error.\nIOAddr=0x221  Board=1", NoPort}, 0, -1},
        {"two boards", {Board{}, Board{"ACL", "B2"}}, {Port{}}, 1, {MoreBoards, NoPort}, 1, 0x220},
        {"two ports", {Board{}}, {Port{}, Port{"ACL", "P2"}}, 1,
         {"More than 1 VORTAN ports defined"}, 1, 0x220},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The tables survive a command, so without the reset a port from one case would let the
        // next one succeed.
        ResetModuleState();
        messages.clear();
        EXPECT_EQ(Configure(c.boards, c.ports), c.status);
        EXPECT_EQ(messages, c.messages);
        // For an empty list defs[0] is just the spare element, which Configure does not fill.
        if (!c.boards.empty()) {
            EXPECT_EQ(V(defs[0].Claimed), c.claimed0);
        }
        EXPECT_EQ(Card.IoAddress, c.ioAddress);
    }
}

// The Status follows from the port table and not from the list of the current call, so a command
// that brings no usable entry still returns 0 once a port is set up.
TEST_F(CardConfig, ARepeatedCommandKeepsTheTables) {
    ASSERT_EQ(Configure({Board{}}, {Port{}}), 0);
    messages.clear();
    // Nothing matches: the port taken earlier still counts.
    EXPECT_EQ(Configure({Board{"XYZ"}}, {}), 0);
    EXPECT_TRUE(messages.empty());
    bravik::Config().set("VORTAN", "SimulateVortan", std::int16_t{1});
    // The board already set up, at its address, with its port: the
    // configuration is read anew and the command succeeds.
    EXPECT_EQ(Configure({Board{}}, {Port{}}), 0);
    EXPECT_EQ(messages, (std::vector<std::string>{"SimulateVortan activated !"}));
    EXPECT_EQ(Card.SimulateVortan, 1);
}

// A command 18 that fails (Status 1) leaves the switches and gains as they
// were: before, the values it read stayed in force although the host was
// told that nothing was configured.
TEST_F(CardConfig, AFailedCommandChangesNoConfigurationValue) {
    ASSERT_EQ(Configure({Board{}}, {Port{}}), 0);
    messages.clear();
    bravik::Config().set("VORTAN", "SimulateVortan", std::int16_t{1});
    bravik::Config().set("VORTAN", "Gain3", std::int16_t{2});
    // Another board: the one board row is taken.
    EXPECT_EQ(Configure({Board{"ACL", "B2"}}, {Port{}}), 1);
    // The notice is shown as soon as the value is read, before the board is refused, so it appears
    // although the switch stays 0. The "No Port" message is missing because the port of the first
    // command still counts.
    EXPECT_EQ(messages, (std::vector<std::string>{"SimulateVortan activated !", MoreBoards}));
    EXPECT_EQ(Card.SimulateVortan, 0);
    EXPECT_EQ(Card.Gain[3], 0);
    // The board at another address is another board too.
    EXPECT_EQ(Configure({Board{"ACL", "Board1", "VORTAN", 0x300}}, {Port{}}), 1);
    EXPECT_EQ(Card.SimulateVortan, 0);
}

// A list the host did not give (a null pointer beside a count) holds
// nothing: no board or port is read from address 0, and without a port the
// command fails as for an empty list.
TEST_F(CardConfig, ANullListHoldsNothing) {
    EXPECT_EQ(Configure({Board{}}, {Port{}}, true, false), 1);
    EXPECT_EQ(BoardTableCount, 0);
    EXPECT_EQ(messages, std::vector<std::string>{NoPort});
    messages.clear();
    // Here the board is accepted and only the port is missing. The successful call below names the
    // same board at the same address, so the row taken now does not stand in its way.
    EXPECT_EQ(Configure({Board{}}, {Port{}}, false, true), 1);
    EXPECT_EQ(messages, std::vector<std::string>{NoPort});
    messages.clear();
    // The lists given, the same command succeeds.
    EXPECT_EQ(Configure({Board{}}, {Port{}}), 0);
    EXPECT_EQ(messages, std::vector<std::string>{});
}

// There is room for one board. Had the refused address 0x100 taken that row, the corrected command
// would fail with the message about more than one board.
TEST_F(CardConfig, ARefusedAddressTakesNoBoardRow) {
    EXPECT_EQ(Configure({Board{"ACL", "B", "VORTAN", 0x100}}, {}), 1);
    EXPECT_EQ(BoardTableCount, 0);
    messages.clear();
    // The corrected address sets the board up.
    EXPECT_EQ(Configure({Board{}}, {Port{}}), 0);
    EXPECT_EQ(BoardTableCount, 1);
    EXPECT_EQ(Card.IoAddress, 0x220);
    EXPECT_EQ(messages, std::vector<std::string>{});
}

TEST_F(CardConfig, ConfigurationValuesAndNotices) {
    auto& cfg = bravik::Config();
    // Different values show that each is stored as given and not turned into 0 or 1. Any of them
    // other than 0 counts as on, -1 included; the analog input switch is the one without a notice.
    cfg.set("VORTAN", "SimulateDigInputs", std::int16_t{1});
    cfg.set("VORTAN", "SimulateDigOutputs", std::int16_t{2});
    cfg.set("VORTAN", "SimulateAnaInputs", std::int16_t{3});
    cfg.set("VORTAN", "SimulateAnaOutputs", std::int16_t{-1});
    cfg.set("VORTAN", "SimulateVortan", std::int16_t{1});
    // The gains run 0 to 4 and start again, so input 7 gets 2 and a mix-up of neighbouring inputs
    // would show.
    for (int i = 0; i < 16; ++i) cfg.set("VORTAN", "Gain" + std::to_string(i), static_cast<std::int16_t>(i % 5));
    EXPECT_EQ(Configure({Board{}}, {Port{}}), 0);
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "SimulateDigInputs activated !", "SimulateDigOutputs activated !",
                            "SimulateAnaOutputs activated !", "SimulateVortan activated !"}));
    EXPECT_EQ(Card.SimulateDigInputs, 1);
    EXPECT_EQ(Card.SimulateDigOutputs, 2);
    EXPECT_EQ(Card.SimulateAnaInputs, 3);
    EXPECT_EQ(Card.SimulateAnaOutputs, -1);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(Card.Gain[i], i % 5);
}

TEST_F(CardConfig, OnlySimulateAnaInputsShowsNothing) {
    bravik::Config().set("VORTAN", "SimulateAnaInputs", std::int16_t{1});
    EXPECT_EQ(Configure({Board{}}, {Port{}}), 0);
    EXPECT_TRUE(messages.empty());
}

TEST_F(CardConfig, DebugMessagesFollowTheDebugValue) {
    bravik::Config().set("VORTAN", "Debug", std::int16_t{1});
    EXPECT_EQ(Configure({Board{}}, {Port{}}), 0);
    // Debug was 0 when initCard and InitBoard began; initPort sees it.
    EXPECT_EQ(messages, (std::vector<std::string>{"initPort..."}));
    messages.clear();
    // Debug is still 1 from the command before, so this time initCard's own message appears.
    Configure({}, {});
    EXPECT_EQ(messages, (std::vector<std::string>{"initCard..."}));
}

TEST_F(CardConfig, LongNamesAreRefusedNotCut) {
    // One character over the limit of 31. The name is refused as a whole, because a shortened one
    // could match another board's name.
    std::string longName(32, 'B');
    EXPECT_EQ(Configure({Board{"ACL", longName.c_str()}}, {Port{"ACL", "P", longName.c_str()}}), 1);
    ASSERT_GE(messages.size(), 1u);
    EXPECT_NE(messages[0].find("longer than 31 characters"), std::string::npos);
    EXPECT_EQ(BoardTableCount, 0);
    std::string fits(31, 'B');
    ResetModuleState();
    messages.clear();
    // The board name of 31 characters is stored in full, but the port name is too long: the board
    // row stays and no port row is taken.
    EXPECT_EQ(Configure({Board{"ACL", fits.c_str()}}, {Port{"ACL", longName.c_str(), fits.c_str()}}), 1);
    EXPECT_STREQ(BoardTable[0], fits.c_str());
    EXPECT_EQ(PortTableCount, 0);
}

TEST_F(CardConfig, ConfigurationFileFeedsTheValues) {
    std::string path = ::testing::TempDir() + "vortan_cfg.ini";
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs("[VORTAN]\nSimulateVortan = 1\nGain3 = 4\nGain4 = banana\nGain5 = 70000\n", f);
    std::fclose(f);
    std::string error;
    ASSERT_TRUE(bravik::Config().loadIni(path, error)) << error;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Configure({Board{}}, {Port{}}), 0);
    Configure({Board{}}, {});  // reads again: each bad value is reported once
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Card.SimulateVortan, 1);
    EXPECT_EQ(Card.Gain[3], 4);
    EXPECT_EQ(Card.Gain[4], 0);
    EXPECT_EQ(Card.Gain[5], 0);
    EXPECT_NE(err.find(path + ":4: [VORTAN] Gain4"), std::string::npos) << err;
    EXPECT_NE(err.find(path + ":5: [VORTAN] Gain5"), std::string::npos) << err;
    // Searches again from one character behind the first hit, so a second report by the second
    // command would be found.
    EXPECT_EQ(err.find("Gain4", err.find("Gain4") + 1), std::string::npos) << err;
    std::string missing;
    EXPECT_FALSE(bravik::Config().loadIni(path + ".missing", missing));
    EXPECT_FALSE(missing.empty());
}


// Found by the configuration fuzzer: keys that SimpleIni reads but the line
// scan did not place (a key in front of every section, text behind a
// section's ']', line ends other than LF) were reported with line 0.
TEST_F(CardConfig, EveryKeyOfAFileKnowsItsLine) {
    // The text is a std::string because one case holds a NUL byte, at which a C string would end.
    struct Case {
        const char* name;
        std::string text;
        const char* section;
        const char* key;
        int line;           // 0: the key must not be there
        const char* malformed;  // part of a malformed-line report, or null
    };
    const Case cases[] = {
        {"key before any section", "n0 = 7\n[Host]\nTimeUnit = 10\n", "", "n0", 0,
         ":1: 'n0 = 7' stands before any [section]"},
        // The section is read (the keys below keep their lines) and the
        // line is reported: SimpleIni ignores the text, a key written there
        // would be lost without a word.
        {"text behind the section's bracket", "[Host]\n[VORTAN]ost]\nPorts = x\n", "VORTAN",
         "Ports", 3, ":2: '[VORTAN]ost]' has text after the section's ']'"},
        {"a key on a section's line", "[Channel] Units = 7\nName = CH1\n", "Channel", "Name", 2,
         ":1: '[Channel] Units = 7' has text after the section's ']'; a key goes on a line of "
         "its own"},
        {"a section name over a line end with text after it", "[\nHost]x\nTimeUnit = 10\n",
         "Host", "TimeUnit", 3, ":1: '[ Host]x' has text after the section's ']'"},
        {"blanks after a section's bracket are no text", "[Host]  \t\nTimeUnit = 10\n", "Host",
         "TimeUnit", 2, nullptr},
        {"carriage returns end lines", "[Host]\rA = 1\rB = 2\r\nC = 3\n", "Host", "C", 4,
         nullptr},
        {"UTF-8 signature", "\xEF\xBB\xBF[Host]\nTimeUnit = 10\n", "Host", "TimeUnit", 2,
         nullptr},
        {"section name after a line end", "[\n  Host ]\nTimeUnit = 10\n", "Host", "TimeUnit", 3,
         nullptr},
        {"a repeated key is reported and keeps its first line", "[Host]\nA = 1\nA = 2\n", "Host",
         "A", 2, ":3: [Host] A: key given again in this section (first on line 2)"},
        {"a repeated section is reported", "[Host]\nA = 1\n[host]\nB = 2\n", "Host", "B", 4,
         ":3: [host]: section given again (first on line 1)"},
        {"a value without a key", "[Host]\n = 3\n", "Host", "", 0, ":2: '= 3' has a value but no key"},
        {"a '[' without ']' files nothing under a made-up section",
         "[Ht = 0x10\nPorts = x\n[VORTAN]\nDebug = 1\n", "VORTAN", "Debug", 4,
         ":1: '[Ht = 0x10' is not a section"},
        {"a section name that runs into a key", "[Host]\n[\n A = 1\n", "Host", "A", 0,
         ":2: '[' is not a section"},
        {"a NUL byte is reported and the lines after it are read",
         std::string("[Host]\nA = 1\n\0B = 2\n", 20), "Host", "B", 3,
         ":3: holds a NUL byte; a configuration file is text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = ::testing::TempDir() + "vortan_lines.ini";
        // Binary mode, so that no platform changes the line ends under test.
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(c.text.data(), 1, c.text.size(), f);
        std::fclose(f);
        std::string error;
        bravik::ConfigStore& store = bravik::Config();
        // Each round loads into the same store. The load has to drop the reports of the file
        // before, or the cases that expect none would fail.
        ASSERT_TRUE(store.loadIni(path, error)) << error;
        // Whatever the case looks for, a key that the store lists must have a line of 1 or more; 0
        // is the answer for a key that is not there.
        for (const auto& section : store.sections()) {
            for (const auto& key : store.keys(section)) {
                EXPECT_GE(store.line(section, key), 1) << "[" << section << "] " << key;
            }
        }
        EXPECT_EQ(store.line(c.section, c.key), c.line);
        EXPECT_EQ(store.text(c.section, c.key).has_value(), c.line != 0);
        std::string reports;
        for (const auto& m : store.malformedLines()) reports += m + "\n";
        // Looks for part of the text, as the file may give other reports too. A case with null
        // allows no report at all.
        if (c.malformed != nullptr) {
            EXPECT_NE(reports.find(path + c.malformed), std::string::npos) << reports;
        } else {
            EXPECT_EQ(reports, "");
        }
    }
}

}  // namespace
}  // namespace testhost

namespace testhost {
namespace {

// Configuration numbers are decimal, or hex with 0x: a leading zero does not
// make a number octal.
TEST(ConfigNumbers, DecimalOrHexWithPrefixOnly) {
    // The sign stands before the prefix: "-0x10" is -16, while "0x-1" is refused. Blanks around
    // the number are accepted, blanks inside it are not. Text that is no complete number, or is
    // too large for a long, gives no value instead of 0 or a part of it.
    const std::vector<std::pair<std::string, std::optional<long>>> cases = {
        {"010", 10},        {"08", 8},          {"0x1F", 31},   {"0X220", 0x220},
        {"-5", -5},         {"+7", 7},          {" 12 ", 12},   {"-0x10", -16},
        {"0", 0},           {"", std::nullopt}, {"0x", std::nullopt},
        {"08x", std::nullopt}, {"1e3", std::nullopt}, {"0b1", std::nullopt},
        {"--1", std::nullopt}, {"0x-1", std::nullopt}, {"12abc", std::nullopt},
        {"1 2", std::nullopt}, {"99999999999999999999", std::nullopt}, {"0x+5", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(bravik::ParseNumber(text), expected) << "'" << text << "'";
    }
}

TEST_F(CardConfig, ConfigurationNumbersWithLeadingZerosAreDecimal) {
    std::string path = ::testing::TempDir() + "vortan_leading_zero.ini";
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Here the numbers pass through a file and the command. Read as octal, 010 would be 8 and 09
    // would not be a number; expected are 10 and 9.
    std::fputs("[VORTAN]\nGain1 = 03\nDebug = 010\nGain2 = 0x4\nGain3 = 09\n", f);
    std::fclose(f);
    std::string error;
    ASSERT_TRUE(bravik::Config().loadIni(path, error)) << error;
    EXPECT_EQ(Configure({Board{}}, {Port{}}), 0);
    EXPECT_EQ(Card.Gain[1], 3);
    EXPECT_EQ(Card.Debug, 10);
    EXPECT_EQ(Card.Gain[2], 4);
    EXPECT_EQ(Card.Gain[3], 9);
}

}  // namespace
}  // namespace testhost
