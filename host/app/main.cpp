// vortan-host: a command-line host for the VORTAN driver module. It drives
// the module only through Driver and its callbacks, in the order of the host
// I/O server, on the virtual ACL-812PG card or on real I/O ports.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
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
#include "runtime/card_lock.h"
#include "panel/panel.h"
#include "runtime/card_log.h"
#include "runtime/echo.h"
#include "runtime/io_ports.h"
#include "runtime/line_stream.h"
#include "runtime/output.h"
#include "runtime/service_notify.h"
#include "runtime/settings.h"
#include "trace/trace_command.h"
#include "vcard/virtual_card.h"

#ifndef VORTAN_HOST_VERSION
#define VORTAN_HOST_VERSION "unknown"
#endif
#ifndef VORTAN_DEFAULT_CONFIG
#define VORTAN_DEFAULT_CONFIG "examples/vortan.ini"
#endif

namespace {

enum ExitCode { ExitOk = 0, ExitCommandsFailed = 1, ExitBadInput = 2, ExitStartFailed = 3 };

// The start of a line for standard error: the program's name, after the
// line's priority when journald reads standard error.
std::string Says(vhost::LinePriority priority = vhost::PriorityError) {
    return vhost::JournalPrefix(STDERR_FILENO, priority) + "vortan-host: ";
}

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

// Signals. SIGINT (Ctrl-C) stops the running command; at the prompt it
// also discards a half-typed line and the program goes on, otherwise it
// ends the program. SIGTERM and SIGHUP (the terminal went away) end it
// everywhere. The handler only records the signal, asks the session to
// stop and wakes the loop that waits for input; the program then ends the
// normal way, closing the channel and the files. A signal the caller left
// ignored (nohup, a background job of a shell without job control) stays
// ignored.
volatile std::sig_atomic_t Caught = 0;
volatile std::sig_atomic_t Interactive = 0;
int WakePipe[2] = {-1, -1};

void OnSignal(int sig) {
    int saved = errno;
    if (Caught != 0 && (Interactive == 0 || Caught != SIGINT)) {
        // A second signal while the program is ending: it ends at once.
        signal(sig, SIG_DFL);
        raise(sig);
    }
    if (Caught == 0 || sig != SIGINT) Caught = sig;
    vhost::Session::RequestStop(Caught);
    char c = 1;
    if (WakePipe[1] >= 0) (void)!write(WakePipe[1], &c, 1);
    errno = saved;
}

// Descriptors 0, 1 and 2 closed by the caller (`<&-`) are opened on
// /dev/null before anything else is opened: otherwise the first file the
// program opens (the wake pipe, the configuration) would become its
// standard input or output.
void OpenClosedStandardStreams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        int null = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

// At the prompt: Ctrl-Z (SIGTSTP) while a line is being typed and a change
// of the window's size (SIGWINCH) are dealt with by the loop that waits
// for keys, outside the handler: readline gives the terminal back to the
// shell's mode before the program stops and takes it again when it is
// continued, and learns the new width.
volatile std::sig_atomic_t SuspendAsked = 0;
volatile std::sig_atomic_t ResizeAsked = 0;

void OnPromptSignal(int sig) {
    int saved = errno;
    if (sig == SIGTSTP) SuspendAsked = 1;
    else ResizeAsked = 1;
    char c = 1;
    if (WakePipe[1] >= 0) (void)!write(WakePipe[1], &c, 1);
    errno = saved;
}

// Installs (or takes back, `on` false) the prompt's handlers of SIGTSTP and
// SIGWINCH: only while the program waits for keys, so that Ctrl-Z during a
// command stops the program as usual. A SIGTSTP the caller ignored stays
// ignored.
void PromptSignals(bool on) {
    static bool tstpIgnored = [] {
        struct sigaction before {};
        return sigaction(SIGTSTP, nullptr, &before) == 0 && before.sa_handler == SIG_IGN;
    }();
    struct sigaction act {};
    act.sa_handler = on ? OnPromptSignal : SIG_DFL;
    sigemptyset(&act.sa_mask);
    if (!tstpIgnored) sigaction(SIGTSTP, &act, nullptr);
    sigaction(SIGWINCH, &act, nullptr);
}

void InstallSignals() {
    if (pipe2(WakePipe, O_CLOEXEC | O_NONBLOCK) != 0) WakePipe[0] = WakePipe[1] = -1;
    struct sigaction on {};
    on.sa_handler = OnSignal;
    sigemptyset(&on.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction before {};
        if (sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        sigaction(sig, &on, nullptr);
    }
}

void DrainWakePipe() {
    char buffer[64];
    while (WakePipe[0] >= 0 && read(WakePipe[0], buffer, sizeof buffer) > 0) {
    }
}

// Waits until `fd` can be read or a signal came; false on a signal.
bool WaitForInput(int fd) {
    for (;;) {
        if (Caught != 0 || SuspendAsked != 0 || ResizeAsked != 0) return false;
        pollfd fds[2] = {{fd, POLLIN, 0}, {WakePipe[0], POLLIN, 0}};
        int n = poll(fds, WakePipe[0] >= 0 ? 2 : 1, -1);
        if (n < 0 && errno != EINTR) return true;  // the read that follows reports it
        if (n > 0 && fds[0].revents != 0) return Caught == 0;
    }
}

// The lines of a script or of standard input, read with read(2) so that a
// signal ends the wait for the next line and a read error is seen.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    // False at the end of the input, on a read error (error() is set) or
    // on a signal.
    bool next(std::string& line) {
        for (;;) {
            // Lines are taken from `start_` on; only the text after the last
            // line end is searched again after a read.
            if (auto nl = buffer_.find('\n', std::max(start_, scanned_)); nl != std::string::npos) {
                line.assign(buffer_, start_, nl - start_);
                start_ = scanned_ = nl + 1;
                return true;
            }
            buffer_.erase(0, start_);
            start_ = 0;
            scanned_ = buffer_.size();
            if (end_ || error_ != 0) {
                if (buffer_.empty()) return false;
                line.swap(buffer_);
                buffer_.clear();
                scanned_ = 0;
                return true;
            }
            // Whoever feeds the commands through a pipe sees what the
            // last one printed before the program waits for the next.
            std::cout.flush();
            if (!WaitForInput(fd_)) return false;
            if (buffer_.size() > MaxLine) {
                // Endless input without a line end (/dev/zero) must not
                // fill the memory.
                error_ = EFBIG;
                return false;
            }
            char chunk[65536];
            ssize_t got = read(fd_, chunk, sizeof chunk);
            if (got > 0) buffer_.append(chunk, static_cast<std::size_t>(got));
            else if (got == 0) end_ = true;
            else if (errno != EINTR && errno != EAGAIN) error_ = errno;
        }
    }
    int error() const { return error_; }

private:
    static constexpr std::size_t MaxLine = 1 << 20;
    int fd_;
    std::string buffer_;
    std::size_t start_ = 0;    // where the next line starts
    std::size_t scanned_ = 0;  // searched for a line end up to here
    bool end_ = false;
    int error_ = 0;
};

// Runs the lines of `fd`; returns why reading failed, or an empty string.
std::string RunStream(int fd, const std::string& name, vhost::Session& session) {
    LineReader in(fd);
    std::string line;
    int n = 1;
    for (; Caught == 0 && !session.quitRequested() && in.next(line); ++n) {
        session.execute(line, name + ":" + std::to_string(n));
    }
    if (in.error() == 0) return "";
    return "cannot read " + vhost::EchoPath(name) + " after line " + std::to_string(n - 1) + ": " +
           (in.error() == EFBIG ? "a line longer than 1 MiB" : std::strerror(in.error()));
}

// The prompt, on readline's callback interface: the program waits for a
// key or a signal itself, so that Ctrl-C can discard the line being typed
// without ending the program. A command runs inside the line handler, with
// the terminal given back to its normal mode (readline does that before
// calling the handler), and Ctrl-C then stops the command.
constexpr int HistoryLines = 1000;

struct Prompt {
    vhost::Session* session = nullptr;
    int n = 0;
    bool leave = false;
};
Prompt ThePrompt;

void OnLine(char* raw) {
    Prompt& p = ThePrompt;
    if (raw == nullptr) {  // Ctrl-D on an empty line
        std::cout << '\n';
        p.leave = true;
        rl_callback_handler_remove();
        return;
    }
    PromptSignals(false);  // the command runs with the usual Ctrl-Z
    std::string line(raw);
    std::free(raw);
    if (line.find_first_not_of(" \t") != std::string::npos) add_history(line.c_str());
    // A Ctrl-C that came after Enter stops this command as soon as it starts.
    p.session->execute(line, "input:" + std::to_string(++p.n));
    std::cout << std::flush;
    if (Caught == SIGINT) {
        // That Ctrl-C stopped the command; the prompt comes back.
        Caught = 0;
        DrainWakePipe();
        vhost::Session::ClearStop();
    }
    if (Caught != 0 || p.session->quitRequested()) {
        p.leave = true;
        rl_callback_handler_remove();
        return;
    }
    PromptSignals(true);
}

void RunInteractive(vhost::Session& session) {
    std::string historyFile;
    if (const char* home = std::getenv("HOME")) {
        historyFile = std::string(home) + "/.vortan_host_history";
        read_history(historyFile.c_str());
    }
    // The history keeps the last HistoryLines lines, in memory and in its file.
    stifle_history(HistoryLines);
    // A pasted block of lines runs line by line, as if typed: with bracketed
    // paste readline would take the whole block as one line.
    rl_variable_bind("enable-bracketed-paste", "off");
    vhost::InstallCompletion();
    std::cout << "type help for the commands, quit to leave\n" << std::flush;
    static const char* const prompt = "vortan> ";
    rl_catch_signals = 0;  // the program's own handler sees SIGINT
    ThePrompt.session = &session;
    Interactive = 1;
    rl_callback_handler_install(prompt, OnLine);
    PromptSignals(true);
    while (!ThePrompt.leave) {
        if (WaitForInput(STDIN_FILENO)) {
            rl_callback_read_char();
            continue;
        }
        DrainWakePipe();
        if (ResizeAsked != 0) {
            ResizeAsked = 0;
            rl_resize_terminal();
        }
        if (SuspendAsked != 0) {
            // Ctrl-Z: the terminal goes back to the shell's mode, the
            // program stops; at fg readline takes the terminal again and
            // redraws the prompt and the line typed so far.
            SuspendAsked = 0;
            rl_deprep_terminal();
            PromptSignals(false);
            raise(SIGTSTP);
            PromptSignals(true);
            rl_prep_terminal(1);
            rl_forced_update_display();
        }
        if (Caught == 0) continue;
        if (Caught != SIGINT) break;
        // Ctrl-C at the prompt: the line typed so far is discarded and a
        // fresh prompt shown, as a shell does.
        Caught = 0;
        vhost::Session::ClearStop();
        // "^C" after the end of the line, which stays on the screen.
        rl_point = rl_end;
        rl_redisplay();
        std::fputs("^C", rl_outstream != nullptr ? rl_outstream : stdout);
        std::fflush(rl_outstream != nullptr ? rl_outstream : stdout);
        rl_free_line_state();
        rl_callback_sigcleanup();
        rl_callback_handler_remove();
        std::cout << '\n' << std::flush;
        rl_callback_handler_install(prompt, OnLine);
    }
    if (!ThePrompt.leave) {
        rl_callback_handler_remove();
        std::cout << '\n';
    }
    PromptSignals(false);
    Interactive = 0;
    if (!historyFile.empty()) {
        // write_history returns the error number; a history that could not
        // be saved is said, not lost without a word.
        if (int error = write_history(historyFile.c_str()); error != 0) {
            std::cerr << Says(vhost::PriorityWarning) << "cannot save the history to '"
                      << vhost::EchoPath(historyFile) << "': " << std::strerror(error) << '\n';
        } else {
            history_truncate_file(historyFile.c_str(), HistoryLines);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    OpenClosedStandardStreams();
    vhost::LineStream* errStream = nullptr;
    vhost::LineStream& outStream = vhost::InstallLineStreams(isatty(STDOUT_FILENO) != 0, &errStream);
    vhost::LineStream::SetStopQuery([] { return Caught != 0; });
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
    serve->add_option("--log-level", logLevel, "requests, connections, errors or none (default from [Modbus] Log)")
        ->check(CLI::IsMember({"requests", "connections", "errors", "none"}))
        // The last one given wins: the gateway's unit passes its default
        // before the administrator's options, which may name another.
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    bool servePanel = false, serveReadOnly = false;
    std::string servePanelListen;
    serve->add_flag("--panel", servePanel,
                    "run the test panel in a browser beside the gateway (see panel)");
    serve->add_option("--panel-listen", servePanelListen,
                      "ADDRESS:PORT of that panel (default 127.0.0.1:8812); implies --panel");
    serve->add_flag("--read-only", serveReadOnly,
                    "that panel shows everything and writes nothing (implies --panel; the "
                    "Modbus gateway still takes writes)");
    std::string panelListen, panelRate;
    bool panelReadOnly = false;
    CLI::App* panel = app.add_subcommand(
        "panel", "serve the test panel to a browser until Ctrl-C (after any -c commands)");
    panel->add_option("--listen", panelListen,
                      "ADDRESS:PORT (default 127.0.0.1:8812); an address other than loopback "
                      "needs the token printed at start");
    panel->add_flag("--read-only", panelReadOnly, "show everything, write nothing");
    panel->add_option("--rate", panelRate, "samples per second, 0.5 to 50 (default 10)");
    std::string traceFile, traceRequest;
    int traceUnit = -1;
    CLI::App* trace = app.add_subcommand(
        "trace", "read a trace of vortan-trace.dll or the trace build: show it, or replay it "
                 "on this program's module");
    trace->require_subcommand(1);
    CLI::App* traceShow = trace->add_subcommand("show", "print the trace decoded, a line per record");
    traceShow->add_option("file", traceFile, "the trace file")->required();
    traceShow->add_option("--unit", traceUnit, "only the requests of this unit");
    traceShow->add_option("--request", traceRequest,
                          "only this request (its recorded address, as show prints it: 0x...)");
    CLI::App* traceReplay = trace->add_subcommand(
        "replay", "run the recorded calls on this program's module and compare every outcome "
                  "(exit 0: agreement, 1: divergence, 2: not a readable trace)");
    traceReplay->add_option("file", traceFile, "the trace file")->required();
    app.require_subcommand(0, 1);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version go to standard output as CLI11 writes them; a
        // refused option is an error line of the program like any other,
        // with its priority for the journal (a service's options come from
        // its NAME.env).
        std::ostringstream refusal;
        int rc = app.exit(e, std::cout, refusal);
        std::istringstream lines(refusal.str());
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty()) std::cerr << Says() << line << '\n';
        }
        return rc == 0 ? ExitOk : ExitBadInput;
    }

