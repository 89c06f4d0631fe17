/*
 * Formats what the host reports, either as JSON objects or as readable text; the form is fixed
 * when an Output is constructed. JSON goes through emit(), which passes one serialised object to
 * line(); line() adds the journal prefix and hands the result to the sink if one is set, or else
 * to std::cout. errorLine() does the same for standard error. In text form stats(), info() and
 * banner() write to std::cout directly. The sink is a borrowed pointer, so it must stay alive
 * until setSink() replaces it. note() and failure() call the observer before they write anything.
 */
#include "runtime/output.h"

#include <algorithm>
#include <iostream>
#include <sstream>

#include "runtime/frames.h"
#include "runtime/log_sink.h"
#include "runtime/service_notify.h"

namespace vhost {

// The fallback keeps the number, so a code without a text of its own can still be told apart: 42
// gives "driver error 42".
std::string DriverErrorName(std::uint32_t code) {
    switch (code) {
        case 0: return "ok";
        case 15: return "command not handled";
        case 16: return "timer creation failed";
        case 17: return "no free channel";
        case 18: return "channel not open";
        case 19: return "request not queued";
        case 21: return "reply timeout";
        case 22: return "unit not claimed";
        case 23: return "unit timed out repeatedly";
        case 25: return "data type not valid";
        case 26: return "no unit row";
        case 33: return "hardware access refused";
        default: return "driver error " + std::to_string(code);
    }
}

// Status 0 is the only one completion() counts as success, and then only when the driver error is
// 0 as well.
std::string StatusName(int status) {
    switch (status) {
        case 0: return "ok";
        case 8194: return "aborted";
        case 8200: return "driver error without host status";
        default: return "status " + std::to_string(status);
    }
}

// Writes the highest bit first, with a space after bits 12, 8 and 4 so that each group matches one
// hex digit: 0x8001 gives "1000 0000 0000 0001".
std::string Bits(std::uint16_t word) {
    std::string out;
    for (int bit = 15; bit >= 0; --bit) {
        out += (word >> bit & 1) ? '1' : '0';
        // Bit 0 is left out of the grouping so that the text does not end in a space.
        if (bit % 4 == 0 && bit != 0) out += ' ';
    }
    return out;
}

namespace {

// The format must take exactly one double. A result longer than 63 characters is cut by snprintf,
// not written past the buffer.
std::string Format(const char* format, double v) {
    char b[64];
    std::snprintf(b, sizeof b, format, v);
    return b;
}

// A 16-bit word never needs more than four digits, so the text is always six characters and fits
// the buffer with its terminator.
std::string HexWord(std::uint16_t w) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%04X", w);
    return b;
}

}  // namespace

// Under journald each line starts with its priority (service_notify.h).
void Output::line(const std::string& text, int priority) {
    std::string prefix = JournalPrefix(1, static_cast<LinePriority>(priority));
    if (sink_ != nullptr) {
        // The sink is given the text without a line end; the direct path below adds one itself.
        sink_->write(prefix + text);
        return;
    }
    std::cout << prefix << text << '\n';
}

// Standard output is flushed only while no sink writes it: the sink's
// thread may be held in a write to a full pipe, and a flush here would wait
// for it.
void Output::flush() {
    if (sink_ == nullptr) std::cout.flush();
}

// The indent of -1 keeps the object on one line, and line breaks inside strings are escaped, so a
// reader can take each line as one object. With the replace handler, bytes that are not valid
// UTF-8 become the replacement character; the default handler would throw. The flush lets a
// program reading a pipe see each event at once when no sink is set.
void Output::emit(const nlohmann::json& j, int priority) {
    line(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), priority);
    flush();
}

