/*
 * Turns the bytes of a trace file into a header and a list of records, and supplies the names and
 * times used to print them. Load reads the file into memory and gives it to Parse, which checks
 * the header and then walks the records, handing each payload to Decode. Two kinds of bad ending
 * are kept apart: contradictory bytes fail with an error, while a file that merely stops early
 * succeeds with `cut` filled and `complete` false.
 */
#include "trace/trace_file.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace vtrace {

namespace {

// The largest payload a record may claim: larger than anything the
// recorder writes (its ring holds 4 MiB, a record at most a quarter).
constexpr std::uint32_t MaxPayload = 1u << 20;

// A read position over borrowed bytes, which must outlive it. Each read checks the remaining
// length first, and one that fails leaves the position where it was.
struct Cursor {
    const std::uint8_t* p;
    std::size_t left;

    // Copies the bytes as they lie, so T must be trivially copyable and its layout must be that of
    // the file. memcpy is used because a record can start at an address not aligned for T.
    template <class T>
    bool read(T& v) {
        if (left < sizeof v) return false;
        std::memcpy(&v, p, sizeof v);
        p += sizeof v;
        left -= sizeof v;
        return true;
    }
    bool bytes(std::vector<std::uint8_t>& out, std::size_t n) {
        // Testing before assign also bounds the allocation: a false length cannot ask for more
        // memory than the file has bytes left.
        if (left < n) return false;
        out.assign(p, p + n);
        p += n;
        left -= n;
        return true;
    }
};

// Appends `count` blobs to `out`. On false, the blobs read before the bad one remain in `out`;
// Parse then drops the whole record.
bool ReadBlobs(Cursor& c, std::uint16_t count, std::vector<Blob>& out) {
    for (std::uint16_t i = 0; i < count; ++i) {
        tf::BlobHeader h;
        if (!c.read(h)) return false;
        if (h.Kind < tf::BlobRequest || h.Kind > tf::BlobModuleData) return false;
        Blob b;
        b.kind = h.Kind;
        b.address = h.Address;
        if (!c.bytes(b.bytes, h.Length)) return false;
        // A request is either absent (length 0) or a full 61 bytes, so code that decodes one needs
        // to tell only these two cases apart.
        if (h.Kind == tf::BlobRequest && h.Length != 0 && h.Length != 61) return false;
        out.push_back(std::move(b));
    }
    return true;
}

// Decodes one payload; false when it does not hold what its type says.
bool Decode(Record& r, Cursor c) {
    // The cursor is a copy that covers this payload alone, so no case can read into the next
    // record. Fields that do not belong to the type keep their defaults.
    switch (r.type) {
        case tf::RecDriverCall: {
            tf::DriverCallPayload p;
            if (!c.read(p)) return false;
            r.request = p.Request;
            r.command = p.Command;
            if (!ReadBlobs(c, p.BlobCount, r.blobs)) return false;
            break;
        }
        case tf::RecDriverReturn: {
            tf::DriverReturnPayload p;
            if (!c.read(p)) return false;
            r.request = p.Request;
            r.result = p.Result;
            if (!ReadBlobs(c, p.BlobCount, r.blobs)) return false;
            break;
        }
        case tf::RecHostCall: {
            if (!c.read(r.host)) return false;
            // The range test takes these two as the lowest and highest operation, so an operation
            // added outside them must move the bound.
            if (r.host.Operation < tf::OpLoadHardware || r.host.Operation > tf::OpMessage) {
                return false;
            }
            if (!c.bytes(r.extra, r.host.ExtraLength)) return false;
            break;
        }
        case tf::RecCompletion: {
            tf::CallbackPayload p;
            if (!c.read(p)) return false;
            r.callback = p.Callback;
            r.request = p.Request;
            if (!ReadBlobs(c, p.BlobCount, r.blobs)) return false;
            break;
        }
        case tf::RecMonitor: {
            tf::CallbackPayload p;
            tf::MonitorPayload m;
            // Two fixed parts come first, then the label bytes, then the frame bytes; the lengths
            // of both stand in the second part.
            if (!c.read(p) || !c.read(m)) return false;
            r.callback = p.Callback;
            std::vector<std::uint8_t> label;
            if (!c.bytes(label, m.LabelLength) || !c.bytes(r.frame, m.FrameLength)) return false;
            r.label.assign(label.begin(), label.end());
            // Drops one terminating zero if the label was recorded with it: the three bytes "ab\0"
            // become "ab".
            if (!r.label.empty() && r.label.back() == '\0') r.label.pop_back();
            break;
        }
        case tf::RecCallbackEnd: {
            tf::CallbackEndPayload p;
            if (!c.read(p)) return false;
            // Only completions and monitor calls end with this record; timer callbacks have an end
            // type of their own. Show relies on `of` to tell which callback has ended.
            if (p.Of != tf::RecCompletion && p.Of != tf::RecMonitor) return false;
            r.of = p.Of;
            break;
        }
        case tf::RecTimer: {
            tf::TimerPayload p;
            if (!c.read(p)) return false;
            r.callback = p.Callback;
            r.value = p.Value;
            break;
        }
        // Carries no payload, which the length test at the end enforces.
        case tf::RecTimerEnd: break;
        case tf::RecLost: {
            tf::LostPayload p;
            if (!c.read(p)) return false;
            r.lost = p.Count;
            break;
        }
        case tf::RecEnd: {
            tf::EndPayload p;
            if (!c.read(p)) return false;
            if (p.Reason > tf::EndSizeLimit) return false;
            r.reason = p.Reason;
            r.lost = p.Lost;
            r.records = p.Records;
            break;
        }
        default: return false;
    }
    // The payload must be used up exactly. Bytes left over mean that the length and the contents
    // disagree, which counts as damage just as too few bytes do.
    return c.left == 0;
}

}  // namespace

