// End-to-end tests of vortan-host: the built program runs scripts against
// the virtual card, and the tests read what it prints and its exit code.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int exitCode = -1;
    std::string out;
    std::string err;
};

std::string Slurp(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

class HostProgram : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vortan-e2e-XXXXXX";
        dir_ = mkdtemp(pattern);
        // The example configuration with values a test may replace.
        std::ifstream in(VORTAN_EXAMPLE_CONFIG);
        std::string line, section;
        while (std::getline(in, line)) lines_.push_back(line);
        Set("Host", "TimeUnit", "1");
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Replaces (or adds) a key of the test's configuration.
    void Set(const std::string& section, const std::string& key, const std::string& value) {
        std::string current;
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            const std::string& l = lines_[i];
            if (!l.empty() && l[0] == '[') {
                if (current == section) {
                    lines_.insert(lines_.begin() + static_cast<long>(i), key + " = " + value);
                    return;
                }
                current = l.substr(1, l.find(']') - 1);
            } else if (current == section && l.rfind(key + " ", 0) == 0) {
                lines_[i] = key + " = " + value;
                return;
            }
        }
        if (current != section) lines_.push_back("[" + section + "]");
        lines_.push_back(key + " = " + value);
    }

    fs::path Write(const std::string& name, const std::string& text) {
        fs::path p = dir_ / name;
        std::ofstream(p) << text;
        return p;
    }

    fs::path Config() {
        std::string text;
        for (const auto& l : lines_) text += l + "\n";
        return Write("test.ini", text);
    }

    Outcome Host(const std::string& args) {
        return Exec("--config " + Quote(Config().string()) + " " + args);
    }
    Outcome Script(const std::string& script, const std::string& extra = "") {
        return Host(extra + " " + Quote(Write("script.vh", script).string()));
    }

    Outcome Exec(const std::string& args) {
        fs::path out = dir_ / "stdout", err = dir_ / "stderr";
        std::string cmd = Quote(VORTAN_HOST_PROGRAM) + " " + args + " </dev/null >" +
                          Quote(out.string()) + " 2>" + Quote(err.string());
        int status = std::system(cmd.c_str());
        Outcome r;
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = Slurp(out);
        r.err = Slurp(err);
        return r;
    }

    static std::vector<nlohmann::json> Events(const std::string& out) {
        std::vector<nlohmann::json> events;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            events.push_back(nlohmann::json::parse(line));  // throws on a line that is not JSON
        }
        return events;
    }

    static std::vector<nlohmann::json> OfKind(const std::vector<nlohmann::json>& events,
                                              const std::string& kind) {
        std::vector<nlohmann::json> out;
        for (const auto& e : events) {
            if (e.at("event") == kind) out.push_back(e);
        }
        return out;
    }

    fs::path dir_;
    std::vector<std::string> lines_;
};

#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << "missing: " << (part) << "\nin:\n" << (text)

TEST_F(HostProgram, TheDemoReadsAndWritesEveryDataTypeAndExitsZero) {
    Outcome r = Exec(Quote(VORTAN_DEMO_SCRIPT));
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_HAS(r.out, "driver: Vortan, Version 1.0 (VORTAN)");
    EXPECT_HAS(r.out, "DI0   0xA5C3  1010 0101 1100 0011");
    EXPECT_HAS(r.out, "DO0   0x8001  1000 0000 0000 0001");
    EXPECT_HAS(r.out, "AO0   2048 counts  +2.5006 V");
    EXPECT_HAS(r.out, "AI1   3072 counts  +1.2500 V");  // constant 1.25 V at gain code 1
    EXPECT_HAS(r.out, "AI2   3072 counts  +2.5000 V");  // wired to D/A 0
    EXPECT_HAS(r.out, "write CN0 <- 30000  status 0 (ok)");  // the count then falls at 1 kHz
    EXPECT_HAS(r.out, "monitor \"DIGITAL INPUT Read Request \"  [44 49 01 00 00 10]  read DI address 0 count 16");
    EXPECT_HAS(r.out, "monitor \"DIGITAL OUTPUT: Write Request \"  [44 4F 02 00 03 01 00 01]  write DO address 3 count 1 value 1");
    EXPECT_HAS(r.out, "monitor \"Receive\"  [6F 6B]  reply ok");
    EXPECT_HAS(r.out, "failed as expected: driver error 25 (data type not valid), status 8200");
    EXPECT_HAS(r.out, "0   Total Cmds   requests given up             0");
    EXPECT_HAS(r.out, "channel CH1 closed");
}

TEST_F(HostProgram, ValuesWrittenAreReadBack) {
    Set("VirtualCard", "DigitalInputs", "loopback");
    Outcome r = Script("write DO 1 on\nwrite DO 9 on\nread DI\nread DO\n"
                   "write AO 1 1000\nread AO 1\nwrite CN 0 1234\nread CN\n");
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_HAS(r.out, "DI0   0x0202  0000 0010 0000 0010");
    EXPECT_HAS(r.out, "DO0   0x0202");
    EXPECT_HAS(r.out, "AO1   1000 counts  +1.2210 V");
    EXPECT_HAS(r.out, "write CN0 <- 1234  status 0 (ok), driver error 0 (ok)");
}

