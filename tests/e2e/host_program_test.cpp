// End-to-end tests of vortan-host: the built program runs scripts against
// the virtual card, and the tests read what it prints and its exit code.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <utility>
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

    // Runs the program in the test's folder, where relative files land.
    Outcome Exec(const std::string& args) {
        fs::path out = dir_ / "stdout", err = dir_ / "stderr";
        std::string cmd = "cd " + Quote(dir_.string()) + " && " + Quote(VORTAN_HOST_PROGRAM) +
                          " " + args + " </dev/null >" + Quote(out.string()) + " 2>" +
                          Quote(err.string());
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

    // Drops a key from the test's configuration.
    void Remove(const std::string& key) {
        std::erase_if(lines_, [&](const std::string& l) { return l.rfind(key + " ", 0) == 0; });
    }

    fs::path dir_;
    std::vector<std::string> lines_;
};

struct ImageSize {
    std::string format;  // png, svg, or empty when the file is neither
    long width = 0;
    long height = 0;
};

// Reads the size a PNG file states in its IHDR chunk, or the width and
// height of an SVG file's root element.
ImageSize ImageOf(const fs::path& p) {
    std::string bytes = Slurp(p);
    ImageSize size;
    static const std::string pngSignature = "\x89PNG\r\n\x1a\n";
    if (bytes.rfind(pngSignature, 0) == 0 && bytes.size() > 24 && bytes.substr(12, 4) == "IHDR") {
        auto word = [&](std::size_t at) {
            long v = 0;
            for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
            return v;
        };
        size.format = "png";
        size.width = word(16);
        size.height = word(20);
        return size;
    }
    std::size_t root = bytes.find("<svg");
    if (root == std::string::npos || bytes.find("</svg>") == std::string::npos) return size;
    std::string tag = bytes.substr(root, bytes.find('>', root) - root);
    auto attribute = [&](const std::string& name) {
        std::size_t at = tag.find(" " + name + "=\"");
        if (at == std::string::npos) at = tag.find("\n" + name + "=\"");
        return at == std::string::npos ? -1L : std::atol(tag.c_str() + at + name.size() + 3);
    };
    size.format = "svg";
    size.width = attribute("width");
    size.height = attribute("height");
    return size;
}

int CountOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << "missing: " << (part) << "\nin:\n" << (text)

TEST_F(HostProgram, TheDemoReadsAndWritesEveryDataTypePlotsAndPassesTheSelfTest) {
    Outcome r = Exec(Quote(VORTAN_DEMO_SCRIPT));
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_HAS(r.out, "driver: Vortan, Version 1.0 (VORTAN)");
    EXPECT_HAS(r.out, "DO0   0x8001  1000 0000 0000 0001");
    EXPECT_HAS(r.out, "DI0   0x8001  1000 0000 0000 0001");  // wired to the outputs
    EXPECT_HAS(r.out, "AO0   2048 counts  +2.5006 V");
    EXPECT_HAS(r.out, "AI1   3072 counts  +1.2500 V");  // constant 1.25 V at gain code 1
    EXPECT_HAS(r.out, "AI2   3072 counts  +2.5000 V");  // wired to D/A 0
    EXPECT_HAS(r.out, "write CN0 <- 30000  status 0 (ok)");  // the count then falls at 1 kHz
    EXPECT_HAS(r.out, "monitor \"DIGITAL INPUT Read Request \"  [44 49 01 00 00 10]  read DI address 0 count 16");
    EXPECT_HAS(r.out, "monitor \"DIGITAL OUTPUT: Write Request \"  [44 4F 02 00 03 01 00 01]  write DO address 3 count 1 value 1");
    EXPECT_HAS(r.out, "monitor \"Receive\"  [6F 6B]  reply ok");
    EXPECT_HAS(r.out, "failed as expected: driver error 25 (data type not valid), status 8200");
    EXPECT_HAS(r.out, "0   Total Cmds   requests given up             0");
    // The watch of AI0 and AI3 is written next to its CSV, and the self-test
    // ends the demo with every step passed.
    EXPECT_HAS(r.out, "watch: 51 samples written to demo-watch.csv, plotted in demo-watch.png");
    EXPECT_EQ(ImageOf(dir_ / "demo-watch.png").format, "png");
    EXPECT_EQ(CountOf(Slurp(dir_ / "demo-watch.csv"), ",AI3,"), 51);
    EXPECT_HAS(r.out, "selftest: 34 steps, 34 PASS, 0 FAIL, 0 skipped");
    EXPECT_EQ(CountOf(r.out, "FAIL\n"), 0) << r.out;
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
    EXPECT_HAS(r.err, "script.vh:4: DO16 is not a point of this card: DO0 .. DO15");
    EXPECT_HAS(r.err, "script.vh:5: '5000' is not from 0 to 4095");
    EXPECT_HAS(r.err, "vortan-host: 4 of 6 commands failed; first: ");
    EXPECT_HAS(r.out, "read CN0  status 0");
    // The last line of standard error is the one-line reason.
    std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
    EXPECT_EQ(last.rfind("vortan-host: 4 of 6 commands failed", 0), 0u) << last;
}