// Gives the first blob of the kind, or null. The pointer leads into `blobs` and is good only while
// that vector is unchanged.
const Blob* Record::blob(std::uint8_t kind) const {
    for (const Blob& b : blobs) {
        if (b.kind == kind) return &b;
    }
    return nullptr;
}

bool Parse(const std::uint8_t* data, std::size_t size, Trace& out, std::string& error) {
    // Clears what an earlier parse left. After a failure `out` may still hold the header and the
    // records read before the damage, so use it only when true is returned.
    out = Trace{};
    Cursor c{data, size};
    // Compares without moving the cursor, since the magic is part of the header read next. The
    // size test comes first, so `data` is not touched for an empty file.
    if (size < sizeof(tf::Magic) || std::memcmp(data, tf::Magic, sizeof tf::Magic) != 0) {
        error = "not a vortan trace (no VORTRACE at its start)";
        return false;
    }
    if (!c.read(out.header)) {
        error = "not a vortan trace: its header is cut short";
        return false;
    }
    const tf::FileHeader& h = out.header;
    // The version is tested before the other fields are judged, so a file of another format
    // version is reported as such and not as damaged.
    if (h.Version != tf::FormatVersion) {
        error = "a vortan trace of format version " + std::to_string(h.Version) +
                ", which this program does not read (it reads version " +
                std::to_string(tf::FormatVersion) + ")";
        return false;
    }
    if (h.HeaderBytes != sizeof(tf::FileHeader) || h.Convention > tf::ConvCdecl ||
        (h.PointerBits != 32 && h.PointerBits != 64) ||
        (h.Os != tf::OsLinux && h.Os != tf::OsWindows)) {
        error = "a damaged vortan trace: its header names no known build";
        return false;
    }
    std::size_t index = 0;
    while (c.left > 0) {
        // Taken before the header is read, so it is the place where the record starts: with 5 of
        // 100 bytes left it is 95.
        std::uint64_t offset = size - c.left;
        tf::RecordHeader rh;
        if (!c.read(rh)) {
            out.cut = "the trace is cut short at byte " + std::to_string(offset) +
                      ", inside the header of record " + std::to_string(index + 1);
            return true;
        }
        // This must come before the test for a cut payload. Otherwise a nonsense length would look
        // like a file that ends early and be accepted.
        if (rh.Type < tf::RecDriverCall || rh.Type > tf::RecEnd || rh.Length > MaxPayload) {
            error = "a damaged vortan trace: record " + std::to_string(index + 1) + " at byte " +
                    std::to_string(offset) + " has type " + std::to_string(rh.Type) +
                    " and length " + std::to_string(rh.Length);
            return false;
        }
        // The message gives the file's size as the place of the cut, since that is where the data
        // stops. The incomplete record is not added to the list.
        if (c.left < rh.Length) {
            out.cut = "the trace is cut short at byte " + std::to_string(size) +
                      ", inside record " + std::to_string(index + 1) + " (" +
                      RecordTypeName(rh.Type) + ")";
            return true;
        }
        Record r;
        // Raised only once the whole payload is there, so the messages above name the record as
        // `index` + 1.
        r.index = ++index;
        r.offset = offset;
        r.type = rh.Type;
        r.timeNs = rh.TimeNs;
        if (!Decode(r, Cursor{c.p, rh.Length})) {
            error = "a damaged vortan trace: record " + std::to_string(r.index) + " (" +
                    RecordTypeName(r.type) + ") at byte " + std::to_string(offset) +
                    " does not hold what its type says";
            return false;
        }
        // Advances by the length in the header. Decode worked on its own cursor and has not moved
        // this one.
        c.p += rh.Length;
        c.left -= rh.Length;
        // Noted before `r` is moved into the list.
        bool end = r.type == tf::RecEnd;
        out.records.push_back(std::move(r));
        if (end) {
            // An end record must be the last thing in the file, so anything after it is damage and
            // not a cut.
            if (c.left != 0) {
                error = "a damaged vortan trace: " + std::to_string(c.left) +
                        " bytes follow its end record";
                return false;
            }
            out.complete = true;
            return true;
        }
    }
    // Reached when the data stops exactly between two records. A file with nothing but a header
    // also ends here, "after record 0".
    out.cut = "the trace is cut short after record " + std::to_string(index) +
              " (no end record: the recording process did not end it)";
    return true;
}