TEST_F(HostProgram, EachAnalogInputIsConvertedWithItsOwnGain) {
    Set("VORTAN", "Gain0", "4");
    Set("VORTAN", "Gain1", "0");
    Set("VirtualCard", "AI0", "constant 0.25");
    Set("VirtualCard", "AI1", "constant 4");
    Outcome r = Script("read AI 0 2\nread AI 0 2\nread AI 1\nread AI 0\n");
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    std::size_t at = 0;
    int zero = 0, one = 0;
    while ((at = r.out.find("AI0   3686 counts  +0.2499 V", at)) != std::string::npos) ++zero, ++at;
    at = 0;
    while ((at = r.out.find("AI1   3686 counts  +3.9990 V", at)) != std::string::npos) ++one, ++at;
    EXPECT_EQ(zero, 3) << r.out;
    EXPECT_EQ(one, 3) << r.out;
}

TEST_F(HostProgram, BadConfigurationIsReportedWithFileLineAndKeyBeforeTheDriverStarts) {
    Set("Board", "IoAddress", "0x22G");
    Set("Channel", "Units", "0");
    Set("VORTAN", "Gain3", "9");
    Set("VORTAN", "Degub", "1");
    Set("VirtualCard", "DigitalInputs", "sometimes");
    lines_.push_back("this line is not a key");
    Outcome r = Script("read DI\n");
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");  // no banner: the driver was never called
    std::string ini = (dir_ / "test.ini").string();
    auto lineOf = [&](const std::string& start) {
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            if (lines_[i].rfind(start, 0) == 0) return std::to_string(i + 1);
        }
        return std::string("?");
    };
    EXPECT_HAS(r.err, ini + ":" + lineOf("IoAddress") + ": [Board] IoAddress: '0x22G' is not a whole number");
    EXPECT_HAS(r.err, ini + ":" + lineOf("Units") + ": [Channel] Units: '0' is not a whole number from 1 to 256");
    EXPECT_HAS(r.err, ini + ":" + lineOf("Gain3") + ": [VORTAN] Gain3: '9' is not a whole number from 0 to 4");
    EXPECT_HAS(r.err, ini + ":" + lineOf("Degub") + ": [VORTAN] Degub: unknown key");
    EXPECT_HAS(r.err, ini + ":" + lineOf("DigitalInputs") + ": [VirtualCard] DigitalInputs:");
    EXPECT_HAS(r.err, ini + ":" + std::to_string(lines_.size()) + ": 'this line is not a key'");
    EXPECT_HAS(r.err, "6 errors in the configuration");
}

TEST_F(HostProgram, AMissingConfigurationOrScriptIsAnInputError) {
    Outcome r = Exec("--config /nonexistent/vortan.ini -c 'read DI'");
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_HAS(r.err, "/nonexistent/vortan.ini: cannot read the configuration file");
    r = Host("/nonexistent/script.vh");
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_HAS(r.err, "cannot read the script '/nonexistent/script.vh'");
}

