/*
 * Renders trace records as text for people. Describe puts the record's index and time in front and
 * picks the wording by record type; host calls go on to HostCallText and a request's data to
 * DataLine. Requests are decoded from the bytes copied into the trace, so addresses are printed
 * but not followed. Describe and its helpers decode a request copy only when it has exactly 61
 * bytes, because ReadRequest itself checks no length. Nothing is kept between calls, except that
 * CardBase finds the I/O base which callers pass back in to get register names.
 */
#include "trace/describe.h"

#include <cstdio>
#include <cstring>

#include "runtime/frames.h"
#include "runtime/output.h"

namespace vtrace {

namespace {

std::string Hex32(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

// The mask takes the low byte of a wider or sign-extended value: -1 gives 0xff and 0x1234 gives
// 0x34. It also keeps the text at four characters, so the 8-byte buffer is large enough.
std::string Hex8(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%02x", v & 0xFFu);
    return b;
}

// Copies the value out because the request is packed and its fields lie at odd offsets:
// ElementBits at 29, DataType at 31. The bytes are taken in the machine's own order, and the
// caller must make sure that offset + sizeof(T) stays inside the buffer.
template <class T>
T At(const std::uint8_t* p, std::size_t offset) {
    T v;
    std::memcpy(&v, p + offset, sizeof v);
    return v;
}

// Reads up to the first zero byte, or to the end of the vector when there is none. Bytes outside
// 32 to 126 become '?', so the result is plain ASCII.
std::string Text(const std::vector<std::uint8_t>& bytes) {
    std::string s;
    for (std::uint8_t c : bytes) {
        if (c == 0) break;
        s += (c >= 32 && c < 127) ? static_cast<char>(c) : '?';
    }
    return s;
}

std::string ServiceName(std::int32_t code) {
    switch (code) {
        case 0: return "CreateTimer";
        case 1: return "ArmTimer";
        case 2: return "StopTimer";
        case 3: return "DeleteTimer";
        case 4: return "StartTiming";
        case 5: return "EndTiming";
        default: return "code " + std::to_string(code);
    }
}

// The name is added only inside the 16 registers from base, and not at all for base 0, which means
// unknown. With base 0x220, port 0x224 is offset 4: "0x224 (A/D low)" for a read and "0x224 (D/A 0
// low)" for a write.
std::string Port(std::int32_t port, std::int32_t base, bool write) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%x", static_cast<unsigned>(port));
    std::string s = b;
    if (base != 0 && port >= base && port < base + 16) {
        s += " (" + RegisterName(port - base, write) + ")";
    }
    return s;
}

// What each entry of Args means depends on Operation, so each case picks its own; addresses are
// shown in hex and handles, counts and timers in decimal. An operation without a case is shown by
// its name alone.
std::string HostCallText(const Record& r, std::int32_t base) {
    const auto& a = r.host.Args;
    std::string name = OperationName(r.host.Operation);
    switch (r.host.Operation) {
        case tf::OpLoadHardware:
            return name + " address " + Hex32(static_cast<std::uint32_t>(a[5])) + " ports " +
                   std::to_string(a[6]) + " -> handle " + std::to_string(r.host.Result);
        case tf::OpFreeHardware: return name + " handle " + std::to_string(a[0]);
        case tf::OpReportError:
            // The extra bytes are decoded as the reported request only at the full 61 bytes, since
            // the decoder reads up to byte 60. With fewer or more, the request's address is
            // printed instead.
            return name + " " +
                   (r.extra.size() == 61 ? DescribeRequest(static_cast<std::uint32_t>(a[0]), r.extra.data()) +
                                              ": " + DescribeOutcome(r.extra.data())
                                        : Hex32(static_cast<std::uint32_t>(a[0])));
        case tf::OpQueuePut:
        case tf::OpQueueReturn:
        case tf::OpQueueRemove: {
            std::string s = name + " queue " + Hex32(static_cast<std::uint32_t>(a[0])) + " request " +
                            Hex32(static_cast<std::uint32_t>(a[1]));
            if (r.host.Operation == tf::OpQueueRemove) s += r.host.Result ? " -> removed" : " -> not found";
            return s;
        }
        case tf::OpQueueGet:
        case tf::OpQueuePeek:
            return name + " queue " + Hex32(static_cast<std::uint32_t>(a[0])) + " -> " +
                   (r.host.Result == 0 ? std::string("empty")
                                       : "request " + Hex32(static_cast<std::uint32_t>(r.host.Result)));
        case tf::OpQueueCount:
            return name + " queue " + Hex32(static_cast<std::uint32_t>(a[0])) + " -> " +
                   std::to_string(r.host.Result);
        case tf::OpPortIn:
            return name + " " + Port(a[1], base, false) + " -> " + Hex8(static_cast<unsigned>(r.host.Result));
        case tf::OpPortOut: return name + " " + Port(a[1], base, true) + " <- " + Hex8(static_cast<unsigned>(a[2]));
        case tf::OpGetConfigValue: {
            std::string section, key;
            // The extra bytes hold the section, a zero, the key and a zero. The ++i that starts
            // the second loop steps over the first zero. If that zero is missing, i already stands
            // past the end, the bound stops the second loop at once and the key stays empty.
            std::size_t i = 0;
            for (; i < r.extra.size() && r.extra[i] != 0; ++i) section += static_cast<char>(r.extra[i]);
            for (++i; i < r.extra.size() && r.extra[i] != 0; ++i) key += static_cast<char>(r.extra[i]);
            return name + " [" + section + "] " + key + " (default " + std::to_string(a[2]) +
                   ") -> " + std::to_string(r.host.Result);
        }
        case tf::OpService: {
            std::string s = name + " " + ServiceName(a[0]);
            switch (a[0]) {
                case 0: s += " channel " + std::to_string(a[1]) + " callback " + Hex32(static_cast<std::uint32_t>(a[2])) + " -> timer " + std::to_string(r.host.Result); break;
                case 1: s += " timer " + std::to_string(a[1]) + " time " + std::to_string(a[2]); break;
                case 2:
                case 3: s += " timer " + std::to_string(a[1]); break;
                case 4: s += " -> " + std::to_string(r.host.Result); break;
                case 5: s += " from " + std::to_string(a[2]) + " -> " + std::to_string(r.host.Result); break;
                default: s += " (" + std::to_string(a[1]) + ", " + std::to_string(a[2]) + ") -> " + std::to_string(r.host.Result); break;
            }
            return s;
        }
        case tf::OpMessage: {
            std::string t = Text(r.extra);
            for (char& c : t) {
                if (c == '\n') c = '|';
            }
            return name + " \"" + t + "\"";
        }
        default: return name;
    }
}

// The result is either empty or starts with its own line break and indent, so Describe can append
// it without a test. It needs both a whole request, which says how much data there is, and a
// Params copy of at least two bytes, which holds it.
std::string DataLine(const Record& r) {
    const Blob* req = r.blob(tf::BlobRequest);
    const Blob* params = nullptr;
    for (const Blob& b : r.blobs) {
        if (b.kind == tf::BlobParams) params = &b;
    }
    if (req == nullptr || req->bytes.size() != 61 || params == nullptr || params->bytes.size() < 2) {
        return "";
    }
    RequestFields f = ReadRequest(req->bytes.data());
    bool data = f.command == 4 || f.command == 5 || f.command == 17 || f.command == 20 || f.command == 21;
    if (!data) {
        if (f.command == 13) return "\n      text \"" + Text(params->bytes) + "\"";
        return "";
    }
    // One word is shown unless command 4 or 20 moves more than two bytes. 16 elements of 1 bit are
    // 2 bytes and stay one word; 10 of 16 bits are 20 bytes and give (20 + 1) / 2 = 10 words.
    // Anything over 256 bytes is cut to 128 words, and a negative count leaves the single word.
    std::size_t words = 1;
    if (f.command == 4 || f.command == 20) {
        long bytes = static_cast<long>(f.count) * f.elementBits / 8;
        if (bytes > 2) words = static_cast<std::size_t>(bytes > 256 ? 128 : (bytes + 1) / 2);
    }
    std::string s = "\n      data";
    // The second condition needs both bytes of a word to be present, so a Params copy shorter than
    // the request's count ends the line early instead of reading past the copy.
    for (std::size_t i = 0; i < words && 2 * i + 1 < params->bytes.size(); ++i) {
        char b[8];
        std::snprintf(b, sizeof b, " %04x", At<std::uint16_t>(params->bytes.data(), 2 * i));
        s += b;
    }
    return s;
}

}  // namespace

// The same offset is a different register when read than when written, hence two tables. An entry
// that is just a number has no name in that direction, and an offset outside 0 to 15 is printed as
// a number rather than looked up.
std::string RegisterName(int offset, bool write) {
    if (write) {
        static const char* const w[16] = {"counter 0",   "counter 1",  "counter 2",
                                          "counter control", "D/A 0 low", "D/A 0 high",
                                          "D/A 1 low",   "D/A 1 high", "clear interrupt",
                                          "gain",        "multiplexer", "mode",
                                          "A/D trigger", "DO low",     "DO high", "15"};
        return offset >= 0 && offset < 16 ? w[offset] : std::to_string(offset);
    }
    static const char* const rd[16] = {"counter 0", "counter 1", "counter 2", "3",
                                       "A/D low",   "A/D high",  "DI low",    "DI high",
                                       "8",         "9",         "10",        "11",
                                       "12",        "13",        "14",        "15"};
    return offset >= 0 && offset < 16 ? rd[offset] : std::to_string(offset);
}

// The caller must supply 61 readable bytes: the last field starts at 57 and is four bytes long.
// The offsets repeat those of RequestFieldsTable in replay.cpp, so a change of the layout has to
// be made in both places.
RequestFields ReadRequest(const std::uint8_t* p) {
    RequestFields f;
    f.busy = p[12];
    // The command byte is signed: 0xFF reads as -1. The replay reads byte 13 the same way when it
    // compares it with the command of the record.
    f.command = static_cast<std::int8_t>(p[13]);
    f.channel = At<std::int16_t>(p, 14);
    f.params = At<std::uint32_t>(p, 22);
    f.unit = At<std::int16_t>(p, 26);
    f.qualifier = p[28];
    f.elementBits = At<std::int16_t>(p, 29);
    f.dataType = At<std::int32_t>(p, 31);
    f.address = At<std::int32_t>(p, 35);
    f.count = At<std::int16_t>(p, 39);
    f.status = At<std::int16_t>(p, 41);
    f.subStatus = At<std::int16_t>(p, 43);
    f.driverError = At<std::uint32_t>(p, 45);
    f.timing = At<std::uint32_t>(p, 49);
    f.completion = At<std::uint32_t>(p, 57);
    return f;
}

std::string DescribeRequest(std::uint32_t address, const std::uint8_t* bytes) {
    RequestFields f = ReadRequest(bytes);
    std::string s = "request " + Hex32(address) + " " + CommandName(f.command) + " channel " +
                    std::to_string(f.channel) + " unit " + std::to_string(f.unit);
    // This list is wider than the one in DataLine: commands 3 and 9 have their type, address and
    // count printed here, but no data words follow for them.
    bool data = f.command == 3 || f.command == 4 || f.command == 5 || f.command == 9 ||
                f.command == 13 || f.command == 17 || f.command == 20 || f.command == 21;
    if (data) {
        s += " " + vhost::TypeName(f.dataType) + " address " + std::to_string(f.address) +
             " count " + std::to_string(f.count) + " x " + std::to_string(f.elementBits) + " bit";
        if (f.qualifier != 0) s += " qualifier " + std::to_string(f.qualifier);
    }
    return s;
}

std::string DescribeOutcome(const std::uint8_t* bytes) {
    RequestFields f = ReadRequest(bytes);
    return "DriverError " + std::to_string(f.driverError) + " (" + vhost::DriverErrorName(f.driverError) +
           "), Status " + std::to_string(f.status) + " (" + vhost::StatusName(f.status) + "), Busy " +
           std::to_string(f.busy);
}

// Driver calls and timer expiries start right after the prefix, while returns, host calls,
// completions and monitor calls are set two spaces further in. The indent shows that they happen
// inside a host action, not how deep they are nested.
std::string Describe(const Record& r, std::int32_t base) {
    std::string t = "#" + std::to_string(r.index) + " " + Seconds(r.timeNs) + "  ";
    const Blob* req = r.blob(tf::BlobRequest);
    bool haveReq = req != nullptr && req->bytes.size() == 61;
    switch (r.type) {
        case tf::RecDriverCall:
            return t + "Driver " +
                   (haveReq ? DescribeRequest(r.request, req->bytes.data())
                            : "request " + Hex32(r.request) + " " + CommandName(r.command)) +
                   DataLine(r);
        case tf::RecDriverReturn:
            return t + "  returns " + std::to_string(r.result) + " for request " + Hex32(r.request) +
                   (haveReq ? ": " + DescribeOutcome(req->bytes.data()) : std::string()) + DataLine(r);
        case tf::RecHostCall: return t + "  " + HostCallText(r, base);
        case tf::RecCompletion:
            return t + "  completion of " +
                   (haveReq ? DescribeRequest(r.request, req->bytes.data()) + ": " +
                                  DescribeOutcome(req->bytes.data())
                            : "request " + Hex32(r.request)) +
                   DataLine(r);
        case tf::RecMonitor: {
            // Request and reply frames are decoded by different functions, and the frame bytes do
            // not say here which kind they are; the label of the monitor call decides.
            vhost::DecodedFrame d = vhost::IsReplyLabel(r.label)
                                        ? vhost::DecodeReplyFrame(r.frame.data(), r.frame.size())
                                        : vhost::DecodeRequestFrame(r.frame.data(), r.frame.size());
            return t + "  monitor " + r.label + ": " + vhost::Hex(r.frame.data(), r.frame.size()) +
                   "  (" + d.text + ")";
        }
        case tf::RecCallbackEnd: return t + "  host callback returns";
        case tf::RecTimer:
            return t + "timer expiry: callback " + Hex32(r.callback) + " value " + std::to_string(r.value);
        case tf::RecTimerEnd: return t + "  timer callback returns";
        case tf::RecLost:
            return t + "LOST " + std::to_string(r.lost) + " records (the recorder's buffer was full)";
        case tf::RecEnd:
            return t + "end of trace" +
                   (r.reason == tf::EndSizeLimit ? " (its size limit was reached: later calls are not recorded)"
                                                 : "") +
                   ", " + std::to_string(r.records) + " records, " + std::to_string(r.lost) + " lost";
        default: return t + RecordTypeName(r.type);
    }
}

// Takes the address of the first LoadHardware that did not return -1, the result of a failed load.
// Without one the answer is 0, which Port treats as an unknown base and so prints bare port
// numbers.
std::int32_t CardBase(const Trace& trace) {
    for (const Record& r : trace.records) {
        if (r.type == tf::RecHostCall && r.host.Operation == tf::OpLoadHardware && r.host.Result != -1) {
            return r.host.Args[5];
        }
    }
    return 0;
}

}  // namespace vtrace