// Reports one finished request. JSON lists the values whatever the outcome, while text shows them
// only for a read that succeeded.
void Output::completion(const CompletionView& c) {
    // Types 1 and 2 are shown as words of bits; the other types are shown as counts, with volts
    // where the caller supplied them.
    bool digital = c.type == 1 || c.type == 2;
    bool ok = c.driverError == 0 && c.status == 0;
    if (json_) {
        nlohmann::json values = nlohmann::json::array();
        for (const auto& v : c.values) {
            nlohmann::json e = {{"point", v.point}, {"raw", v.raw}};
            // The bit flag is tested before the type, because a single point of a digital word has
            // only 0 or 1 in raw and a 16-bit pattern would mislead.
            if (v.bit) {
                e["bit"] = true;
            } else if (digital) {
                e["hex"] = HexWord(v.raw);
                e["bits"] = Bits(v.raw);
            }
            if (v.hasVolts) e["volts"] = v.volts;
            values.push_back(e);
        }
        emit({{"event", "completion"},
              {"request", c.verb},
              {"point", c.point},
              {"type", TypeName(c.type)},
              {"address", c.address},
              {"count", c.count},
              {"values", values},
              {"status", c.status},
              {"statusName", StatusName(c.status)},
              {"driverError", c.driverError},
              {"error", DriverErrorName(c.driverError)},
              {"timeMs", c.timeMs},
              {"ok", ok}});
        return;
    }
    std::ostringstream o;
    o << c.verb << ' ' << c.point;
    // Only the first value is shown for a write; the check for an empty list must come first,
    // since front() on an empty vector is undefined.
    if (c.verb == "write" && !c.values.empty()) o << " <- " << c.values.front().raw;
    o << "  status " << c.status << " (" << StatusName(c.status) << "), driver error "
      << c.driverError << " (" << DriverErrorName(c.driverError) << "), " << c.timeMs << " ms";
    line(o.str());
    // A write or an init ends with the status line, and so does a failed read, whose values are
    // left out.
    if (c.verb != "read" || !ok) return;
    for (const auto& v : c.values) {
        std::ostringstream text;
        text << "  " << v.point;
        // Pads the point name to six columns: a name of three characters gets three spaces, one of
        // six or more gets a single space. The size is compared first because the unsigned
        // subtraction would wrap for longer names.
        text << std::string(v.point.size() < 6 ? 6 - v.point.size() : 1, ' ');
        if (v.bit) {
            text << v.raw;
        } else if (digital) {
            text << HexWord(v.raw) << "  " << Bits(v.raw) << "  (bit 15 .. bit 0)";
        } else if (v.hasVolts) {
            text << v.raw << " counts  " << Format("%+.4f V", v.volts);
        } else {
            text << v.raw;
        }
        line(text.str());
    }
}

void Output::taken(const std::string& verb, const std::string& point, const char* how,
                   int status, int sent, bool write) {
    if (json_) {
        emit({{"event", "taken"}, {"request", verb}, {"point", point}, {"how", how},
              {"status", status}, {"transmissions", sent}});
        return;
    }
    // Whether the card may have seen it: a write taken back after its frame
    // went out may have been carried out, one taken back before was not.
    std::string fate = "never sent to the card";
    // With sent at 1 the text says "once", with 3 it says "3 times". Only a write gets the added
    // warning, as repeating a read changes no output.
    if (sent > 0) {
        std::string times = sent == 1 ? "once" : std::to_string(sent) + " times";
        fate = "sent to the card " + times + " without a confirmed reply";
        if (write) fate += ": it may have been carried out";
    }
    line(verb + ' ' + point + ": " + how + " (status " + std::to_string(status) + ", " +
         StatusName(status) + "), " + fate);
}