// A converter that never finishes: every analog input conversion fails, no
// reply of an analog input read is accepted, and each such request is given
// up after its retries. The rest of the card answers.
class TimingOut : public HostProgram {
protected:
    void SetUp() override {
        HostProgram::SetUp();
        Set("VirtualCard", "ConversionPolls", "1000");
    }
};

TEST_F(TimingOut, ARequestIsGivenUpAfterItsRetriesAndCounted) {
    Outcome r = Script("monitor 2\nread AI 0\nread DI\nstats\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_HAS(r.out, "read AI0  status 8200 (driver error without host status), driver error 21 (reply timeout)");
    // Trace mode 2 shows the failed transaction once the retries ran out.
    EXPECT_HAS(r.out, "monitor \"ERROR: Transmit\"  [41 49 03 00 00 01]");
    EXPECT_HAS(r.out, "monitor \"Timeout\"");
    // The failed conversion is this request's own: the next one is answered.
    EXPECT_HAS(r.out, "read DI0  status 0 (ok), driver error 0 (ok)");
    EXPECT_HAS(r.out, "0   Total Cmds   requests given up             1");
    EXPECT_HAS(r.out, "1   Total Req    retries                       2");
    EXPECT_HAS(r.err, "script.vh:2: driver error 21 (reply timeout)");
}

// Each request taken back says whether its frame had gone to the card: the
// running read (its conversion never ends) was sent, the queued ones not.
TEST_F(TimingOut, PendingRequestsAreCancelledAndAborted) {
    Outcome r = Script(
        "read AI 0 &\nread AI 1 &\nwrite DO 3 on &\nread AI 2 &\ncancel\ncancel\nabort\n"
        "stats reset\nstats\n");
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_HAS(r.out, "read AI2: cancelled (status 0, ok), never sent to the card");
    EXPECT_HAS(r.out, "write DO3: cancelled (status 0, ok), never sent to the card");
    EXPECT_HAS(r.out,
               "read AI0: aborted (status 8194, aborted), sent to the card once without a "
               "confirmed reply\n");
    EXPECT_HAS(r.out, "read AI1: aborted (status 8194, aborted), never sent to the card");
    EXPECT_HAS(r.out, "abort: 2 pending requests taken back");
}

// A write whose frame the card already took, taken back by cancel before its
// Receive: the line says it may have been carried out (the card holds it),
// and --json counts the transmission. A request still running when the
// channel is closed is left behind, also said.
TEST_F(HostProgram, ATakenBackRequestSaysWhetherItReachedTheCard) {
    std::string log = (dir_ / "card.log").string();
    Outcome r = Script("write DO 3 on &\ncancel\n", "--card-log " + Quote(log));
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_HAS(r.out,
               "write DO3: cancelled (status 0, ok), sent to the card once without a confirmed "
               "reply: it may have been carried out\n");
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_HAS(text, "DO 0x0008");

    r = Script("write DO 3 on &\ncancel\n", "--json");
    EXPECT_HAS(r.out,
               R"({"event":"taken","how":"cancelled","point":"DO3","request":"write","status":0,"transmissions":1})");
}

TEST_F(TimingOut, ARequestStillRunningAtCloseIsLeftBehindAndSaysSo) {
    Outcome r = Script("read AI 0 &\nread AI 1 &\nclose\n");
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_HAS(r.out,
               "read AI0: left behind by close (status 8194, aborted), sent to the card once "
               "without a confirmed reply\n");
    EXPECT_HAS(r.out, "read AI1: left behind by close (status 8194, aborted), never sent to the card");
}

// With no conversion finishing, each analog step fails with the driver error
// of its read, the digital and counter steps pass, and the self-test fails.
TEST_F(TimingOut, SelfTestFailsTheStepsWhoseReadsAreGivenUp) {
    Outcome r = Script("selftest\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_HAS(r.out, "DI with only DO0 on                expected 0x0001       got 0x0001     PASS");
    EXPECT_HAS(r.out, "AI2 with AO0 <- 0 (0.0000 V)       expected 2048 +-8     got driver error 21 (reply timeout), status 8200 FAIL");
    EXPECT_HAS(r.err, "script.vh:1: selftest: 10 of 34 steps failed; first: AI2 with AO0 <- 0 (0.0000 V): expected 2048 +-8, got driver error 21");
}

// A board the card cannot be set up at stops the program before any
// command. The module refuses an odd base only once start-up has begun,
// with its boxes "Initialization Error" and "No Port configured" (although
// a port is configured); the configuration check refuses it first, before
// the driver is started, so that neither box is shown.
TEST_F(HostProgram, ABoardThatCannotBeSetUpStopsTheStart) {
    Set("Board", "IoAddress", "0x221");
    Outcome r = Script("read DI\n");
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_HAS(r.err, "IoAddress: '0x221' is odd");
    EXPECT_HAS(r.err, "the driver was not started");
    EXPECT_EQ(r.err.find("Initialization Error"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("No Port configured"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("read DI0"), std::string::npos) << r.out;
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

// The example configuration wires the virtual card as [SelfTest] says, so
// every step passes; the self-test prints its steps, not the completions of
// its requests, and leaves the outputs at 0.
TEST_F(HostProgram, SelfTestPassesOnTheWiredVirtualCardAndLeavesTheOutputsAtZero) {
    Outcome r = Script("selftest\nread DO\nread AO 0 2\n", "--json");
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    auto events = Events(r.out);
    auto steps = OfKind(events, "selftest-step");
    ASSERT_EQ(steps.size(), 34u) << r.out;
    for (const auto& step : steps) EXPECT_EQ(step.at("pass"), true) << step;
    EXPECT_EQ(steps.at(2).at("what"), "DI with only DO0 on");
    EXPECT_EQ(steps.at(2).at("expected"), "0x0001");
    EXPECT_EQ(steps.at(26).at("what"), "AI2 with AO0 <- 4095 (5.0000 V)");
    EXPECT_EQ(steps.at(33).at("what"), "CN0 200 ms later");
    EXPECT_TRUE(OfKind(events, "selftest-skip").empty());
    auto completions = OfKind(events, "completion");
    ASSERT_EQ(completions.size(), 3u) << r.out;  // init unit and the two reads after
    EXPECT_EQ(completions.at(1).at("values").at(0).at("raw"), 0);
    EXPECT_EQ(completions.at(2).at("values").at(0).at("raw"), 0);
    EXPECT_EQ(completions.at(2).at("values").at(1).at("raw"), 0);
    auto end = OfKind(events, "selftest-end");
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end.at(0).at("ok"), true);
}

// An input read at a smaller gain sees only part of the D/A range: the
// values stay within what it can measure.
TEST_F(HostProgram, SelfTestKeepsAnalogValuesWithinTheInputsRange) {
    Set("VORTAN", "Gain2", "1");
    Outcome r = Script("selftest\n");
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_HAS(r.out, "AI2 with AO0 <- 1024 (1.2503 V)    expected 3072 +-8");
    EXPECT_HAS(r.out, "AI2 with AO0 <- 2047 (2.4994 V)");
    EXPECT_EQ(r.out.find("AO0 <- 4095"), std::string::npos) << r.out;
}

struct BrokenWire {
    const char* name;
    const char* key;
    const char* value;
    const char* failLine;
    int failures;
};

void PrintTo(const BrokenWire& w, std::ostream* os) { *os << w.name; }

class SelfTestWithABrokenWire : public HostProgram,
                                public ::testing::WithParamInterface<BrokenWire> {};

TEST_P(SelfTestWithABrokenWire, FailsThatStepAndTheCommand) {
    const BrokenWire& w = GetParam();
    Set("VirtualCard", w.key, w.value);
    Outcome r = Script("selftest\nread DI\n");
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_HAS(r.out, w.failLine);
    EXPECT_EQ(CountOf(r.out, "FAIL\n"), w.failures) << r.out;
    EXPECT_HAS(r.out, "34 steps, " + std::to_string(34 - w.failures) + " PASS, " +
                          std::to_string(w.failures) + " FAIL");
    EXPECT_HAS(r.err, "script.vh:1: selftest: " + std::to_string(w.failures) +
                          " of 34 steps failed; first: ");
    EXPECT_HAS(r.out, "read DI0  status 0");  // the script goes on
}

INSTANTIATE_TEST_SUITE_P(
    Wires, SelfTestWithABrokenWire,
    ::testing::Values(
        // D/A 1 no longer reaches AI4: only 0 V still reads right.
        BrokenWire{"AnalogInput", "AI4", "constant 0",
                   "AI4 with AO1 <- 1024 (1.2503 V)    expected 2560 +-8     got 2048       FAIL",
                   4},
        // The inputs show a fixed pattern instead of the outputs; the pattern
        // step that happens to use the same pattern passes.
        BrokenWire{"DigitalInputs", "DigitalInputs", "fixed",
                   "DI with only DO3 on                expected 0x0008       got 0xA5C3     FAIL",
                   18},
        // The counter's clock is missing: it stays at its load.
        BrokenWire{"CounterClock", "CounterClock", "0",
                   "CN0 200 ms later                   expected < 30000      got 30000      FAIL",
                   1}),
    [](const ::testing::TestParamInfo<BrokenWire>& p) { return std::string(p.param.name); });

TEST_F(HostProgram, SelfTestWithoutWiringSkipsTheLoopbackStepsAndSaysSo) {
    Remove("DigitalLoopback");
    Remove("AO0Input");
    Remove("AO1Input");
    Set("VirtualCard", "DigitalInputs", "fixed");
    Set("VirtualCard", "AI2", "constant 0");
    Outcome r = Script("selftest\n");
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_HAS(r.out, "digital loopback (DI n wired to DO n): skipped, [SelfTest] DigitalLoopback is not set");
    EXPECT_HAS(r.out, "AO0 loopback: skipped, [SelfTest] AO0Input is not set");
    EXPECT_HAS(r.out, "AO1 loopback: skipped, [SelfTest] AO1Input is not set");
    EXPECT_HAS(r.out, "AO1 read back                      expected 2048         got 2048       PASS");
    EXPECT_HAS(r.out, "selftest: 6 steps, 6 PASS, 0 FAIL, 3 skipped");
}

TEST_F(HostProgram, BadSelfTestKeysAreConfigurationErrors) {
    Set("SelfTest", "AO0Input", "16");
    Set("SelfTest", "DigitalLoopback", "perhaps");
    Set("SelfTest", "Tolerence", "3");
    Outcome r = Script("selftest\n");
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_HAS(r.err, "[SelfTest] AO0Input: '16' is not a whole number from 0 to 15");
    EXPECT_HAS(r.err, "[SelfTest] DigitalLoopback: 'perhaps' is not yes or no");
    EXPECT_HAS(r.err, "[SelfTest] Tolerence: unknown key");
}

// gnuplot draws the watched points; the checks are the file's format and
// size, not its pixels. The file names reach gnuplot as arguments, so quotes
// and gnuplot commands in a name are only part of the name.
TEST_F(HostProgram, WatchPlotsArePngOrSvgFilesOfTheStatedSize) {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"watch.png", "png"},
        {"watch.SVG", "svg"},
        {"it's\"odd\";set.png", "png"},
        {"x');system('touch${IFS}injected');print('.svg", "svg"},
        // gnuplot's `set output` runs a name that starts with '|' as a shell
        // command; here it is a file like any other.
        {"|touch${IFS}piped.png", "png"},
        {"|touch${IFS}piped;.svg", "svg"},
        {"<piped.png", "png"},
        {"-piped.png", "png"},
    };
    for (const auto& [name, format] : files) {
        Outcome r = Script("watch AI 1 2 CN every 20 for 100 csv watch.csv plot " + name + "\n");
        ASSERT_EQ(r.exitCode, 0) << name << "\n" << r.out << r.err;
        EXPECT_HAS(r.out, "watch: 6 samples written to watch.csv, plotted in " + name);
        ImageSize image = ImageOf(dir_ / name);
        EXPECT_EQ(image.format, format) << name;
        EXPECT_EQ(image.width, 900) << name;
        EXPECT_EQ(image.height, 500) << name;
        EXPECT_EQ(CountOf(Slurp(dir_ / "watch.csv"), "\n"), 1 + 6 * 3) << name;  // the CSV stays
    }
    EXPECT_FALSE(fs::exists(dir_ / "injected"));
    EXPECT_FALSE(fs::exists(dir_ / "piped.png"));
    EXPECT_FALSE(fs::exists(dir_ / "piped"));
    // No picture is left half-drawn beside the plots.
    for (const auto& entry : fs::directory_iterator(dir_)) {
        EXPECT_EQ(entry.path().filename().string().rfind(".vortan-plot", 0), std::string::npos)
            << entry.path();
    }
    EXPECT_HAS(Slurp(dir_ / "watch.SVG"), "AI1");  // one line per point, named in the key
    EXPECT_HAS(Slurp(dir_ / "watch.SVG"), "CN0");
}

TEST_F(HostProgram, APlotThatCannotBeWrittenFailsTheWatch) {
    Outcome r = Script("watch AI 0 plot watch.jpg\nwatch AI 0 every 20 for 40 csv w.csv plot no/such/folder/w.png\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_HAS(r.err, "script.vh:1: plot 'watch.jpg': the file must end in .png or .svg");
    // Neither watch read anything: the folder of the second one's plot is
    // found missing before its first sample, and its CSV is not started.
    EXPECT_EQ(CountOf(r.out, "read AI0"), 0) << r.out;
    EXPECT_HAS(r.err, "script.vh:2: plot: cannot write no/such/folder/w.png: No such file or directory");
    EXPECT_FALSE(fs::exists(dir_ / "w.csv"));
}

// Points the card does not have are refused before the module sees them,
// with the names FormatAddress gives and the card's range.
TEST_F(HostProgram, PointsTheCardDoesNotHaveAreRefusedWithItsRange) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"read AI 16", "AI16 is not a point of this card: AI0 .. AI15"},
        {"write AO 2 100", "AO2 is not a point of this card: AO0 .. AO1"},
        {"read DI 16", "DI16 is not a point of this card: DI0 .. DI15"},
        {"write DO 16 on", "DO16 is not a point of this card: DO0 .. DO15"},
        {"read CN 1", "CN1 is not a point of this card: CN0"},
        {"read AI 14 4", "AI14 .. AI17 run past the last point of this card: AI0 .. AI15"},
        {"read AO 1 2", "AO1 .. AO2 run past the last point of this card: AO0 .. AO1"},
        {"watch AI 15 2 every 10 for 10", "AI15 .. AI16 run past the last point of this card"},
        {"read AI 300", "AI300 is not a point of this card: AI0 .. AI15"},
    };
    std::string script = "monitor 0\n";
    for (const auto& c : cases) script += c.first + "\n";
    script += "read AI 15\nread AO 0 2\n";
    Outcome r = Script(script);
    EXPECT_EQ(r.exitCode, 1);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_HAS(r.err, "script.vh:" + std::to_string(i + 2) + ": " + cases[i].second);
    }
    // Only the two reads on the card reached the module: a request frame and
    // a reply each.
    EXPECT_EQ(CountOf(r.out, "  monitor \""), 4) << r.out;
    EXPECT_HAS(r.out, "read AI15  status 0");
    EXPECT_HAS(r.err, std::to_string(cases.size()) + " of " + std::to_string(cases.size() + 3) +
                          " commands failed");
}

