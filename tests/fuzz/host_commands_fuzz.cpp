// libFuzzer target: any command text through vortan-host's command parser,
// on the virtual card and a virtual clock. Lines are split at newlines and
// ';' as -c does. Every refused command prints a reason; nothing crashes;
// every message fits in 199 characters. A run that would sleep for longer
// than a minute of virtual time is cut short. serve is left out, and watch
// writes neither CSV files nor plots.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "app/session.h"
#include "bravik/bravik_host.h"
#include "bravik/low_arena.h"
#include "runtime/module_host.h"
#include "runtime/output.h"
#include "runtime/settings.h"
#include "testing/test_access.h"
#include "vcard/virtual_card.h"

#ifndef VORTAN_EXAMPLE_CONFIG
#define VORTAN_EXAMPLE_CONFIG "examples/vortan.ini"
#endif

namespace {

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "host commands: %s\n", what.c_str());
    std::abort();
}

struct OutOfTime {};

double Now = 0;
int Pauses = 0;
constexpr double VirtualBudgetMs = 60000;
constexpr int PauseBudget = 3000;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out(1);
    for (char c : text) {
        if (c == ';' || c == '\n') out.emplace_back();
        else out.back() += c;
    }
    return out;
}

// The fuzzer must not write files, start programs or listen on the
// network of its choosing: a CSV file named in watch goes to /dev/null, a
// plot becomes that CSV file too (gnuplot is not started), and serve (the
// Modbus server) and panel (the web server) are not run.
std::string Harmless(const std::string& line) {
    std::istringstream in(line);
    std::string out, word;
    bool next = false;
    bool first = true;
    while (in >> word) {
        if (first) {
            std::string w = word[0] == '!' ? word.substr(1) : word;
            if (w == "serve" || w == "panel") return "";
            if (word != "!") first = false;
        }
        if (next) word = "/dev/null";
        if (word == "plot") word = "csv";
        next = word == "csv";
        out += word + ' ';
    }
    return out;
}

vhost::Settings& TheSettings() {
    static vhost::Settings settings = [] {
        std::vector<std::string> errors;
        vhost::Settings s = vhost::LoadSettings(VORTAN_EXAMPLE_CONFIG, errors);
        if (!errors.empty()) Fail("the example configuration has errors: " + errors.front());
        return s;
    }();
    return settings;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vhost::Settings& settings = TheSettings();
    vortan::ResetModuleState();
    bravik::Arena::instance().reset();
    Now = 0;
    bravik::SetReportErrorEcho(false);
    Pauses = 0;
    vhost::SetHostClock({[] { return Now; },
                         [](double ms) {
                             Now += ms;
                             if (Now > VirtualBudgetMs || ++Pauses > PauseBudget) throw OutOfTime{};
                         }});
    bravik::SetMessageHandler([](const std::string& text) {
        if (text.size() > 199) Fail("a message of more than 199 characters");
    });
    vcard::VirtualCard card(settings.card, [] { return Now; });
    bravik::SetPortBackend(&card);

    std::ostringstream out, err;
    std::streambuf* oldOut = std::cout.rdbuf(out.rdbuf());
    std::streambuf* oldErr = std::cerr.rdbuf(err.rdbuf());
    {
        vhost::Output output(false, false);
        vhost::Session session(settings, output);
        try {
            if (!session.start()) Fail("start-up failed");
            std::string text(reinterpret_cast<const char*>(data), size);
            int n = 0;
            for (const std::string& raw : Lines(text)) {
                if (session.quitRequested()) break;
                std::string where = "fuzz:" + std::to_string(++n);
                err.str("");
                bool ok = session.execute(Harmless(raw), where);
                if (!ok) {
                    const std::string e = err.str();
                    std::string mark = "error: " + where + ": ";
                    std::size_t at = e.rfind(mark);
                    if (at == std::string::npos || e.size() <= at + mark.size() + 1) {
                        std::cerr.rdbuf(oldErr);
                        Fail("a refused command without a reason: '" + raw + "'");
                    }
                }
            }
            session.shutdown();
        } catch (const OutOfTime&) {
        }
    }
    std::cout.rdbuf(oldOut);
    std::cerr.rdbuf(oldErr);
    bravik::SetPortBackend(nullptr);
    vhost::SetHostClock({});
    return 0;
}
