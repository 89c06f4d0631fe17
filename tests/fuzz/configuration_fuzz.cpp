// libFuzzer target: any INI text through the host configuration store and
// vortan-host's settings check. Every error names the file and a line of it
// ("file:line: ..."), every key the store holds knows its line, and the
// driver's view of each value (GetConfigValue) answers without a crash.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bravik/bravik_host.h"
#include "runtime/settings.h"
#include "vortan/bravik.h"

namespace {

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "configuration: %s\n", what.c_str());
    std::abort();
}

std::string Path() {
    static std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        return std::string(dir != nullptr ? dir : "/tmp") + "/vortan-fuzz-" +
               std::to_string(getpid()) + ".ini";
    }();
    return path;
}

// "file:N: ..." with N a line of the file (1 or more).
bool NamesALine(const std::string& error, const std::string& file) {
    if (error.compare(0, file.size() + 1, file + ":") != 0) return false;
    std::size_t i = file.size() + 1;
    std::size_t digits = 0;
    long line = 0;
    while (i < error.size() && error[i] >= '0' && error[i] <= '9' && digits < 9) {
        line = line * 10 + (error[i] - '0');
        ++i;
        ++digits;
    }
    return digits > 0 && line >= 1 && i + 1 < error.size() && error[i] == ':' &&
           error.size() > i + 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = Path();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::vector<std::string> errors;
    vhost::Settings settings = vhost::LoadSettings(path, errors);
    for (const auto& e : errors) {
        if (!NamesALine(e, path)) Fail("an error without file:line: " + e);
    }
    bravik::ConfigStore& store = bravik::Config();
    std::ostringstream reported;
    std::streambuf* old = std::cerr.rdbuf(reported.rdbuf());
    for (const auto& section : store.sections()) {
        for (const auto& key : store.keys(section)) {
            if (store.line(section, key) < 1) {
                std::cerr.rdbuf(old);
                Fail("the key [" + section + "] " + key + " does not know its line");
            }
            GetConfigValue(section.c_str(), key.c_str(), 0);
        }
    }
    std::cerr.rdbuf(old);
    std::istringstream lines(reported.str());
    for (std::string line; std::getline(lines, line);) {
        if (!NamesALine(line, path)) Fail("a value report without file:line: " + line);
    }
    (void)settings;
    return 0;
}