// The label alone decides whether the bytes are decoded as a reply or as a request, so it must
// match the direction of the frame.
void Output::monitor(const char* label, const std::uint8_t* frame, std::uint16_t length) {
    std::string l = label;
    DecodedFrame d =
        IsReplyLabel(l) ? DecodeReplyFrame(frame, length) : DecodeRequestFrame(frame, length);
    if (json_) {
        nlohmann::json j = {{"event", "monitor"}, {"label", l}, {"frame", Hex(frame, length)},
                            {"length", length}, {"kind", d.kind}, {"decoded", d.text}};
        // Type, address and count are added only for these kinds, so a consumer must not expect
        // them in every monitor event. The value is optional even then.
        if (d.kind == "read" || d.kind == "write" || d.kind == "refused") {
            j["type"] = d.type;
            j["address"] = d.address;
            j["count"] = d.count;
            if (d.value) j["value"] = *d.value;
        }
        if (!d.words.empty()) j["words"] = d.words;
        emit(j);
        return;
    }
    line("  monitor \"" + l + "\"  [" + Hex(frame, length) + "]  " + d.text);
}

// Prints the rows as given. The reset flag only changes what is reported; no counter is touched
// here.
void Output::stats(const std::vector<StatRow>& rows, bool reset) {
    if (json_) {
        nlohmann::json counters = nlohmann::json::array();
        for (const auto& r : rows) {
            counters.push_back({{"index", r.index}, {"label", r.label}, {"meaning", r.meaning},
                                {"value", r.value}});
        }
        emit({{"event", "stats"}, {"counters", counters}, {"reset", reset}});
        return;
    }
    std::cout << "statistics" << (reset ? " (counters reset after this copy)" : "") << '\n';
    std::cout << "  #   label        counter                       value\n";
    for (const auto& r : rows) {
        char line[160];
        // The widths 3, 12 and 29 line up with the heading above. A longer label or meaning pushes
        // its row to the right, and snprintf cuts the row at 159 characters.
        std::snprintf(line, sizeof line, "  %-3d %-12s %-29s %d", r.index, r.label.c_str(),
                      r.meaning.c_str(), static_cast<int>(r.value));
        std::cout << line << '\n';
    }
}

// Shows a message as an event or as a box on standard error, then may wait for Enter in either
// form.
void Output::message(const std::string& text) {
    if (json_) {
        emit({{"event", "message"}, {"text", text}});
    } else {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        // An empty text yields no lines from getline, so one empty line is added to give the box a
        // body. A line break at the very end of the text adds no further line.
        if (lines.empty()) lines.push_back("");
        for (const auto& l : MessageBox(lines)) errorLine(l);
    }
    // A modal box waits for OK: the prompt waits for Enter. While the
    // server runs nothing may wait: its clients would wait with it.
    if (waitForEnter_ && sink_ == nullptr) {
        std::cerr << "[OK: press Enter] " << std::flush;
        std::string ignored;
        std::getline(std::cin, ignored);
        // Ctrl-C during the wait ends it; the next box waits again.
        std::cin.clear();
    }
}

std::vector<std::string> MessageBox(const std::vector<std::string>& lines) {
    // The top border carries the caption: "+-- VORTAN -...-+" is as wide as
    // the lines "| text |" and the bottom border.
    const std::string caption = "+-- VORTAN ";
    // The least width is 8, the 11 characters of the caption less 3. It keeps the subtraction for
    // the top border from going below zero, which would wrap in an unsigned type.
    std::size_t width = caption.size() - 3;
    for (const auto& l : lines) width = std::max(width, l.size());
    std::vector<std::string> box;
    // Each row is width + 4 characters long. For a longest line of 20, that is 11 for the caption,
    // 12 dashes and the corner, 24 in all, the same as "| ", 20 characters and " |".
    box.push_back(caption + std::string(width + 3 - caption.size(), '-') + "+");
    for (const auto& l : lines) box.push_back("| " + l + std::string(width - l.size(), ' ') + " |");
    box.push_back("+" + std::string(width + 2, '-') + "+");
    return box;
}

// A line for standard error: through the sink while one is set, so that a
// standard error nobody reads never holds the server up.
void Output::errorLine(const std::string& text, int priority) {
    std::string prefix = JournalPrefix(2, static_cast<LinePriority>(priority));
    if (sink_ != nullptr) {
        sink_->writeError(prefix + text);
        return;
    }
    // Standard output is flushed first so that text still in its buffer appears before the error
    // that followed it.
    flush();
    std::cerr << prefix << text << '\n';
}