    if (trace->parsed()) {
        if (traceReplay->parsed()) return vtrace::ReplayCommand(traceFile, std::cout, std::cerr);
        std::optional<int> unit;
        std::optional<std::uint32_t> request;
        if (traceUnit >= 0) unit = traceUnit;
        if (!traceRequest.empty()) {
            std::optional<long> id = bravik::ParseNumber(traceRequest);
            if (!id || *id < 0 || *id > 0xFFFFFFFFL) {
                std::cerr << Says() << "--request takes a request's address as show prints it "
                                       "(0x0012fe40), not '" << traceRequest << "'\n";
                return ExitBadInput;
            }
            request = static_cast<std::uint32_t>(*id);
        }
        return vtrace::Show(traceFile, unit, request, std::cout, std::cerr);
    }

    if (serve->parsed() && !script.empty()) {
        std::cerr << Says() << "a script and serve cannot be given together (the script would "
                               "not run); give the script's commands with -c before serve\n";
        return ExitBadInput;
    }

    std::vector<std::string> errors;
    vhost::Settings settings = vhost::LoadSettings(config, errors);
    if (!errors.empty()) {
        for (const auto& e : errors) std::cerr << Says() << e << '\n';
        std::cerr << Says() << errors.size() << " error"
                  << (errors.size() == 1 ? "" : "s") << " in the configuration " << config
                  << "; the driver was not started\n";
        return ExitBadInput;
    }