TEST_F(HostProgram, LongArgumentsAreCutInErrors) {
    std::string x(100000, 'x');
    std::string e;
    for (int i = 0; i < 50; ++i) e += "\xC3\xA9";  // é, two bytes each
    std::string cut = "'" + std::string(39, 'x') + "\xE2\x80\xA6'";
    std::string cutE = "'" + e.substr(0, 78) + "\xE2\x80\xA6'";
    Outcome r = Script(x + "\nread " + x + "\nread AI " + x + "\nwrite AO 0 " + x + "\nread " + e +
                       "\nread AI 0 " + std::string(41, '7') + "\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_HAS(r.err, "script.vh:1: unknown command " + cut + " (help lists");
    EXPECT_HAS(r.err, "script.vh:2: " + cut + " is not a data type");
    EXPECT_HAS(r.err, "script.vh:3: " + cut + " is not an address");
    EXPECT_HAS(r.err, "script.vh:4: " + cut + " is not from 0 to 4095");
    EXPECT_HAS(r.err, "script.vh:5: " + cutE + " is not a data type");
    EXPECT_HAS(r.err, "script.vh:6: '" + std::string(39, '7') + "\xE2\x80\xA6' is not a count");
    EXPECT_LT(r.err.size(), 1500u) << r.err.substr(0, 2000);
}


// A file that is not a clean configuration stops the program before the
// driver is called, with the file, the line and the key.
struct BrokenConfiguration {
    const char* name;
    std::function<void(std::vector<std::string>&)> edit;
    std::vector<std::string> errors;  // each "LINE: text", LINE the 1-based line of the marker
};

void PrintTo(const BrokenConfiguration& c, std::ostream* os) { *os << c.name; }

class BrokenConfigurationFile : public HostProgram,
                                public ::testing::WithParamInterface<BrokenConfiguration> {};

// The line (1-based) of the first line that starts with `start`, or "?".
std::string LineOf(const std::vector<std::string>& lines, const std::string& start,
                   std::size_t from = 0) {
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (lines[i].rfind(start, 0) == 0) return std::to_string(i + 1);
    }
    return "?";
}

void InsertBefore(std::vector<std::string>& lines, const std::string& start,
                  const std::string& line) {
    auto at = std::find_if(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.rfind(start, 0) == 0; });
    lines.insert(at, line);
}

