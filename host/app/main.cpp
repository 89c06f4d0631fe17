// vortan-host: a command-line host for the VORTAN driver module. It drives
// the module only through Driver and its callbacks, in the order of the host
// I/O server, on the virtual ACL-812PG card or on real I/O ports.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <readline/history.h>
#include <readline/readline.h>

#include <CLI/CLI.hpp>

#include "app/completion.h"
#include "app/session.h"
#include "bravik/bravik_host.h"
#include "modbus/listener.h"
#include "modbus/map.h"
#include "runtime/card_log.h"
#include "runtime/echo.h"
#include "runtime/io_ports.h"
#include "runtime/output.h"
#include "runtime/settings.h"
#include "vcard/virtual_card.h"

#ifndef VORTAN_HOST_VERSION
#define VORTAN_HOST_VERSION "unknown"
#endif
#ifndef VORTAN_DEFAULT_CONFIG
#define VORTAN_DEFAULT_CONFIG "examples/vortan.ini"
#endif

namespace {

enum ExitCode { ExitOk = 0, ExitCommandsFailed = 1, ExitBadInput = 2, ExitStartFailed = 3 };

std::vector<std::string> SplitCommands(const std::string& text) {
    std::vector<std::string> out;
    std::string current;
    for (char c : text) {
        if (c == ';' || c == '\n') {
            out.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    out.push_back(current);
    return out;
}

void RunStream(std::istream& in, const std::string& name, vhost::Session& session) {
    std::string line;
    for (int n = 1; !session.quitRequested() && std::getline(in, line); ++n) {
        session.execute(line, name + ":" + std::to_string(n));
    }
}

void RunInteractive(vhost::Session& session) {
    std::string historyFile;
    if (const char* home = std::getenv("HOME")) {
        historyFile = std::string(home) + "/.vortan_host_history";
        read_history(historyFile.c_str());
    }
    vhost::InstallCompletion();
    std::cout << "type help for the commands, quit to leave\n";
    for (int n = 1; !session.quitRequested(); ++n) {
        char* raw = readline("vortan> ");
        if (raw == nullptr) {
            std::cout << '\n';
            break;
        }
        std::string line(raw);
        std::free(raw);
        if (line.find_first_not_of(" \t") != std::string::npos) add_history(line.c_str());
        session.execute(line, "input:" + std::to_string(n));
    }
    if (!historyFile.empty()) write_history(historyFile.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"vortan-host: drives the VORTAN driver module on the virtual ACL-812PG card "
                 "or on real I/O ports.\n\n" +
                 std::string(vhost::Session::HelpText())};
    app.set_version_flag("--version", "vortan-host " VORTAN_HOST_VERSION);
    std::string config = VORTAN_DEFAULT_CONFIG;
    std::vector<std::string> commands;
    std::string script;
    bool json = false;
    app.add_option("-f,--config", config, "configuration file (INI)")->capture_default_str();
    app.add_option("-c,--command", commands, "commands to run, separated by ';' (repeatable)");
    app.add_option("script", script, "script file of commands, one a line; - reads standard input");
    app.add_flag("--json", json, "print one JSON object a line instead of text");
    std::string cardLog;
    app.add_option("--card-log", cardLog,
                   "write what the virtual card's outputs receive to FILE, a line per change");
    std::string listen;
    std::string logLevel;
    CLI::App* serve = app.add_subcommand(
        "serve", "serve the card's points to Modbus TCP clients until Ctrl-C "
                 "(after any -c commands)");
    serve->add_option("--listen", listen,
                      "ADDRESS:PORT, a numeric address or a host name (default from [Modbus], "
                      "127.0.0.1:1502)");
    serve->add_option("--log-level", logLevel, "requests, errors or none (default from [Modbus] Log)")
        ->check(CLI::IsMember({"requests", "errors", "none"}));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int rc = app.exit(e);
        return rc == 0 ? ExitOk : ExitBadInput;
    }

    std::vector<std::string> errors;
    vhost::Settings settings = vhost::LoadSettings(config, errors);
    if (!errors.empty()) {
        for (const auto& e : errors) std::cerr << "vortan-host: " << e << '\n';
        std::cerr << "vortan-host: " << errors.size() << " error"
                  << (errors.size() == 1 ? "" : "s") << " in the configuration " << config
                  << "; the driver was not started\n";
        return ExitBadInput;
    }

    std::ifstream scriptFile;
    if (!script.empty() && script != "-") {
        scriptFile.open(script);
        if (!scriptFile) {
            std::cerr << "vortan-host: cannot read the script '" << vhost::EchoPath(script) << "'\n";
            return ExitBadInput;
        }
    }
    bool interactive = script.empty() && commands.empty() && isatty(STDIN_FILENO);

    vhost::Output out(json, interactive && !json);
    bravik::SetMessageHandler([&out](const std::string& text) { out.message(text); });

    auto start = std::chrono::steady_clock::now();
    std::unique_ptr<bravik::PortBackend> ports;
    std::ofstream cardLogFile;
    if (settings.ports == vhost::PortAccess::Virtual) {
        auto card = std::make_unique<vcard::VirtualCard>(settings.card, [start] {
            return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                             start)
                .count();
        });
        if (!cardLog.empty()) {
            cardLogFile.open(cardLog, std::ios::trunc);
            if (!cardLogFile) {
                std::cerr << "vortan-host: cannot write the card log '" << cardLog << "'\n";
                return ExitBadInput;
            }
            card->setTracer(vhost::CardLogTracer(cardLogFile));
        }
        ports = std::move(card);
    } else {
        ports = std::make_unique<vhost::IoPorts>(
            [&out](const std::string& why) { out.failure("ports", why); });
    }
    bravik::SetPortBackend(ports.get());

    // serve listens before the card is brought up: an address or port that
    // cannot be taken is a configuration error, and the card is not touched.
    vhost::Listener listener;
    if (serve->parsed()) {
        std::string host = settings.modbus.address, reason;
        int port = settings.modbus.port;
        bool opened = (listen.empty() || vhost::ParseListenAddress(listen, host, port, reason)) &&
                      vhost::OpenModbusListener(out, host, port, listen.empty(), listener, reason);
        if (!opened) {
            out.failure("serve", reason);
            if (out.json()) std::cerr << "vortan-host: serve: " << reason << '\n';
            std::cerr << "vortan-host: the driver was not started\n";
            return ExitBadInput;
        }
    }

    vhost::Session session(settings, out);
    session.useListener(std::move(listener));
    if (!session.start()) {
        session.shutdown();
        std::cerr << "vortan-host: start-up failed; no command was run\n";
        return ExitStartFailed;
    }

    for (std::size_t i = 0; i < commands.size() && !session.quitRequested(); ++i) {
        auto lines = SplitCommands(commands[i]);
        for (std::size_t n = 0; n < lines.size() && !session.quitRequested(); ++n) {
            session.execute(lines[n], "-c:" + std::to_string(n + 1));
        }
    }
    if (serve->parsed()) {
        if (!session.quitRequested()) {
            session.nextServesPrepared();
            session.execute(logLevel.empty() ? "serve" : "serve --log-level " + logLevel, "serve");
        }
    } else if (!script.empty()) {
        if (script == "-") RunStream(std::cin, "stdin", session);
        else RunStream(scriptFile, script, session);
    } else if (commands.empty()) {
        if (interactive) RunInteractive(session);
        else RunStream(std::cin, "stdin", session);
    }

    session.shutdown();
    bravik::SetPortBackend(nullptr);
    out.summary(session.commands(), session.failed(), session.firstFailure());
    if (session.failed() > 0) {
        std::cerr << "vortan-host: " << session.failed() << " of " << session.commands()
                  << " commands failed; first: " << session.firstFailure() << '\n';
        return ExitCommandsFailed;
    }
    return ExitOk;
}
