/*
 * Offers tab completions for the line being typed at a readline prompt. InstallCompletion hooks
 * Complete into readline, which then calls it at each completion attempt. Complete splits the text
 * before the current word and has Next choose the words that may follow. The choice is stored in
 * Candidates, which NextCandidate then filters by what is already typed, so it must be filled
 * before the matching starts.
 */
#include "app/completion.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <readline/readline.h>

#include "runtime/card_points.h"
#include "runtime/frames.h"

namespace vhost {

namespace {

const std::vector<std::string> Commands = {
    "read",  "write", "watch", "selftest", "stats", "monitor", "cancel", "abort", "close",
    "open",  "info",  "sleep", "wait",     "serve", "panel",   "help",    "quit"};
const std::vector<std::string> Types = {"DI", "DO", "AI", "AO", "CN"};
const std::vector<std::string> WatchWords = {"every", "for", "csv", "plot"};

// What the word under the cursor may become; readline's generator walks it.
std::vector<std::string> Candidates;

bool StartsWith(const std::string& word, const char* text) {
    std::size_t n = std::strlen(text);
    if (word.size() < n) return false;
    // Types are taken in either case ("ai" is AI), so they match so too.
    for (std::size_t i = 0; i < n; ++i) {
        if (std::toupper(static_cast<unsigned char>(word[i])) !=
            std::toupper(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

// Readline passes state 0 for the first match of a word and nonzero for later ones, so the
// position survives between calls in a static. Each match is a strdup copy because readline frees
// it.
char* NextCandidate(const char* text, int state) {
    static std::size_t next = 0;
    if (state == 0) next = 0;
    while (next < Candidates.size()) {
        const std::string& c = Candidates[next++];
        if (StartsWith(c, text)) return strdup(c.c_str());
    }
    return nullptr;
}

bool IsType(const std::string& word) { return TypeCode(word) != 0; }

void AddAddresses(const std::string& type, std::vector<std::string>& out) {
    PointRange r = CardPoints(TypeCode(type));
    for (long a = r.first; a <= r.last; ++a) out.push_back(std::to_string(a));
}

// The words before the cursor decide what comes next. Empty with
// `files` set: a file name (readline's own completion).
std::vector<std::string> Next(std::vector<std::string> words, bool& files) {
    files = false;
    if (!words.empty() && !words[0].empty() && words[0][0] == '!') {
        // Both "!read" and "! read" end up as "read"; a lone "!" leaves no words, so the commands
        // are offered.
        words[0].erase(0, 1);  // a command expected to fail
        if (words[0].empty()) words.erase(words.begin());
    }
    if (words.empty()) return Commands;
    const std::string& cmd = words[0];
    const std::string& prev = words.back();
    // Tested before the command branches, so a file name is offered after these words whatever the
    // command is.
    if (prev == "csv" || prev == "plot" || prev == "--config" || prev == "-f" ||
        prev == "--card-log") {
        files = true;
        return {};
    }
    // Counts the finished words, command included: for "write DO 3 " it is 3, and the state comes
    // next.
    std::size_t n = words.size();
    if (cmd == "read" || cmd == "write") {
        if (n == 1) return Types;
        if (n == 2 && IsType(words[1])) {
            std::vector<std::string> out;
            AddAddresses(words[1], out);
            return out;
        }
        if (cmd == "write" && n == 3 && TypeCode(words[1]) == TypeCode("DO")) return {"on", "off"};
        return {};
    }
    if (cmd == "watch") {
        if (prev == "every" || prev == "for") return {};
        std::vector<std::string> out = Types;
        // After "watch AI " this gives the types, the AI addresses and the option words; after an
        // address, no further addresses.
        if (IsType(prev)) AddAddresses(prev, out);
        if (n > 1) out.insert(out.end(), WatchWords.begin(), WatchWords.end());
        return out;
    }
    if (cmd == "stats" && n == 1) return {"reset"};
    if (cmd == "monitor" && n == 1) return {"0", "1", "2", "off"};
    if (cmd == "serve") {
        if (prev == "--log-level") return {"requests", "connections", "errors", "none"};
        if (prev == "--listen" || prev == "--panel-listen") return {};
        return {"--listen", "--log-level", "--panel", "--panel-listen", "--read-only"};
    }
    if (cmd == "panel") {
        if (prev == "--listen" || prev == "--rate") return {};
        return {"--listen", "--read-only", "--rate"};
    }
    return {};
}

char** Complete(const char* text, int start, int /*end*/) {
    // Readline's start is where the current word begins, so that word itself is left out.
    std::istringstream before(std::string(rl_line_buffer, static_cast<std::size_t>(start)));
    std::vector<std::string> words;
    for (std::string w; before >> w;) words.push_back(w);
    bool files = false;
    Candidates = Next(std::move(words), files);
    // Where no file is expected, readline must not fall back to file names.
    rl_attempted_completion_over = files ? 0 : 1;
    if (files) return nullptr;
    return rl_completion_matches(text, NextCandidate);
}

}  // namespace

void InstallCompletion() {
    // This name lets a user's inputrc hold settings for this program alone.
    rl_readline_name = "vortan-host";
    rl_attempted_completion_function = Complete;
}

}  // namespace vhost