TEST_P(BrokenConfigurationFile, IsRefusedWithFileLineAndKey) {
    const BrokenConfiguration& c = GetParam();
    c.edit(lines_);
    Outcome r = Script("selftest\n");
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_EQ(r.out, "");  // the driver was never called
    std::string ini = (dir_ / "test.ini").string();
    for (const auto& e : c.errors) {
        // "@KEY" in an expected error stands for the line of the first line
        // starting with KEY, "@@KEY" for the second one.
        std::string text = e;
        if (text.rfind("@@", 0) == 0) {
            std::string key = text.substr(2, text.find(':') - 2);
            std::string first = LineOf(lines_, key);
            text = LineOf(lines_, key, std::stoul(first)) + text.substr(text.find(':'));
        } else if (text.rfind("@", 0) == 0) {
            std::string key = text.substr(1, text.find(':') - 1);
            text = LineOf(lines_, key) + text.substr(text.find(':'));
        }
        EXPECT_HAS(r.err, ini + ":" + text);
    }
    EXPECT_HAS(r.err, "the driver was not started");
    EXPECT_LT(r.err.size(), 1000u) << r.err.substr(0, 2000);
}

INSTANTIATE_TEST_SUITE_P(
    Files, BrokenConfigurationFile,
    ::testing::Values(
        // SimpleIni ends the text at a NUL byte: without the check the rest
        // of the file was dropped and the self-test ran 6 of its 34 steps.
        BrokenConfiguration{"NulByteBeforeASection",
                            [](std::vector<std::string>& l) {
                                InsertBefore(l, "[VirtualCard]", std::string("; NUL here \0", 12));
                            },
                            {"@; NUL here: holds a NUL byte; a configuration file is text"}},
        BrokenConfiguration{"KeyTwiceTheBadOneFirst",
                            [](std::vector<std::string>& l) {
                                InsertBefore(l, "IoAddress", "IoAddress = 0x22G");
                            },
                            {"@@IoAddress: [Board] IoAddress: key given again in this section "
                             "(first on line "}},
        BrokenConfiguration{"KeyTwiceTheBadOneLast",
                            [](std::vector<std::string>& l) {
                                InsertBefore(l, "BoardNumber", "ioaddress = 0x22G");
                            },
                            {"@ioaddress: [Board] ioaddress: key given again in this section "
                             "(first on line "}},
        BrokenConfiguration{"SectionTwice",
                            [](std::vector<std::string>& l) {
                                l.push_back("[board]");
                                l.push_back("BoardNumber = 7");
                            },
                            {"@[board]: [board]: section given again (first on line ",
                             "@@BoardNumber: [board] BoardNumber: key given again in this "
                             "section (first on line "}},
        // The module accepts a base from 0x200 to 0x3F0 only; the settings
        // say so instead of the module's box after start-up began.
        BrokenConfiguration{"IoAddressBelowTheRange",
                            [](std::vector<std::string>& l) {
                                std::replace(l.begin(), l.end(), std::string("IoAddress = 0x220"),
                                             std::string("IoAddress = 0x100"));
                            },
                            {"@IoAddress: [Board] IoAddress: '0x100' is not a whole number from "
                             "0x200 to 0x3F0 (the card's I/O address)"}},
        // The module refuses an odd base too, but only once start-up has
        // begun, with boxes that do not say why ("No Port configured").
        BrokenConfiguration{"IoAddressOdd",
                            [](std::vector<std::string>& l) {
                                std::replace(l.begin(), l.end(), std::string("IoAddress = 0x220"),
                                             std::string("IoAddress = 0x221"));
                            },
                            {"@IoAddress: [Board] IoAddress: '0x221' is odd; the card's I/O "
                             "address is an even number from 0x200 to 0x3F0"}},
        // SimpleIni ignores what follows a section's ']': the key was
        // dropped and the channel opened with its default 4 units.
        BrokenConfiguration{"KeyOnASectionLine",
                            [](std::vector<std::string>& l) {
                                std::replace(l.begin(), l.end(), std::string("[Channel]"),
                                             std::string("[Channel] Units = 7"));
                            },
                            {"@[Channel]: '[Channel] Units = 7' has text after the section's "
                             "']'; a key goes on a line of its own"}},
        BrokenConfiguration{"IoAddressAboveTheRange",
                            [](std::vector<std::string>& l) {
                                std::replace(l.begin(), l.end(), std::string("IoAddress = 0x220"),
                                             std::string("IoAddress = 0x3F2"));
                            },
                            {"@IoAddress: [Board] IoAddress: '0x3F2' is not a whole number from 0x200"}},
        // A key or section name is echoed like any argument: cut at 40.
        BrokenConfiguration{"AnUnknownKeyOf100000Characters",
                            [](std::vector<std::string>& l) {
                                InsertBefore(l, "BoardNumber", std::string(100000, 'k') + " = 1");
                            },
                            {"@kkkk: [Board] " + std::string(39, 'k') + "\xE2\x80\xA6: unknown key"}}),
    [](const ::testing::TestParamInfo<BrokenConfiguration>& p) { return std::string(p.param.name); });

