// The host configuration behind GetConfigValue, read from an INI file.
// Plain 8-bit text is all the host configuration holds.
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <iostream>
#include <vector>

#include "bravik/bravik_host.h"
#include "vortan/bravik.h"

namespace bravik {

namespace {

std::string Lower(std::string s) { return LowerCase(std::move(s)); }

std::string Trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// At most 40 characters of a name from the file in a report, the last
// being "…" when it was cut; UTF-8 sequences are kept whole.
std::string Cut(const std::string& text) {
    constexpr std::size_t limit = 40;
    std::size_t chars = 0;
    for (std::size_t k = 0; k < text.size(); ++k) {
        if ((static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) continue;
        if (++chars == limit) {
            // The 40th character starts here: cut unless it is the last one.
            std::size_t next = k + 1;
            while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
            if (next >= text.size()) return text;
            return text.substr(0, k) + "\xE2\x80\xA6";
        }
    }
    return text;
}

// Reads the whole file; false with the reason (a folder, a read error).
bool ReadWhole(const std::string& path, std::string& data, std::string& why) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        why = std::strerror(errno);
        return false;
    }
    // A configuration is a few kilobytes; a device that never ends
    // (/dev/zero) must not fill the memory.
    constexpr std::size_t limit = 1 << 20;
    char buffer[65536];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
        data.append(buffer, got);
        if (data.size() > limit) {
            std::fclose(f);
            why = "it is larger than 1 MiB";
            return false;
        }
    }
    bool failed = std::ferror(f) != 0;
    int error = errno;
    std::fclose(f);
    if (failed) {
        why = error == EISDIR ? "it is a folder" : std::strerror(error);
        return false;
    }
    return true;
}