    int scriptFd = -1;
    if (!script.empty() && script != "-") {
        scriptFd = open(script.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        std::string why = scriptFd < 0                 ? std::strerror(errno)
                          : fstat(scriptFd, &st) != 0  ? std::strerror(errno)
                          : S_ISDIR(st.st_mode)        ? "it is a folder"
                                                       : "";
        if (!why.empty()) {
            std::cerr << Says() << "cannot read the script '" << vhost::EchoPath(script)
                      << "': " << why << '\n';
            return ExitBadInput;
        }
    }
    bool interactive = script.empty() && commands.empty() && isatty(STDIN_FILENO);

    // At the prompt every line shows as it comes, also through `| tee`.
    if (interactive) outStream.setLineBuffered(true);
    vhost::Output out(json, interactive && !json);
    bravik::SetMessageHandler([&out](const std::string& text) { out.message(text); });
    // The host library's error reports are error lines of the program: with
    // their priority for journald, and through the server's writer while it
    // serves.
    bravik::SetReportErrorWriter([&out](const std::string& line) { out.errorText(line); });

    auto start = std::chrono::steady_clock::now();
    std::unique_ptr<bravik::PortBackend> ports;
    vhost::CardLogWriter cardLogFile;
    if (settings.ports == vhost::PortAccess::Virtual) {
        auto card = std::make_unique<vcard::VirtualCard>(settings.card, [start] {
            return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                             start)
                .count();
        });
        if (!cardLog.empty()) {
            std::string why;
            if (!cardLogFile.open(cardLog, why)) {
                std::cerr << Says() << "cannot write the card log '" << vhost::EchoPath(cardLog)
                          << "': " << why << '\n';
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

    // The form of serve's panel address first: a typing error in it must not
    // be found only once the gateway listens and the card is set up. (A
    // panel port already taken is found below, also before the card.)
    // An option refused before the driver is started: the command's failure,
    // and the program ends with the exit code of bad input.
    auto refusedBeforeStart = [&out](const char* where, const std::string& reason) {
        out.failure(where, reason);
        if (out.json()) std::cerr << Says() << where << ": " << reason << '\n';
        std::cerr << Says() << "the driver was not started\n";
        return ExitBadInput;
    };
    if (serve->parsed() && !servePanelListen.empty()) {
        std::string host, reason;
        int port = 0;
        if (!vhost::ParseListenAddress(servePanelListen, host, port, reason)) {
            return refusedBeforeStart("serve", reason);
        }
    }

    // serve listens before the card is brought up: an address or port that
    // cannot be taken is a configuration error, and the card is not touched.
    vhost::Listener listener;
    if (serve->parsed()) {
        std::string host = settings.modbus.address, reason;
        int port = settings.modbus.port;
        bool opened = (listen.empty() || vhost::ParseListenAddress(listen, host, port, reason)) &&
                      vhost::OpenModbusListener(out, host, port, listen.empty(), listener, reason);
        if (!opened) return refusedBeforeStart("serve", reason);
    }

    // panel's options are checked before the card is brought up, as serve's
    // address is; its port is taken below, before the card too.
    if (panel->parsed()) {
        std::string host, reason;
        int port = 0;
        char* end = nullptr;
        double hz = panelRate.empty() ? 10 : std::strtod(panelRate.c_str(), &end);
        if (!panelRate.empty() && (*end != '\0' || !(hz >= 0.5 && hz <= 50))) {
            reason = "'" + vhost::Echo(panelRate) + "' is not a rate from 0.5 to 50 samples per second";
        } else if (!panelListen.empty()) {
            vhost::ParseListenAddress(panelListen, host, port, reason);
        }
        if (!reason.empty()) return refusedBeforeStart("panel", reason);
    }

    // The panel's port is taken before the card is brought up, as serve's:
    // a port already taken (another panel on it, say) is a configuration
    // error, and the card is not touched.
    vhost::Listener panelListener;
    bool servesPanel = serve->parsed() && (servePanel || serveReadOnly || !servePanelListen.empty());
    if (servesPanel || panel->parsed()) {
        std::string reason;
        if (!vhost::OpenPanelListener(panel->parsed() ? panelListen : servePanelListen,
                                      panelListener, reason)) {
            return refusedBeforeStart(panel->parsed() ? "panel" : "serve", reason);
        }
    }

    // One process at a time drives a card: its lock is taken before the
    // driver touches a port, in every mode. The real card is always locked;
    // the virtual card when its configuration asks for it.
    vhost::CardLock cardLock;
    if (settings.ports == vhost::PortAccess::Hardware || settings.virtualCardLock) {
        std::string reason;
        if (!cardLock.take(settings.ioAddress, reason)) {
            out.failure("start-up", reason);
            if (out.json()) std::cerr << Says() << "start-up: " << reason << '\n';
            std::cerr << Says() << "start-up failed; no command was run\n";
            return ExitStartFailed;
        }
    }

    InstallSignals();
    vhost::Session session(settings, out);
    session.useListener(std::move(listener));
    session.usePanelListener(std::move(panelListener));
    if (!session.start()) {
        session.shutdown();
        std::cerr << Says() << "start-up failed; no command was run\n";
        std::cout.flush();
        if (outStream.failed()) {
            std::cerr << Says() << "standard output could not be written: " << outStream.failure()
                      << "; " << outStream.linesLost() << " lines lost\n";
        }
        return ExitStartFailed;
    }

    std::string readError;
    for (std::size_t i = 0; i < commands.size() && !session.quitRequested() && Caught == 0; ++i) {
        auto lines = SplitCommands(commands[i]);
        for (std::size_t n = 0; n < lines.size() && !session.quitRequested() && Caught == 0; ++n) {
            session.execute(lines[n], "-c:" + std::to_string(n + 1));
        }
    }
    // The options go to the session's command as words of its line; an
    // argument with a blank in it would be split there, so it is refused.
    auto word = [](const std::string& text) {
        return text.find_first_of(" \t\r\n#") == std::string::npos;
    };
    if (serve->parsed()) {
        if (!session.quitRequested() && Caught == 0) {
            session.nextServesPrepared();
            std::string line = logLevel.empty() ? "serve" : "serve --log-level " + logLevel;
            if (servePanel || !servePanelListen.empty()) line += " --panel";
            if (!servePanelListen.empty()) {
                line += " --panel-listen " + (word(servePanelListen) ? servePanelListen : "?");
            }
            if (serveReadOnly) line += " --read-only";
            session.execute(line, "serve");
        }
    } else if (panel->parsed()) {
        if (!session.quitRequested() && Caught == 0) {
            std::string line = "panel";
            if (!panelListen.empty()) line += " --listen " + (word(panelListen) ? panelListen : "?");
            if (panelReadOnly) line += " --read-only";
            if (!panelRate.empty()) line += " --rate " + (word(panelRate) ? panelRate : "?");
            session.execute(line, "panel");
        }
    } else if (!script.empty()) {
        readError = RunStream(script == "-" ? STDIN_FILENO : scriptFd,
                              script == "-" ? "stdin" : script, session);
    } else if (commands.empty()) {
        if (interactive) RunInteractive(session);
        else readError = RunStream(STDIN_FILENO, "stdin", session);
    }
    if (scriptFd >= 0) close(scriptFd);

    session.shutdown();
    bravik::SetPortBackend(nullptr);
    // A card log that lost lines fails the run like a command: a log with
    // holes must not pass for a whole one.
    std::string cardLogError;
    if (std::string why = cardLogFile.finish(); !why.empty()) {
        cardLogError = "the card log '" + vhost::EchoPath(cardLog) + "' " + why;
        out.failure("card-log", cardLogError);
    }
    // Input that could not be read to its end fails the run like a
    // command, also in the last line of --json.
    if (!readError.empty()) out.failure("input", readError);
    std::string firstFailure = session.firstFailure();
    if (firstFailure.empty() && !readError.empty()) firstFailure = "input: " + readError;
    if (firstFailure.empty() && !cardLogError.empty()) firstFailure = "card-log: " + cardLogError;
    out.summary(session.commands(),
                session.failed() + (readError.empty() ? 0 : 1) + (cardLogError.empty() ? 0 : 1),
                firstFailure);
    // Standard output that could not be written is told, and fails a run
    // that would otherwise have succeeded.
    std::cout.flush();
    bool outputLost = outStream.failed() || outStream.discarded();
    if (outStream.failed()) {
        std::cerr << Says() << "standard output could not be written: " << outStream.failure()
                  << "; " << outStream.linesLost() << " lines lost\n";
    } else if (outStream.discarded()) {
        std::cerr << Says() << "standard output was not read after "
                  << vhost::Session::SignalName(Caught) << "; " << outStream.linesLost()
                  << " lines discarded\n";
    }
    if (Caught != 0) {
        // Ended by a signal: everything is closed and written; the caller
        // learns it the way it learns of any program a signal ended.
        int sig = Caught;
        std::cerr << Says(vhost::PriorityNotice) << "ended by " << vhost::Session::SignalName(sig) << " after "
                  << session.commands() << " commands\n";
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        signal(sig, SIG_DFL);
        raise(sig);
    }
    if (!readError.empty()) {
        std::cerr << Says() << readError << '\n';
        return ExitBadInput;
    }
    if (session.failed() > 0) {
        std::cerr << Says() << session.failed() << " of " << session.commands()
                  << " commands failed; first: " << session.firstFailure() << '\n';
        return ExitCommandsFailed;
    }
    return outputLost || !cardLogError.empty() ? ExitCommandsFailed : ExitOk;
}