void Output::banner(const vortan::DriverInfoBlock& block) {
    // strnlen stops at the end of the field, so a text that fills it without a terminating zero is
    // read no further than its size.
    std::string banner(block.Banner, strnlen(block.Banner, sizeof block.Banner));
    std::string name(block.ShortName, strnlen(block.ShortName, sizeof block.ShortName));
    if (json_) {
        emit({{"event", "driver"}, {"banner", banner}, {"name", name}});
        return;
    }
    std::cout << "driver: " << banner << " (" << name << ")\n";
}

// Both forms draw on the same block object, so a field added there appears in each. In text the
// fields come out in alphabetical order, which is how nlohmann::json keeps its keys.
void Output::info(const vortan::DriverInfoBlock& b, const nlohmann::json& types) {
    std::string banner(b.Banner, strnlen(b.Banner, sizeof b.Banner));
    std::string name(b.ShortName, strnlen(b.ShortName, sizeof b.ShortName));
    nlohmann::json block = {
        {"banner", banner},          {"name", name},
        {"version", b.Version},      {"channelAreaSize", b.ChannelAreaSize},
        {"unitEntrySize", b.UnitEntrySize}, {"retryCounterOffset", b.RetryCounterOffset},
        {"dataBytes", b.DataBytes},  {"keepWriteStatus", b.KeepWriteStatus},
        {"retryCount", b.RetryCount}, {"cycleDelay", b.CycleDelay},
        {"replyWait", b.ReplyWait}};
    if (json_) {
        emit({{"event", "info"}, {"driver", block}, {"types", types}});
        return;
    }
    std::cout << "driver block\n";
    for (const auto& [key, value] : block.items()) {
        // A string is fetched as it is because dump() would put it in quotes; numbers have no such
        // difference.
        std::cout << "  " << key << std::string(key.size() < 20 ? 20 - key.size() : 1, ' ')
                  << (value.is_string() ? value.get<std::string>() : value.dump()) << '\n';
    }
    std::cout << "data types\n";
    for (const auto& t : types) {
        // Each entry of types must have all five keys with these value types: get() throws on a
        // wrong type, and operator[] on a const object is undefined for an absent key.
        std::cout << "  " << t["code"].get<int>() << "  " << t["name"].get<std::string>()
                  << "  type info " << t["typeInfo"].dump() << "  points "
                  << t["first"].get<std::string>() << " .. " << t["last"].get<std::string>()
                  << '\n';
    }
}

void Output::note(const std::string& event, const std::string& text, nlohmann::json extra,
                  int priority) {
    if (observer_) observer_(event, text, extra);
    if (json_) {
        nlohmann::json j = {{"event", event}, {"text", text}};
        // The default for extra is null, and update() throws on anything but an object, hence the
        // test. A key in extra named "event" or "text" replaces the one set above.
        if (extra.is_object()) j.update(extra);
        emit(j, priority);
        return;
    }
    line(text, priority);
}

// In JSON form a failure goes to standard output with the other events, at error priority; in text
// form it goes to standard error. An empty where is left out of the text together with its colon.
void Output::failure(const std::string& where, const std::string& reason) {
    if (observer_) observer_("failure", reason, {{"where", where}});
    if (json_) {
        emit({{"event", "error"}, {"where", where}, {"reason", reason}}, PriorityError);
        return;
    }
    errorLine("error: " + (where.empty() ? "" : where + ": ") + reason);
}

// Writes the closing event of a JSON run; in text form it prints nothing.
void Output::summary(int commands, int failed, const std::string& firstFailure) {
    if (json_) {
        emit({{"event", "end"}, {"commands", commands}, {"failed", failed},
              {"ok", failed == 0}, {"firstFailure", firstFailure}});
    }
}

}  // namespace vhost