TEST_F(HostProgram, TheIoAddressRangeEndsAreAccepted) {
    for (const char* address : {"0x200", "0x3F0"}) {
        Set("Board", "IoAddress", address);
        Outcome r = Script("info\n");
        EXPECT_EQ(r.exitCode, 0) << address << r.out << r.err;
    }
}

// Neither a folder nor an endless device is a configuration or a script.
// Before: a folder as the configuration ended in an uncaught
// std::ios_failure (exit 134), and as the script it ran no command and
// ended with success.
TEST_F(HostProgram, AFileThatCannotBeReadWholeIsAnInputError) {
    struct Case {
        std::string path;
        std::string configuration;  // the reason given for it as the configuration
        std::string script;         // and as the script
    };
    const std::vector<Case> cases = {
        {dir_.string(), "(it is a folder)", ": it is a folder"},
        {"/dev/zero", "(it is larger than 1 MiB)", " after line 0: a line longer than 1 MiB"},
    };
    for (const auto& c : cases) {
        Outcome r = Exec("--config " + Quote(c.path) + " -c 'read DI'");
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_HAS(r.err, c.path + ": cannot read the configuration file " + c.configuration);
        EXPECT_EQ(r.out, "");
        r = Host("--json " + Quote(c.path));
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_HAS(r.err, c.path + (c.path == "/dev/zero" ? "" : "'") + c.script);
        for (const auto& end : OfKind(Events(r.out), "end")) EXPECT_EQ(end.at("ok"), false) << end;
    }
}