// Line numbers of the keys (SimpleIni keeps values, not where they stood),
// and the lines that SimpleIni passes over: neither a section, a key nor a
// comment. The scan follows SimpleIni's own grammar character by character
// (a UTF-8 signature skipped, the text ending at a NUL byte, CR, LF and CR LF
// ending lines, a section name running from '[' to the first ']', the rest
// of that line ignored), so that every key it reads has its line here.
// `clean` receives the text with every reported line blanked: SimpleIni
// reads that, so a malformed line (a '[' without ']' above all, after
// which SimpleIni would file the next keys under a section made of the
// rest of the text) cannot become a key that no line names.
std::map<std::string, std::map<std::string, int>> KeyLines(const std::string& path,
                                                           std::string data,
                                                           std::vector<std::string>& malformed,
                                                           std::string& clean) {
    std::map<std::string, std::map<std::string, int>> lines;
    // SimpleIni ends the text at a NUL byte and would drop every line after
    // it without a word. Each line holding one is an error, and the NUL
    // bytes become spaces so that the lines after them are checked too.
    {
        int at = 1, reported = 0;
        for (std::size_t k = 0; k < data.size(); ++k) {
            if (data[k] == '\n' || (data[k] == '\r' && (k + 1 >= data.size() || data[k + 1] != '\n'))) {
                ++at;
            } else if (data[k] == '\0') {
                data[k] = ' ';
                if (reported != at) {
                    malformed.push_back(path + ':' + std::to_string(at) +
                                        ": holds a NUL byte; a configuration file is text");
                    reported = at;
                }
            }
        }
    }
    const std::size_t n = data.size();
    clean = data;
    std::size_t i = data.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    int line = 1;
    auto newline = [&](std::size_t k) { return data[k] == '\n' || data[k] == '\r'; };
    auto space = [&](std::size_t k) { return data[k] == ' ' || data[k] == '\t' || newline(k); };
    // Steps over one character, counting the line ends.
    auto step = [&] {
        if (data[i] == '\r' && i + 1 < n && data[i + 1] == '\n') ++i;
        if (newline(i)) ++line;
        ++i;
    };
    auto toLineEnd = [&] {
        while (i < n && !newline(i)) ++i;
    };
    auto report = [&](int at, std::size_t from, const std::string& why) {
        std::size_t end = from;
        while (end < n && !newline(end)) ++end;
        malformed.push_back(path + ':' + std::to_string(at) + ": '" +
                            Trim(data.substr(from, std::min<std::size_t>(end - from, 80))) +
                            "' " + why);
        // Blank through the end of the line where the scan stopped (a
        // section name may have started on an earlier line).
        std::size_t stop = std::max(end, i);
        while (stop < n && !newline(stop)) ++stop;
        for (std::size_t k = from; k < stop; ++k) {
            if (!newline(k)) clean[k] = ' ';
        }
    };
    std::string section, sectionName;
    std::map<std::string, int> sectionLines;
    while (i < n) {
        while (i < n && space(i)) step();
        if (i >= n) break;
        const std::size_t start = i;
        const int at = line;
        if (data[i] == ';' || data[i] == '#') {
            toLineEnd();
            continue;
        }
        if (data[i] == '[') {
            ++i;
            while (i < n && space(i)) step();
            std::size_t name = i;
            while (i < n && data[i] != ']' && !newline(i)) ++i;
            if (i >= n || data[i] != ']') {
                report(at, start, "is not a section, a key = value line or a comment");
                continue;
            }
            sectionName = Trim(data.substr(name, i - name));
            section = Lower(sectionName);
            // SimpleIni ignores the rest of a section's line: a key written
            // there ("[Channel] Units = 7") would be dropped without a word.
            std::size_t after = ++i;
            toLineEnd();
            if (Trim(data.substr(after, i - after)).size() != 0) {
                // (A section name may have run over a line end.)
                std::string shown = Trim(data.substr(start, i - start));
                std::replace_if(shown.begin(), shown.end(),
                                [](char c) { return c == '\n' || c == '\r'; }, ' ');
                malformed.push_back(path + ':' + std::to_string(at) + ": '" + Cut(shown) +
                                    "' has text after the section's ']'; a key goes on a line "
                                    "of its own");
            }
            // A section given twice would be merged into one without a word.
            if (auto [first, fresh] = sectionLines.emplace(section, at); !fresh) {
                malformed.push_back(path + ':' + std::to_string(at) + ": [" + Cut(sectionName) +
                                    "]: section given again (first on line " +
                                    std::to_string(first->second) + ")");
            }
            continue;
        }
        while (i < n && data[i] != '=' && !newline(i)) ++i;
        if (i >= n || data[i] != '=') {
            report(at, start, "is not a section, a key = value line or a comment");
            continue;
        }
        std::string key = Trim(data.substr(start, i - start));
        toLineEnd();
        if (start == i || key.empty() || data[start] == '=') {
            report(at, start, "has a value but no key");
            continue;
        }
        if (section.empty()) {
            report(at, start, "stands before any [section]");
            continue;
        }
        // A key given twice in a section is an error: SimpleIni would keep
        // one of the two values, and which one should not be guessed.
        if (auto [first, fresh] = lines[section].emplace(Lower(key), at); !fresh) {
            malformed.push_back(path + ':' + std::to_string(at) + ": [" + Cut(sectionName) + "] " +
                                Cut(key) + ": key given again in this section (first on line " +
                                std::to_string(first->second) + ")");
        }
    }
    return lines;
}

}  // namespace

