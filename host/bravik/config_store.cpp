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
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <vector>

#include "bravik/bravik_host.h"
#include "platform/bravik.h"

namespace bravik {

namespace {

std::string Lower(std::string s) { return LowerCase(std::move(s)); }

std::string Trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Line numbers of the keys (SimpleIni keeps values, not where they stood),
// and the lines that are neither a section, a key nor a comment.
std::map<std::string, std::map<std::string, int>> KeyLines(const std::string& path,
                                                           std::vector<std::string>& malformed) {
    std::map<std::string, std::map<std::string, int>> lines;
    std::ifstream in(path);
    std::string line, section;
    for (int n = 1; std::getline(in, line); ++n) {
        std::string t = Trim(line);
        if (t.empty() || t[0] == ';' || t[0] == '#') continue;
        if (t.front() == '[' && t.back() == ']') {
            section = Lower(Trim(t.substr(1, t.size() - 2)));
            continue;
        }
        auto eq = t.find('=');
        if (eq == std::string::npos || Trim(t.substr(0, eq)).empty()) {
            malformed.push_back(path + ':' + std::to_string(n) + ": '" + t +
                                "' is not a section, a key = value line or a comment");
            continue;
        }
        if (section.empty()) {
            malformed.push_back(path + ':' + std::to_string(n) + ": key '" +
                                Trim(t.substr(0, eq)) + "' stands before any [section]");
            continue;
        }
        lines[section].emplace(Lower(Trim(t.substr(0, eq))), n);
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
    CSimpleIniA ini;
    ini.SetUnicode(false);
    SI_Error rc = ini.LoadFile(path.c_str());
    if (rc < 0) {
        error = path + ": cannot read the configuration file";
        return false;
    }
    std::vector<std::string> malformed;
    auto lines = KeyLines(path, malformed);
    clear();
    file_ = path;
    malformed_ = std::move(malformed);
    CSimpleIniA::TNamesDepend sections;
    ini.GetAllSections(sections);
    for (const auto& s : sections) {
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
    return bravik::Config().value(section ? section : "", key ? key : "",
                                  static_cast<std::int16_t>(def));
}