// A watch checks every argument before it writes its CSV file or sends a
// request.
TEST_F(HostProgram, WatchChecksEverythingBeforeItActs) {
    struct Case {
        std::string command;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"watch AI 16 every 10 for 10 csv keep.csv", "AI16 is not a point of this card"},
        {"watch AI 0 AI 99 every 10 for 10 csv keep.csv", "AI99 is not a point of this card"},
        {"watch AI 0 DO 1 2 every 10 for 10 csv keep.csv", "a count is given for AI and AO only"},
        {"watch XX 0 AI 1 every 10 for 10 csv keep.csv", "'XX' is not a data type"},
        {"watch AI 0 & every 10 for 10 csv keep.csv", "usage: watch"},
        {"watch AI 0 every 10 for 10 csv keep.csv plot keep.jpg", "plot 'keep.jpg': the file must end in .png or .svg"},
    };
    std::string script = "monitor 0\n";
    for (const auto& c : cases) script += c.command + "\n";
    script += "close\nwatch AI 0 every 10 for 10 csv keep.csv\n";
    Write("keep.csv", "kept\n");
    Outcome r = Script(script);
    EXPECT_EQ(r.exitCode, 1);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_HAS(r.err, "script.vh:" + std::to_string(i + 2) + ": " + cases[i].error);
    }
    EXPECT_HAS(r.err, "script.vh:" + std::to_string(cases.size() + 3) + ": the channel is closed");
    EXPECT_EQ(Slurp(dir_ / "keep.csv"), "kept\n");
    EXPECT_EQ(CountOf(r.out, "  monitor \""), 0) << r.out;  // no frame was sent
}