bool Load(const std::string& path, Trace& out, std::string& error) {
    // Binary mode keeps Windows from translating line ends inside the data.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    // The extra parentheses around the first iterator are needed: without them this would declare
    // a function named `bytes`.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (!Parse(bytes.data(), bytes.size(), out, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

// Names anything but Windows as Linux and any unknown convention as native, so it relies on the
// header checks in Parse.
std::string BuildName(const tf::FileHeader& h) {
    std::string conv = h.Convention == tf::ConvStdcall ? "stdcall"
                       : h.Convention == tf::ConvCdecl ? "cdecl"
                                                       : "native";
    std::string os = h.Os == tf::OsWindows ? "Windows" : "Linux";
    return conv + ", " + std::to_string(h.PointerBits) + "-bit " + os;
}

std::string RecordTypeName(std::uint16_t type) {
    switch (type) {
        case tf::RecDriverCall: return "Driver call";
        case tf::RecDriverReturn: return "Driver return";
        case tf::RecHostCall: return "host library call";
        case tf::RecCompletion: return "completion";
        case tf::RecMonitor: return "monitor";
        case tf::RecCallbackEnd: return "callback return";
        case tf::RecTimer: return "timer expiry";
        case tf::RecTimerEnd: return "timer callback return";
        case tf::RecLost: return "lost records";
        case tf::RecEnd: return "end";
        default: return "record type " + std::to_string(type);
    }
}

std::string OperationName(std::uint8_t op) {
    switch (op) {
        case tf::OpLoadHardware: return "LoadHardware";
        case tf::OpFreeHardware: return "FreeHardware";
        case tf::OpReportError: return "ReportError";
        case tf::OpQueuePut: return "QueuePut";
        case tf::OpQueueGet: return "QueueGet";
        case tf::OpQueueRemove: return "QueueRemove";
        case tf::OpQueueCount: return "QueueCount";
        case tf::OpQueuePeek: return "QueuePeek";
        case tf::OpQueueReturn: return "QueueReturn";
        case tf::OpPortIn: return "PortIn";
        case tf::OpPortOut: return "PortOut";
        case tf::OpGetConfigValue: return "GetConfigValue";
        case tf::OpService: return "HostService";
        case tf::OpMessage: return "message";
        default: return "operation " + std::to_string(op);
    }
}

// The table is indexed by command number, so its order matters and slot 6 must stay as a filler. 4
// gives "4 Read"; 6, negative numbers and those above 22 give the bare number.
std::string CommandName(int command) {
    static const char* const names[] = {
        "Attach",      "OpenChannel",    "InitChannel",   "InitUnit",  "Read",
        "Write",       "6",              "Cancel",        "Receive",   "GetTypeInfo",
        "ReleaseUnit", "Abort",          "CloseChannel",  "FormatAddress",
        "GetStatistics", "SetMonitor",   "GetDriverInfo", "ProbeUnit", "InitCard",
        "NoOperation", "ReadAlt",        "WriteAlt",      "Ping"};
    if (command >= 0 && command <= 22 && command != 6) {
        return std::to_string(command) + " " + names[command];
    }
    return std::to_string(command);
}

// Cuts to whole microseconds without rounding: 1234567890 ns gives "1.234567 s". The largest
// 64-bit value needs 11 digits before the point, so the buffer has room to spare.
std::string Seconds(std::uint64_t ns) {
    char b[40];
    std::snprintf(b, sizeof b, "%llu.%06llu s", static_cast<unsigned long long>(ns / 1000000000ull),
                  static_cast<unsigned long long>(ns % 1000000000ull / 1000ull));
    return b;
}

}  // namespace vtrace