std::string LowerCase(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::optional<long> ParseNumber(const std::string& text) {
    std::string t = Trim(text);
    std::size_t at = 0;
    bool negative = false;
    if (at < t.size() && (t[at] == '+' || t[at] == '-')) negative = t[at++] == '-';
    int base = 10;
    if (t.size() - at > 2 && t[at] == '0' && (t[at + 1] == 'x' || t[at + 1] == 'X')) {
        base = 16;
        at += 2;
    }
    // from_chars takes no sign and no prefix: both were consumed above, so
    // what is left must be digits of the base and nothing else.
    unsigned long magnitude = 0;
    const char* first = t.data() + at;
    const char* last = t.data() + t.size();
    if (first == last) return std::nullopt;
    auto [end, error] = std::from_chars(first, last, magnitude, base);
    if (error != std::errc() || end != last) return std::nullopt;
    constexpr auto maxLong = static_cast<unsigned long>(std::numeric_limits<long>::max());
    if (magnitude > maxLong + (negative ? 1 : 0)) return std::nullopt;
    if (!negative) return static_cast<long>(magnitude);
    return magnitude == maxLong + 1 ? std::numeric_limits<long>::min()
                                    : -static_cast<long>(magnitude);
}

std::optional<std::int16_t> ParseInt16(const std::string& text) {
    auto v = ParseNumber(text);
    if (!v || *v < -32768 || *v > 32767) return std::nullopt;
    return static_cast<std::int16_t>(*v);
}

void ConfigStore::clear() {
    values_.clear();
    names_.clear();
    malformed_.clear();
    file_.clear();
}

std::vector<std::string> ConfigStore::sections() const {
    std::vector<std::string> out;
    for (const auto& [lower, entries] : values_) {
        auto n = names_.find(lower);
        out.push_back(n == names_.end() ? lower : n->second);
    }
    return out;
}

std::vector<std::string> ConfigStore::keys(const std::string& section) const {
    std::vector<std::string> out;
    auto s = values_.find(Lower(section));
    if (s == values_.end()) return out;
    for (const auto& [lower, entry] : s->second) out.push_back(entry.name);
    return out;
}

void ConfigStore::set(const std::string& section, const std::string& key,
                      const std::string& value) {
    names_.emplace(Lower(section), section);
    values_[Lower(section)][Lower(key)] = Entry{value, key, 0, false};
}

void ConfigStore::set(const std::string& section, const std::string& key, std::int16_t value) {
    set(section, key, std::to_string(value));
}

bool ConfigStore::loadIni(const std::string& path, std::string& error) {
    std::string data, why;
    if (!ReadWhole(path, data, why)) {
        error = path + ": cannot read the configuration file (" + why + ")";
        return false;
    }
    std::vector<std::string> malformed;
    std::string clean;
    auto lines = KeyLines(path, std::move(data), malformed, clean);
    CSimpleIniA ini;
    ini.SetUnicode(false);
    if (ini.LoadData(clean.data(), clean.size()) < 0) {
        error = path + ": cannot read the configuration file";
        return false;
    }
    clear();
    file_ = path;
    malformed_ = std::move(malformed);
    CSimpleIniA::TNamesDepend sections;
    ini.GetAllSections(sections);
    for (const auto& s : sections) {
        // Keys in front of the first [section] were reported as malformed
        // lines above; they belong to no section.
        if (Trim(s.pItem).empty()) continue;
        CSimpleIniA::TNamesDepend keys;
        ini.GetAllKeys(s.pItem, keys);
        for (const auto& k : keys) {
            const char* v = ini.GetValue(s.pItem, k.pItem, "");
            std::string sec = Lower(s.pItem), key = Lower(k.pItem);
            int n = 0;
            if (auto sit = lines.find(sec); sit != lines.end()) {
                if (auto kit = sit->second.find(key); kit != sit->second.end()) n = kit->second;
            }
            names_.emplace(sec, s.pItem);
            values_[sec][key] = Entry{v, k.pItem, n, false};
        }
    }
    return true;
}

const ConfigStore::Entry* ConfigStore::find(const std::string& section,
                                            const std::string& key) const {
    auto s = values_.find(Lower(section));
    if (s == values_.end()) return nullptr;
    auto k = s->second.find(Lower(key));
    return k == s->second.end() ? nullptr : &k->second;
}

std::optional<std::string> ConfigStore::text(const std::string& section,
                                             const std::string& key) const {
    const Entry* e = find(section, key);
    if (e == nullptr) return std::nullopt;
    return e->text;
}

int ConfigStore::line(const std::string& section, const std::string& key) const {
    const Entry* e = find(section, key);
    return e == nullptr ? 0 : e->line;
}

std::int16_t ConfigStore::value(const std::string& section, const std::string& key,
                                std::int16_t def) {
    auto* e = const_cast<Entry*>(find(section, key));
    if (e == nullptr) return def;
    if (auto v = ParseInt16(e->text)) return *v;
    if (!e->reported) {
        e->reported = true;
        std::cerr << (file_.empty() ? std::string("<configuration>") : file_) << ':' << e->line
                  << ": [" << section << "] " << key << " = '" << e->text
                  << "' is not a 16-bit number; the default " << def << " is used\n";
    }
    return def;
}

ConfigStore& Config() {
    static ConfigStore store;
    return store;
}

}  // namespace bravik

extern "C" std::int16_t BRAVIK_CALL GetConfigValue(const char* section, const char* key,
                                                   std::int32_t def) {
    if (auto* o = bravik::Override) return o->configValue(section, key, def);
    return bravik::Config().value(section ? section : "", key ? key : "",
                                  static_cast<std::int16_t>(def));
}