// A command that takes no argument says how it is used when given one.
TEST_F(HostProgram, CommandsGivenArgumentsTheyDoNotTakeGetTheirUsage) {
    const std::vector<std::string> commands = {"cancel now", "abort x", "close x", "open x",
                                               "info x",     "wait 5",  "selftest 1",
                                               "quit now",   "exit 0"};
    std::string script;
    for (const auto& c : commands) script += c + "\n";
    script += "read DI\n";
    Outcome r = Script(script);
    EXPECT_EQ(r.exitCode, 1);
    for (std::size_t i = 0; i < commands.size(); ++i) {
        std::string name = commands[i].substr(0, commands[i].find(' '));
        EXPECT_HAS(r.err, "script.vh:" + std::to_string(i + 1) + ": usage: " + name +
                              " (it takes no argument)");
    }
    EXPECT_EQ(CountOf(r.err, "unknown command"), 0) << r.err;
    EXPECT_HAS(r.out, "read DI0  status 0");  // the channel was neither closed nor reopened
}
// A digital read gives the word of all 16 points whatever point it names:
// the word is labelled by its first point, the point asked for follows.
TEST_F(HostProgram, AReadOfOneDigitalPointShowsTheWordAndThatPoint) {
    Set("VirtualCard", "DigitalInputs", "loopback");
    const std::string script = "write DO 3 on\nwrite DO 5 on\nread DO 3\nread DI 4\nread DO\n";
    Outcome r = Script(script);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_HAS(r.out, "read DO3  status 0");
    // The completion line ends with the request's time in ms, which a
    // loaded machine may make more than 0: the lines after it are checked.
    EXPECT_HAS(r.out, " ms\n"
                      "  DO0   0x0028  0000 0000 0010 1000  (bit 15 .. bit 0)\n"
                      "  DO3   1\n");
    EXPECT_HAS(r.out, "  DI0   0x0028  0000 0000 0010 1000  (bit 15 .. bit 0)\n"
                      "  DI4   0\n");
    EXPECT_EQ(CountOf(r.out, "  DO3   0x"), 0) << r.out;
    r = Script(script, "--json");
    auto completions = OfKind(Events(r.out), "completion");
    ASSERT_EQ(completions.size(), 6u) << r.out;
    const auto& values = completions.at(3).at("values");
    ASSERT_EQ(values.size(), 2u) << values;
    EXPECT_EQ(values.at(0).at("point"), "DO0");
    EXPECT_EQ(values.at(0).at("hex"), "0x0028");
    EXPECT_EQ(values.at(1).at("point"), "DO3");
    EXPECT_EQ(values.at(1).at("raw"), 1);
    EXPECT_EQ(values.at(1).at("bit"), true);
    EXPECT_EQ(completions.at(5).at("values").size(), 1u);  // read DO: the word alone
}

}  // namespace