TEST_F(HostProgram, UnknownAndMalformedCommandsFailButTheRestRuns) {
    Outcome r = Script("read DI\nfrobnicate 3\nread XX\nwrite DO 16 on\nwrite AO 0 5000\nread CN\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_HAS(r.err, "script.vh:2: unknown command 'frobnicate' (help lists the commands)");
    EXPECT_HAS(r.err, "script.vh:3: 'XX' is not a data type");
    EXPECT_HAS(r.err, "script.vh:4: '16' is not an address from 0 to 15");
    EXPECT_HAS(r.err, "script.vh:5: '5000' is not from 0 to 4095");
    EXPECT_HAS(r.err, "vortan-host: 4 of 6 commands failed; first: ");
    EXPECT_HAS(r.out, "read CN0  status 0");
    // The last line of standard error is the one-line reason.
    std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
    EXPECT_EQ(last.rfind("vortan-host: 4 of 6 commands failed", 0), 0u) << last;
}

// An odd I/O address leaves the card unset: every card access fails, no
// reply is accepted, and each request is given up after its retries.
class TimingOut : public HostProgram {
protected:
    void SetUp() override {
        HostProgram::SetUp();
        Set("Board", "IoAddress", "0x221");
    }
};

TEST_F(TimingOut, ARequestIsGivenUpAfterItsRetriesAndCounted) {
    Outcome r = Script("monitor 2\nread DI\nstats\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_HAS(r.err, "ACL-812PG Initialization Error.");
    EXPECT_HAS(r.err, "| IOAddr=0x221  Board=1");
    EXPECT_HAS(r.out, "read DI0  status 8200 (driver error without host status), driver error 21 (reply timeout)");
    // Trace mode 2 shows the failed transaction once the retries ran out.
    EXPECT_HAS(r.out, "monitor \"ERROR: Transmit\"  [44 49 01 00 00 10]");
    EXPECT_HAS(r.out, "monitor \"Timeout\"");
    EXPECT_HAS(r.out, "0   Total Cmds   requests given up             1");
    EXPECT_HAS(r.out, "1   Total Req    retries                       2");
    EXPECT_HAS(r.err, "script.vh:2: driver error 21 (reply timeout)");
}

TEST_F(TimingOut, PendingRequestsAreCancelledAndAborted) {
    Outcome r = Script("read DI &\nread DO &\nread CN &\ncancel\nabort\nstats reset\nstats\n");
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_HAS(r.out, "read CN0: cancelled");
    EXPECT_HAS(r.out, "read DI0: aborted (status 8194, aborted)");
    EXPECT_HAS(r.out, "read DO0: aborted (status 8194, aborted)");
    EXPECT_HAS(r.out, "abort: 2 pending requests taken back");
}

TEST_F(HostProgram, JsonOutputIsOneObjectALine) {
    Outcome r = Script("monitor 0\nread AI 1 2\nwrite DO 2 on\nread DO\n! read XX\nstats\ninfo\n", "--json");
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    std::vector<nlohmann::json> events;
    ASSERT_NO_THROW(events = Events(r.out)) << r.out;
    auto completions = OfKind(events, "completion");
    ASSERT_GE(completions.size(), 4u);
    const auto& ai = completions.at(1);
    EXPECT_EQ(ai.at("point"), "AI1");
    EXPECT_EQ(ai.at("values").size(), 2u);
    EXPECT_EQ(ai.at("values").at(0).at("raw"), 3072);
    EXPECT_DOUBLE_EQ(ai.at("values").at(0).at("volts").get<double>(), 1.25);
    EXPECT_EQ(ai.at("values").at(1).at("point"), "AI2");
    EXPECT_EQ(completions.at(3).at("values").at(0).at("hex"), "0x0004");
    EXPECT_EQ(completions.at(3).at("status"), 0);
    EXPECT_EQ(completions.at(3).at("error"), "ok");
    auto monitors = OfKind(events, "monitor");
    ASSERT_FALSE(monitors.empty());
    bool sawWrite = false;
    for (const auto& m : monitors) {
        if (m.at("label") == "DIGITAL OUTPUT: Write Request ") {
            sawWrite = true;
            EXPECT_EQ(m.at("frame"), "44 4F 02 00 02 01 00 01");
            EXPECT_EQ(m.at("kind"), "write");
            EXPECT_EQ(m.at("address"), 2);
            EXPECT_EQ(m.at("value"), 1);
        }
    }
    EXPECT_TRUE(sawWrite);
    auto stats = OfKind(events, "stats");
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats.at(0).at("counters").at(0).at("label"), "Total Cmds");
    auto info = OfKind(events, "info");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info.at(0).at("driver").at("channelAreaSize"), 1223);
    EXPECT_EQ(info.at(0).at("types").at(3).at("last"), "AO1");
    auto end = OfKind(events, "end");
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end.at(0).at("ok"), true);
}

TEST_F(HostProgram, ModuleMessagesAreBoxedOrJson) {
    Set("VORTAN", "SimulateDigInputs", "1");
    Set("VORTAN", "Debug", "1");
    Outcome r = Script("read DI\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_HAS(r.err, "+-- VORTAN");
    EXPECT_HAS(r.err, "| SimulateDigInputs activated !");
    EXPECT_HAS(r.err, "| OpenChannel   ok");
    EXPECT_HAS(r.err, "| Channel=0 IOAddr=0x220");
    r = Script("read DI\n", "--json");
    auto messages = OfKind(Events(r.out), "message");
    ASSERT_FALSE(messages.empty());
    bool found = false;
    for (const auto& m : messages) found = found || m.at("text") == "OpenChannel   ok\nChannel=0 IOAddr=0x220";
    EXPECT_TRUE(found) << r.out;
}

TEST_F(HostProgram, ARefusedCardStopsStartUp) {
    Set("VirtualCard", "RefuseLoad", "1");
    Outcome r = Script("read DI\n");
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_HAS(r.err, "| Error LoadHardware [-1]");
    EXPECT_HAS(r.err, "open channel CH1: driver error 33 (hardware access refused)");
    EXPECT_HAS(r.err, "start-up failed");
}

TEST_F(HostProgram, WatchWritesCsvAndTheChannelCanBeReopened) {
    fs::path csv = dir_ / "watch.csv";
    Outcome r = Host("-c " + Quote("watch AI 1 2 every 20 for 60 csv " + csv.string() +
                               "; close; ! read DI; open; read DI"));
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    std::istringstream in(Slurp(csv));
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "time_ms,point,raw,volts");
    int rows = 0;
    while (std::getline(in, line)) {
        ++rows;
        EXPECT_TRUE(line.find(",AI1,3072,1.25") != std::string::npos ||
                    line.find(",AI2,") != std::string::npos) << line;
    }
    EXPECT_EQ(rows, 8);  // four samples of two points
    EXPECT_HAS(r.out, "watch: 4 samples written to " + csv.string());
    EXPECT_HAS(r.out, "failed as expected: the channel is closed");
    EXPECT_HAS(r.out, "read DI0  status 0");
}

}  // namespace
