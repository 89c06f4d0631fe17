/*
 * Runs the driver module again against a recorded trace and reports the first point where it
 * behaves differently. The records are walked in order: Driver calls and timer expiries are
 * carried out on the module, and whatever the module then calls is compared with the next record
 * and answered with the recorded result. Host memory is copied from the trace into mappings below
 * 4 GiB with its pointers rewritten, and compared again when a call returns or completes. A
 * divergence, a trace that cannot be laid out and a trace that ends early each stop the walk, but
 * with different reports.
 */
#include "trace/replay.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <map>

#include "bravik/bravik_host.h"
#include "trace/describe.h"
#include "vortan/bravik.h"
#include "vortan/driver.h"

namespace vortan {
// The module's driver information block (the address command 16 hands out).
extern DriverInfoBlock DriverInfo;
}  // namespace vortan

namespace vtrace {

namespace {

using vortan::RequestBlock;

// The upper 8 bits of a recorded address choose the zone and the lower 24 the offset in it:
// 0x01234567 is offset 0x234567 of zone 1.
constexpr std::uint32_t ZoneBits = 24;
constexpr std::size_t ZoneBytes = std::size_t{1} << ZoneBits;

std::string Hex32(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

// Keeps the low 32 bits, the width of a pointer slot in the recorded structures. The value can be
// turned back into a pointer only if the address lies below 4 GiB, which Memory::zone enforces for
// host memory and which the callbacks and DriverInfo must meet as well.
std::uint32_t Raw(const void* p) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
}

// Pointer slots lie at offsets such as 22 and 57 of packed records, so they are read and written
// with memcpy rather than through an aligned pointer.
std::uint32_t Get32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void Put32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

// Host memory as the recording saw it, laid out again below 4 GiB: each
// 16 MiB zone of the recorded addresses that the trace touches is one
// mapping, so that a recorded address maps to base + offset and what was
// contiguous stays contiguous (neighbouring zones are placed side by side).
class Memory {
public:
    // Ends the life of each address handed out by at(). The module must not be run on replay
    // memory after this.
    ~Memory() {
        for (auto& [zone, base] : zones_) munmap(base, ZoneBytes);
    }

    // Makes [address, address + length) usable; false when it cannot be.
    bool ensure(std::uint32_t address, std::uint32_t length) {
        // The end is computed in 64 bits so that a range running past 0xFFFFFFFF is seen and
        // refused instead of wrapping to a low address. A length of 0 is treated as one byte, so
        // the zone of the address is still mapped.
        std::uint64_t last = std::uint64_t{address} + (length > 0 ? length - 1 : 0);
        if (last > 0xFFFFFFFFu) return false;
        std::uint32_t first = address >> ZoneBits, end = static_cast<std::uint32_t>(last >> ZoneBits);
        for (std::uint32_t z = first; z <= end; ++z) {
            if (!zone(z)) return false;
            // A range across a zone boundary is usable only if both mappings touch. 0x01FFFFF0
            // with length 0x20 ends at 0x0200000F and needs zones 1 and 2 side by side; otherwise
            // a plain memcpy over the range would run out of the first mapping.
            if (z > first && zones_[z] != zones_[z - 1] + ZoneBytes) return false;
        }
        return true;
    }

    // Answers for a single address. A caller that goes on to use several bytes must have called
    // ensure for that length, because the range may leave the zone.
    std::uint8_t* at(std::uint32_t address) {
        auto it = zones_.find(address >> ZoneBits);
        if (it == zones_.end()) return nullptr;
        return it->second + (address & (ZoneBytes - 1));
    }

    // The recorded address of replay memory, if it is ours.
    bool recorded(std::uintptr_t replayed, std::uint32_t& out) const {
        // The reverse of at(): the mapping that holds the replay address gives the zone, and the
        // distance from its base gives the offset. Mappings do not overlap, so at most one
        // matches.
        for (auto& [z, base] : zones_) {
            auto b = reinterpret_cast<std::uintptr_t>(base);
            if (replayed >= b && replayed < b + ZoneBytes) {
                out = static_cast<std::uint32_t>((std::uint64_t{z} << ZoneBits) + (replayed - b));
                return true;
            }
        }
        return false;
    }

private:
    // Maps a zone once; later calls find it in zones_ and leave its contents alone, so memory from
    // earlier records stays in place. If a neighbour is already mapped, the address right beside
    // it is tried first, to keep the two contiguous.
    bool zone(std::uint32_t z) {
        if (zones_.count(z)) return true;
        void* hint = nullptr;
        // The test z > 0 matters because z - 1 wraps for zone 0; the lookup then just finds
        // nothing.
        if (auto it = zones_.find(z - 1); z > 0 && it != zones_.end()) hint = it->second + ZoneBytes;
        else if (auto jt = zones_.find(z + 1); jt != zones_.end()) hint = jt->second - ZoneBytes;
        // A trace touches few bytes of each 16 MiB zone, so no swap space is reserved for it.
        // MAP_32BIT, where the platform has it, asks for a low address; where it is missing, the
        // limit check further down decides.
        int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
#if defined(MAP_32BIT)
        flags |= MAP_32BIT;
#endif
        void* p = MAP_FAILED;
        if (hint != nullptr) {
            // MAP_FIXED_NOREPLACE fails if something already occupies the place, where MAP_FIXED
            // would silently replace it. A kernel that does not know the flag takes the address as
            // a mere wish and may map elsewhere, hence the comparison with hint and the unmapping.
            p = mmap(hint, ZoneBytes, PROT_READ | PROT_WRITE, flags | MAP_FIXED_NOREPLACE, -1, 0);
            if (p != MAP_FAILED && p != hint) {
                munmap(p, ZoneBytes);
                p = MAP_FAILED;
            }
        }
        // Any other low address will do when the place beside the neighbour is taken. Only a range
        // that crosses that boundary is then unusable, and ensure refuses it.
        if (p == MAP_FAILED) p = mmap(nullptr, ZoneBytes, PROT_READ | PROT_WRITE, flags, -1, 0);
        if (p == MAP_FAILED) return false;
        // Pointers into the zone are stored in four-byte slots, so a mapping that reaches beyond 4
        // GiB could not be addressed by the module and is given back.
        if (reinterpret_cast<std::uintptr_t>(p) + ZoneBytes > 0xFFFFFFFFu) {
            munmap(p, ZoneBytes);
            return false;
        }
        zones_[z] = static_cast<std::uint8_t*>(p);
        return true;
    }

    std::map<std::uint32_t, std::uint8_t*> zones_;
};

// How a field is compared. Raw wants equal bytes and Skip accepts anything. HostPtr translates the
// replay address back to the recorded one. Callback accepts the replay's own functions in place of
// a recorded non-null address. ModulePtr pairs recorded and replayed module addresses one to one.
enum class Slot { Raw, Skip, HostPtr, Callback, ModulePtr };

struct Field {
    std::uint32_t offset, size;
    const char* name;
    Slot slot;
};

// The packed 61-byte request, byte for byte. Offsets 22 and 57 are the two slots that install
// rewrites, so they cannot be compared as raw bytes: their replay values differ from the recorded
// ones even when the module behaves the same.
const Field RequestFieldsTable[] = {
    {0, 12, "HostHeader", Slot::Skip},     {12, 1, "Busy", Slot::Raw},
    {13, 1, "Command", Slot::Raw},         {14, 2, "Channel", Slot::Raw},
    {16, 6, "HostReserved1", Slot::Raw},   {22, 4, "Params", Slot::HostPtr},
    {26, 2, "Unit", Slot::Raw},            {28, 1, "Qualifier", Slot::Raw},
    {29, 2, "ElementBits", Slot::Raw},     {31, 4, "DataType", Slot::Raw},
    {35, 4, "Address", Slot::Raw},         {39, 2, "Count", Slot::Raw},
    {41, 2, "Status", Slot::Raw},          {43, 2, "SubStatus", Slot::Raw},
    {45, 4, "DriverError", Slot::Raw},     {49, 4, "Timing", Slot::Raw},
    {53, 4, "HostReserved2", Slot::Raw},   {57, 4, "Completion", Slot::Callback},
};

// The channel area up to byte 1223. Bytes 101 to 180 are left out on purpose: they are 20 module
// pointers, which compareBlobs checks on its own. The queues are skipped because the replay
// answers queue calls from the trace and writes nothing into the queue memory.
const Field AreaFieldsTable[] = {
    {0, 1, "TraceMode", Slot::Raw},       {1, 4, "Monitor", Slot::Callback},
    {5, 96, "Stats.Counters", Slot::Raw}, {181, 2, "UnitCount", Slot::Raw},
    {183, 4, "Units", Slot::HostPtr},     {187, 2, "ChannelIndex", Slot::Raw},
    {189, 4, "State", Slot::Raw},         {193, 20, "SendQueue/ReplyQueue", Slot::Skip},
    {213, 2, "TimeoutTimer", Slot::Raw},  {215, 2, "CycleTimer", Slot::Raw},
    {217, 2, "TraceError", Slot::Raw},    {219, 500, "TxBuffer", Slot::Raw},
    {719, 2, "TxLength", Slot::Raw},      {721, 500, "RxBuffer", Slot::Raw},
    {1221, 2, "RxLength", Slot::Raw},
};

const char* BlobName(std::uint8_t kind) {
    switch (kind) {
        case tf::BlobRequest: return "request";
        case tf::BlobParams: return "Params";
        case tf::BlobText: return "text";
        case tf::BlobArea: return "ChannelArea";
        case tf::BlobUnits: return "unit table";
        case tf::BlobBoards: return "board list";
        case tf::BlobPorts: return "port list";
        case tf::BlobModuleData: return "driver information block";
        default: return "memory";
    }
}

class Replayer;
// The module calls back through plain function pointers that carry no context, so the free
// functions below find their replayer here. It is set only while Replay runs, which allows one
// replay at a time.
Replayer* Active = nullptr;

std::int32_t VORTAN_CALL ReplayService(std::int32_t code, std::int32_t a1, std::int32_t a2);
void VORTAN_CALL ReplayCompletion(RequestBlock* request);
void VORTAN_CALL ReplayMonitor(const char* label, const std::uint8_t* buffer, std::uint16_t length);

// Plays the host for the module. cur_ is the next record not yet consumed: a handler compares its
// call with that record and moves on only when they agree. Once diverged_ or ranOut_ is set,
// expect returns null, and the handlers return neutral values without consuming more, until the
// module has unwound to the walk.
class Replayer : public bravik::LibraryOverride {
public:
    explicit Replayer(const Trace& t) : t_(t), base_(CardBase(t)) {}

    // The outcomes are tested in order of weight. diverged_ comes first and also holds the text of
    // a layout failure, which layoutFailed_ turns into exit code 2 instead of 1. Running out of
    // records inside a call, an incomplete trace and a complete one leave exitCode as ReplayResult
    // starts it.
    ReplayResult run() {
        top();
        ReplayResult r;
        r.recordsReplayed = cur_;
        if (!diverged_.empty()) {
            r.exitCode = layoutFailed_ ? 2 : 1;
            r.report = diverged_;
            return r;
        }
        std::string build = BuildName(t_.header);
        if (ranOut_) {
            r.report = "replayed " + std::to_string(t_.records.size()) + " records of a trace of the " +
                       build + " build with no divergence; the trace ends " + ranOutWhere_ +
                       (t_.cut.empty() ? std::string() : " (" + t_.cut + ")");
        } else if (!t_.complete) {
            // Notes are written to follow a sentence and so begin with "; ". That separator is
            // already in the text here, so the first two characters are dropped.
            r.report = "replayed " + std::to_string(cur_) + " records of a trace of the " + build +
                       " build with no divergence; " + (stopNote_.empty() ? "the trace ends there: " + t_.cut : stopNote_.substr(2));
        } else {
            r.report = "replayed " + std::to_string(cur_) + " records of a trace of the " + build +
                       " build: no divergence" + stopNote_;
        }
        return r;
    }

    // ---- the host library ------------------------------------------------------------
    std::int16_t loadHardware(const std::int32_t args[7]) override {
        const Record* r = expectHost(tf::OpLoadHardware, "LoadHardware");
        if (r == nullptr) return -1;
        // Only the address and the port count are compared; the other arguments do not take part.
        if (r->host.Args[5] != args[5] || r->host.Args[6] != args[6]) {
            // The comma expression calls diverge for its effect and returns -1, the result that
            // stands for a failed load.
            return diverge(*r, "LoadHardware address/ports", Hex32(static_cast<std::uint32_t>(r->host.Args[5])) + "/" + std::to_string(r->host.Args[6]),
                           Hex32(static_cast<std::uint32_t>(args[5])) + "/" + std::to_string(args[6])),
                   static_cast<std::int16_t>(-1);
        }
        return done(static_cast<std::int16_t>(r->host.Result));
    }
    void freeHardware(std::int32_t handle) override {
        const Record* r = expectHost(tf::OpFreeHardware, "FreeHardware");
        if (r == nullptr) return;
        if (r->host.Args[0] != handle) {
            diverge(*r, "FreeHardware handle", std::to_string(r->host.Args[0]), std::to_string(handle));
            return;
        }
        done(0);
    }
    void reportError(RequestBlock* request) override {
        const Record* r = expectHost(tf::OpReportError, "ReportError");
        if (r == nullptr) return;
        // The module passes a replay address while the record holds the recorded one, so the two
        // are matched through Memory and not directly. The contents are compared as well if the
        // trace holds all 61 bytes.
        if (!sameHost(r->host.Args[0], request)) {
            diverge(*r, "ReportError request", Hex32(static_cast<std::uint32_t>(r->host.Args[0])), Hex32(Raw(request)));
            return;
        }
        if (r->extra.size() == 61 &&
            !compareFields(*r, "ReportError request", RequestFieldsTable, std::size(RequestFieldsTable),
                           r->extra.data(), reinterpret_cast<const std::uint8_t*>(request), 61)) {
            return;
        }
        done(0);
    }
    void queuePut(BravikQueue* q, RequestBlock* req) override { queueOp(tf::OpQueuePut, "QueuePut", q, req); }
    void queueReturn(BravikQueue* q, RequestBlock* req) override { queueOp(tf::OpQueueReturn, "QueueReturn", q, req); }
    std::uint8_t queueRemove(BravikQueue* q, RequestBlock* req) override {
        // finish is false here because the result still has to be read from the record; done then
        // takes it and advances. queuePut and queueReturn have no result and let queueOp advance.
        const Record* r = queueOp(tf::OpQueueRemove, "QueueRemove", q, req, false);
        return r == nullptr ? 0 : done(static_cast<std::uint8_t>(r->host.Result));
    }
    std::int16_t queueCount(BravikQueue* q) override {
        const Record* r = queueOp(tf::OpQueueCount, "QueueCount", q, nullptr, false);
        return r == nullptr ? 0 : done(static_cast<std::int16_t>(r->host.Result));
    }
    RequestBlock* queueGet(BravikQueue* q) override { return queueTake(tf::OpQueueGet, "QueueGet", q); }
    RequestBlock* queuePeek(BravikQueue* q) override { return queueTake(tf::OpQueuePeek, "QueuePeek", q); }
    // The module gets the byte the card gave in the recording, so its polling loops should take
    // the same number of turns. One read more or fewer shows up as a mismatch at a following
    // record. After a mismatch it reads 0xFF.
    std::uint8_t portIn(std::int32_t handle, std::int32_t port) override {
        const Record* r = expectHost(tf::OpPortIn, "PortIn " + portName(port, false));
        if (r == nullptr) return 0xFF;
        if (r->host.Args[0] != handle || r->host.Args[1] != port) {
            diverge(*r, "PortIn port", portName(r->host.Args[1], false) + " handle " + std::to_string(r->host.Args[0]),
                    portName(port, false) + " handle " + std::to_string(handle));
            return 0xFF;
        }
        return done(static_cast<std::uint8_t>(r->host.Result));
    }
    void portOut(std::int32_t handle, std::int32_t port, std::int32_t value) override {
        const Record* r = expectHost(tf::OpPortOut, "PortOut " + portName(port, true) + " <- " + std::to_string(value & 0xFF));
        if (r == nullptr) return;
        if (r->host.Args[0] != handle || r->host.Args[1] != port) {
            diverge(*r, "PortOut port", portName(r->host.Args[1], true) + " handle " + std::to_string(r->host.Args[0]),
                    portName(port, true) + " handle " + std::to_string(handle));
            return;
        }
        // A port takes a byte, so only the low eight bits count: 0x1FF and 0xFF are the same
        // output.
        if ((r->host.Args[2] & 0xFF) != (value & 0xFF)) {
            char a[8], b[8];
            std::snprintf(a, sizeof a, "0x%02x", r->host.Args[2] & 0xFF);
            std::snprintf(b, sizeof b, "0x%02x", value & 0xFF);
            diverge(*r, "PortOut " + portName(port, true) + " value", a, b);
            return;
        }
        done(0);
    }
    // The default takes part in the comparison along with section and key, and it is also what the
    // module gets back when the call does not match, as if the key were not configured.
    std::int16_t configValue(const char* section, const char* key, std::int32_t def) override {
        std::string s = section ? section : "", k = key ? key : "";
        const Record* r = expectHost(tf::OpGetConfigValue, "GetConfigValue [" + s + "] " + k);
        if (r == nullptr) return static_cast<std::int16_t>(def);
        std::string want(r->extra.begin(), r->extra.end());
        // Built in the form of the record's extra bytes, section, zero, key, zero, so that one
        // comparison covers both names and their boundary: "AB" with "C" differs from "A" with
        // "BC".
        std::string have = s + std::string(1, '\0') + k + std::string(1, '\0');
        if (want != have || r->host.Args[2] != def) {
            diverge(*r, "GetConfigValue key", Describe(*r, base_), "[" + s + "] " + k + " default " + std::to_string(def));
            return static_cast<std::int16_t>(def);
        }
        return done(static_cast<std::int16_t>(r->host.Result));
    }
    void message(const char* text) override {
        const Record* r = expectHost(tf::OpMessage, std::string("message \"") + text + "\"");
        if (r == nullptr) return;
        // The recorded text may carry terminating zeros, which the C string from the module does
        // not show; they are removed before comparing.
        std::string want(r->extra.begin(), r->extra.end());
        while (!want.empty() && want.back() == '\0') want.pop_back();
        if (want != text) {
            diverge(*r, "message text", "\"" + want + "\"", std::string("\"") + text + "\"");
            return;
        }
        done(0);
    }

    // ---- the callbacks the module makes ---------------------------------------------------
    std::int32_t service(std::int32_t code, std::int32_t a1, std::int32_t a2) {
        // Answers timer and timing services from the trace, so time during a replay is the
        // recorded time. After a mismatch CreateTimer returns -1 and the other codes 0.
        const Record* r = expectHost(tf::OpService, "HostService code " + std::to_string(code));
        if (r == nullptr) return code == vortan::ServiceCreateTimer ? -1 : 0;
        const auto& a = r->host.Args;
        bool ok = a[0] == code && a[1] == a1;
        if (ok && code == vortan::ServiceCreateTimer) {
            // The argument is the address of a function in the module, which may lie elsewhere in
            // this process than in the recording. It is therefore paired with the recorded
            // address; for the other codes the argument is a plain number and must be equal.
            ok = sameModule(static_cast<std::uint32_t>(a[2]), static_cast<std::uint32_t>(a2));
            // Only what the module gave to CreateTimer is ever called as a
            // timer callback: the other module addresses (the driver
            // information block, the statistics labels) are data.
            if (ok && a2 != 0) timers_[static_cast<std::uint32_t>(a[2])] = static_cast<std::uint32_t>(a2);
        } else if (ok) {
            ok = a[2] == a2;
        }
        if (!ok) {
            // The replayed arguments are put into a copy of the record so that both sides are
            // worded by the same formatter. The cut at "HostService" drops index and time, which
            // would be the same on both sides; the word must be in the text, because substr throws
            // if find fails.
            Record replayed = *r;
            replayed.host.Args[0] = code;
            replayed.host.Args[1] = a1;
            replayed.host.Args[2] = a2;
            std::string text = Describe(replayed, base_);
            text = text.substr(text.find("HostService"));
            diverge(*r, "HostService call", Describe(*r, base_).substr(Describe(*r, base_).find("HostService")), text);
            return code == vortan::ServiceCreateTimer ? -1 : 0;
        }
        return done(r->host.Result);
    }

    void completion(RequestBlock* request) {
        // The module reports a request as finished. Its address and the memory are compared before
        // nested runs, since a Driver call that the host made inside its completion installs new
        // bytes over that memory.
        const Record* r = expect(tf::RecCompletion, "the completion of request " + Hex32(Raw(request)));
        if (r == nullptr) return;
        if (!sameHost(static_cast<std::int32_t>(r->request), request)) {
            diverge(*r, "completed request", Hex32(r->request), Hex32(Raw(request)));
            return;
        }
        if (!compareBlobs(*r, static_cast<std::int8_t>(request->Command))) return;
        // The completion's record has to be consumed first: nested starts at cur_ and expects the
        // host's next action or the end of the callback there.
        ++cur_;
        nested(tf::RecCompletion);
    }

    void monitor(const char* label, const std::uint8_t* buffer, std::uint16_t length) {
        // The label and the frame must match byte for byte, including the length, because the
        // frame is compared as a whole vector. Then the host's actions inside its monitor are
        // played as in a completion.
        const Record* r = expect(tf::RecMonitor, std::string("the monitor call \"") + label + "\"");
        if (r == nullptr) return;
        if (r->label != label) {
            diverge(*r, "monitor label", r->label, label);
            return;
        }
        std::vector<std::uint8_t> frame(buffer, buffer + length);
        if (frame != r->frame) {
            diverge(*r, "monitor frame \"" + r->label + "\"", Hexs(r->frame), Hexs(frame));
            return;
        }
        ++cur_;
        nested(tf::RecMonitor);
    }

private:
    // ---- the walk over the records ---------------------------------------------------------
    void top() {
        // The outermost loop. Most records are consumed deeper down, by the calls the module makes
        // while step is running, so cur_ can move far in one turn.
        while (cur_ < t_.records.size() && diverged_.empty() && !ranOut_) {
            const Record& r = t_.records[cur_];
            if (!step(r)) break;
        }
    }

    // One thing the host did: a Driver call or a timer expiry. False at the end.
    bool step(const Record& r) {
        switch (r.type) {
            case tf::RecDriverCall: driverCall(r); return true;
            case tf::RecTimer: timer(r); return true;
            case tf::RecLost:
                stopNote_ = "; the recorder lost " + std::to_string(r.lost) + " records at #" +
                            std::to_string(r.index) + " (" + Seconds(r.timeNs) +
                            "): the replay stops there";
                return false;
            case tf::RecEnd:
                ++cur_;
                if (r.reason == tf::EndSizeLimit) {
                    stopNote_ = "; the trace reached its size limit at #" + std::to_string(r.index) + " (" +
                                Seconds(r.timeNs) + ")";
                }
                return false;
            default:
                // A host call, completion or return found here was made by the module in the
                // recording, but the replayed module had already returned without making it.
                diverge(r, "host action", Describe(r, base_),
                        "none: the module made no such call at this point");
                return false;
        }
    }

    // Host actions inside a callback of the module, until the callback returns.
    void nested(std::uint16_t of) {
        // Leads back into the module: a Driver call or timer expiry recorded inside the callback
        // is carried out from here, and may itself complete requests and come here again. The
        // depth of this recursion is that of the recording.
        while (diverged_.empty() && !ranOut_) {
            if (cur_ >= t_.records.size()) {
                ranOut(of == tf::RecCompletion ? "inside the host's completion" : "inside the host's monitor");
                return;
            }
            const Record& r = t_.records[cur_];
            if (r.type == tf::RecCallbackEnd) {
                ++cur_;
                return;
            }
            if (gap(r, "inside the host's callback")) return;
            // No other record type belongs inside a callback; lost records and the end were caught
            // by gap. step words the divergence, and the loop is left.
            if (r.type != tf::RecDriverCall && r.type != tf::RecTimer) {
                step(r);
                return;
            }
            step(r);
        }
    }

    void driverCall(const Record& r) {
        // Advances before the module runs, because the calls it makes are matched with the records
        // that follow this one. install then brings host memory to the state the recording had at
        // this call.
        ++cur_;
        if (!install(r)) return;
        std::uint8_t* request = mem_.at(r.request);
        if (request == nullptr) {
            layout(r, "the request's address " + Hex32(r.request) + " holds no recorded memory");
            return;
        }
        std::int32_t result = ::Driver(reinterpret_cast<RequestBlock*>(request));
        // If something went wrong inside the call, its return value means nothing, and a
        // comparison would only cover up the real cause.
        if (!diverged_.empty() || ranOut_) return;
        if (cur_ >= t_.records.size()) {
            ranOut("inside the Driver call #" + std::to_string(r.index) + " of " +
                   (r.blob(tf::BlobRequest) ? DescribeRequest(r.request, r.blob(tf::BlobRequest)->bytes.data()) : Hex32(r.request)));
            return;
        }
        // With the call finished, the next record must be its return. Anything else is a call that
        // the recorded module still made and the replayed one left out.
        const Record& ret = t_.records[cur_];
        if (gap(ret, "before the return of the Driver call #" + std::to_string(r.index))) return;
        if (ret.type != tf::RecDriverReturn) {
            diverge(ret, "what comes next", Describe(ret, base_), "the return of Driver for request " + Hex32(r.request));
            return;
        }
        if (ret.request != r.request) {
            diverge(ret, "returning request", Hex32(ret.request), Hex32(r.request));
            return;
        }
        if (ret.result != result) {
            diverge(ret, "Driver's return value", std::to_string(ret.result), std::to_string(result));
            return;
        }
        // The record of the return is consumed only after memory matches. The command of the call
        // is passed along because it decides which bytes of Params are pointers.
        if (!compareBlobs(ret, r.command)) return;
        ++cur_;
    }

    void timer(const Record& r) {
        ++cur_;
        // The recorded callback is an address from another run and must not be called. timers_
        // gives the module's function of this process, as it was passed to CreateTimer; an unknown
        // address refuses the trace.
        auto it = timers_.find(r.callback);
        if (it == timers_.end()) {
            layout(r, "the timer expiry names the callback " + Hex32(r.callback) +
                          ", which the module never gave to CreateTimer");
            return;
        }
        auto* fn = reinterpret_cast<vortan::TimerCallbackFn*>(static_cast<std::uintptr_t>(it->second));
        fn(r.value);
        if (!diverged_.empty() || ranOut_) return;
        if (cur_ >= t_.records.size()) {
            ranOut("inside the timer expiry #" + std::to_string(r.index));
            return;
        }
        const Record& end = t_.records[cur_];
        if (gap(end, "before the timer callback of #" + std::to_string(r.index) + " returns")) return;
        if (end.type != tf::RecTimerEnd) {
            diverge(end, "what comes next", Describe(end, base_), "the return of the timer callback");
            return;
        }
        ++cur_;
    }

    // ---- memory ---------------------------------------------------------------------------
    // The replay address of a pointer the module reads from a host record.
    // Whatever it points to lies in laid-out memory for at least the largest
    // record the module reads through one pointer (the channel area), so
    // that a damaged trace cannot lead the module outside it; a pointer that
    // cannot be laid out refuses the trace.
    std::uint32_t hostPtr(std::uint32_t recorded) {
        // Null stays null and needs no memory, so a missing pointer in the recording is still
        // missing for the module.
        if (recorded == 0) return 0;
        constexpr std::uint32_t Span = sizeof(vortan::ChannelArea);
        if (recorded > 0xFFFFFFFFu - Span || !mem_.ensure(recorded, Span)) {
            // Remembered rather than reported, since there is no record at hand here. install
            // clears it first and refuses the trace afterwards if a pointer failed; the 0 returned
            // meanwhile is not seen by the module.
            unplaced_ = recorded;
            return 0;
        }
        return Raw(mem_.at(recorded));
    }

    // Rewrites a slot in place from a recorded address to a replay address. It must be applied
    // once per copied slot: a second pass would take the replay address for a recorded one.
    void patchHost(std::uint8_t* p) { Put32(p, hostPtr(Get32(p))); }

    // The blob of `kind` at `address` in `r`, if it holds at least `bytes`.
    static bool Holds(const Record& r, std::uint8_t kind, std::uint32_t address, std::size_t bytes) {
        for (const Blob& b : r.blobs) {
            if (b.kind == kind && b.address == address && b.bytes.size() >= bytes) return true;
        }
        return false;
    }

    // The pointers the module follows from a request's Params are the
    // replay's only where the trace holds the records that carry them (the
    // recorder copies each whole): a Params, board list or port list
    // missing or too short would leave recorded addresses, or bytes of other
    // records, for the module to follow.
    bool carriesItsPointers(const Record& r) {
        const Blob* req = r.blob(tf::BlobRequest);
        if (req == nullptr || req->address != r.request || req->bytes.size() != 61) {
            layout(r, "the Driver call does not hold the 61 bytes of its request " + Hex32(r.request));
            return false;
        }
        // The module runs the command of the request's bytes; the pointers
        // were made the replay's for the command of the record.
        if (static_cast<std::int8_t>(req->bytes[13]) != r.command) {
            layout(r, "the request's bytes hold command " + std::to_string(static_cast<std::int8_t>(req->bytes[13])) +
                          ", its record command " + std::to_string(r.command));
            return false;
        }
        // Nothing else the host handed over lies in the request itself: other
        // bytes there would change its command or its pointers after they
        // were made the replay's.
        for (const Blob& b : r.blobs) {
            if (&b == req || b.bytes.empty()) continue;
            // Half-open ranges in 64 bits, so that an end at 4 GiB does not wrap. For a request at
            // 0x1000, which ends at 0x103D, a copy starting at 0x103D does not overlap, and one
            // starting at 0x103C does.
            std::uint64_t from = b.address, to = from + b.bytes.size();
            if (from < std::uint64_t{req->address} + req->bytes.size() && to > req->address) {
                layout(r, std::string("the ") + BlobName(b.kind) + " at " + Hex32(b.address) +
                              " lies in the request at " + Hex32(req->address));
                return false;
            }
        }
        std::uint32_t params = Get32(req->bytes.data() + 22);
        // The end of the last pointer that install rewrites for the command: OpenChannel has
        // pointers at 2 and 6, so 6 + 4 = 10; InitUnit has one at 14, so 18; InitCard's last is at
        // 12, so 16. For 0 there is no pointer to check. Keep these numbers in step with install.
        std::size_t need = r.command == vortan::CmdAttach        ? 4
                           : r.command == vortan::CmdOpenChannel ? 10
                           : r.command == vortan::CmdInitUnit    ? 18
                           : r.command == vortan::CmdInitCard    ? 16
                                                                 : 0;
        if (params == 0 || need == 0) return true;
        std::string command = "command " + std::to_string(r.command);
        if (!Holds(r, tf::BlobParams, params, need)) {
            layout(r, "the Params of " + command + " at " + Hex32(params) + " are not in the trace, or fewer than " +
                          std::to_string(need) + " bytes");
            return false;
        }
        if (r.command != vortan::CmdInitCard) return true;
        const std::uint8_t* p = nullptr;
        for (const Blob& b : r.blobs) {
            if (b.kind == tf::BlobParams && b.address == params) p = b.bytes.data();
        }
        // A negative or zero count needs no rows, and a count above 256 asks for no more than 256:
        // a board count of 300 needs 256 * 25 = 6400 bytes in the trace.
        auto rows = [](std::int16_t count) {
            return count <= 0 ? std::size_t{0} : std::size_t{count > 256 ? 256u : static_cast<unsigned>(count)};
        };
        std::int16_t boards, ports;
        std::memcpy(&boards, p, 2);
        std::memcpy(&ports, p + 2, 2);
        // These come from the trace's own copy and not from replay memory, where install has
        // already rewritten them. Holds compares recorded addresses, so only the unpatched values
        // can match.
        std::uint32_t boardList = Get32(p + 4), portList = Get32(p + 8);
        if ((boardList != 0 && rows(boards) > 0 && !Holds(r, tf::BlobBoards, boardList, rows(boards) * 25)) ||
            (portList != 0 && rows(ports) > 0 && !Holds(r, tf::BlobPorts, portList, rows(ports) * 27))) {
            layout(r, "the board or port list of " + command + " is not in the trace, or shorter than its count");
            return false;
        }
        return true;
    }

    // Works in two passes. Copying everything before rewriting any pointer keeps a later copy that
    // shares bytes with an earlier one from putting recorded addresses back over rewritten ones.
    // The check of the pointers comes last, and the module is not called unless it passes.
    bool install(const Record& r) {
        unplaced_ = 0;
        for (const Blob& b : r.blobs) {
            // Module data is the module's own memory. It is compared on return but not copied into
            // host memory.
            if (b.bytes.empty() || b.kind == tf::BlobModuleData) continue;
            if (!mem_.ensure(b.address, static_cast<std::uint32_t>(b.bytes.size()))) {
                layout(r, std::string("the ") + BlobName(b.kind) + " at " + Hex32(b.address) + " (" +
                              std::to_string(b.bytes.size()) + " bytes) cannot be laid out in this process");
                return false;
            }
            std::memcpy(mem_.at(b.address), b.bytes.data(), b.bytes.size());
        }
        for (const Blob& b : r.blobs) {
            if (b.bytes.empty()) continue;
            std::uint8_t* p = mem_.at(b.address);
            std::size_t n = b.bytes.size();
            switch (b.kind) {
                case tf::BlobRequest: {
                    patchHost(p + 22);
                    std::uint32_t completion = Get32(p + 57);
                    // A null completion is kept, so the module still sees that none was given. Any
                    // other value becomes one of the replay's functions; for SetMonitor the same
                    // slot carries the monitor, which has a different signature.
                    if (completion != 0) {
                        Put32(p + 57, r.command == vortan::CmdSetMonitor ? Raw(reinterpret_cast<void*>(&ReplayMonitor))
                                                                         : Raw(reinterpret_cast<void*>(&ReplayCompletion)));
                    }
                    break;
                }
                case tf::BlobParams:
                    if (r.command == vortan::CmdAttach && n >= 4 && Get32(p) != 0) {
                        Put32(p, Raw(reinterpret_cast<void*>(&ReplayService)));
                    } else if (r.command == vortan::CmdOpenChannel && n >= 10) {
                        patchHost(p + 2);
                        patchHost(p + 6);
                    } else if (r.command == vortan::CmdInitUnit && n >= 18) {
                        patchHost(p + 14);
                    } else if (r.command == vortan::CmdInitCard && n >= 16) {
                        patchHost(p + 4);
                        patchHost(p + 8);
                        patchHost(p + 12);
                    }
                    break;
                case tf::BlobBoards:
                case tf::BlobPorts: {
                    std::size_t row = b.kind == tf::BlobBoards ? 25 : 27;
                    // Each full row starts with three pointers, at 0, 4 and 8; board rows have 25
                    // bytes and port rows 27. Bytes after the last full row are left as copied.
                    for (std::size_t i = 0; i + row <= n; i += row) {
                        patchHost(p + i);
                        patchHost(p + i + 4);
                        patchHost(p + i + 8);
                    }
                    break;
                }
                case tf::BlobArea:
                    // The unit table pointer at 183 is the last slot rewritten here and ends at
                    // 187, so a shorter copy is left untouched.
                    if (n >= 187) {
                        if (Get32(p + 1) != 0) Put32(p + 1, Raw(reinterpret_cast<void*>(&ReplayMonitor)));
                        patchHost(p + 183);
                        // The 20 statistics labels point into the module. Where a recorded address
                        // has already been paired, the address in this process takes its place. An
                        // unpaired one stays as recorded, and sameSlot accepts it as long as the
                        // module leaves it alone.
                        for (std::size_t i = 101; i + 4 <= 181; i += 4) {
                            auto it = modRec2Rep_.find(Get32(p + i));
                            if (it != modRec2Rep_.end()) Put32(p + i, it->second);
                        }
                    }
                    break;
                default: break;
            }
        }
        if (unplaced_ != 0) {
            layout(r, "a pointer of the recorded records, " + Hex32(unplaced_) +
                          ", cannot be laid out in this process");
            return false;
        }
        return carriesItsPointers(r);
    }

    // ---- comparisons ----------------------------------------------------------------------
    bool sameHost(std::int32_t recorded, const void* replayed) {
        std::uint32_t rec = static_cast<std::uint32_t>(recorded);
        // Null matches only null, on either side.
        if (rec == 0 || replayed == nullptr) return rec == 0 && replayed == nullptr;
        std::uint32_t back;
        // Translates the replay address back before comparing. With zone 0 mapped at 0x40000000,
        // the module's 0x40123450 becomes 0x00123450 again. An address outside the replay's memory
        // can match only as the same 32-bit value.
        if (mem_.recorded(reinterpret_cast<std::uintptr_t>(replayed), back)) return back == rec;
        return Raw(replayed) == rec;
    }

    // The first meeting of two unknown addresses is accepted and remembered, so this test also
    // changes state. From then on the pair is fixed: the recorded address with another replayed
    // one fails, and so does a new recorded address with a replayed one already taken. Which
    // module object an address names is not known, only that the use is consistent.
    bool sameModule(std::uint32_t rec, std::uint32_t rep) {
        if (rec == 0 || rep == 0) return rec == 0 && rep == 0;
        auto a = modRec2Rep_.find(rec);
        auto b = modRep2Rec_.find(rep);
        if (a == modRec2Rep_.end() && b == modRep2Rec_.end()) {
            modRec2Rep_[rec] = rep;
            modRep2Rec_[rep] = rec;
            return true;
        }
        return a != modRec2Rep_.end() && a->second == rep;
    }

    bool sameSlot(Slot slot, std::uint32_t rec, std::uint32_t rep) {
        switch (slot) {
            case Slot::Raw: return rec == rep;
            case Slot::Skip: return true;
            case Slot::HostPtr: {
                // A slot that was not rewritten still holds the recorded address, and equal values
                // are then a match without translation.
                if (rec == rep) return true;
                return sameHost(static_cast<std::int32_t>(rec), reinterpret_cast<const void*>(static_cast<std::uintptr_t>(rep)));
            }
            case Slot::Callback:
                // Only the presence of a callback is checked, and that it is one of the replay's
                // functions or the recorded value itself; which of the three it is makes no
                // difference here.
                if (rec == 0 || rep == 0) return rec == rep;
                return rep == Raw(reinterpret_cast<void*>(&ReplayCompletion)) ||
                       rep == Raw(reinterpret_cast<void*>(&ReplayMonitor)) ||
                       rep == Raw(reinterpret_cast<void*>(&ReplayService)) || rep == rec;
            case Slot::ModulePtr:
                // A value the module never wrote (memory the host reused)
                // stands as it was handed over.
                if (rec == rep && !modRec2Rep_.count(rec) && !modRep2Rec_.count(rep)) return true;
                return sameModule(rec, rep);
        }
        return false;
    }

    static std::string Hexs(const std::vector<std::uint8_t>& v) {
        std::string s;
        char b[4];
        for (std::size_t i = 0; i < v.size(); ++i) {
            std::snprintf(b, sizeof b, "%02x", v[i]);
            if (i) s += ' ';
            s += b;
        }
        return s.empty() ? "(none)" : s;
    }

    static std::string Value(const std::uint8_t* p, std::uint32_t size) {
        if (size == 1) return std::to_string(p[0]);
        if (size == 2) {
            std::int16_t v;
            std::memcpy(&v, p, 2);
            return std::to_string(v);
        }
        if (size == 4) {
            std::int32_t v;
            std::memcpy(&v, p, 4);
            char b[40];
            std::snprintf(b, sizeof b, "%d (0x%08x)", v, static_cast<std::uint32_t>(v));
            return b;
        }
        return Hexs(std::vector<std::uint8_t>(p, p + size));
    }

    // Stops at the first field that differs and reports it by name. a is the recorded side and b
    // the replayed one, and both must have n readable bytes.
    bool compareFields(const Record& r, const std::string& what, const Field* fields, std::size_t count,
                       const std::uint8_t* rec, const std::uint8_t* rep, std::size_t n) {
        for (std::size_t i = 0; i < count; ++i) {
            const Field& f = fields[i];
            // A field that is not wholly inside a shorter copy is passed over, so nothing beyond n
            // is read.
            if (f.offset + f.size > n) continue;
            const std::uint8_t* a = rec + f.offset;
            const std::uint8_t* b = rep + f.offset;
            bool same;
            // Slot rules work on four-byte values. The larger skipped fields, such as the 12-byte
            // header, are accepted in the next branch, and what is left is compared as bytes.
            if (f.size == 4 && f.slot != Slot::Raw) {
                same = sameSlot(f.slot, Get32(a), Get32(b));
            } else if (f.slot == Slot::Skip) {
                same = true;
            } else {
                same = std::memcmp(a, b, f.size) == 0;
            }
            if (!same) {
                std::string name = f.name;
                // For buffers and counters the whole contents would be unreadable, so the first
                // differing byte is shown. The number in brackets is a byte offset: byte 8 of
                // Stats.Counters is shown as [8], whatever the size of one counter.
                if (f.size > 4) {
                    std::uint32_t k = 0;
                    while (k < f.size && a[k] == b[k]) ++k;
                    name += "[" + std::to_string(k) + "]";
                    diverge(r, what + " field " + name, std::to_string(a[k]), std::to_string(b[k]));
                } else {
                    diverge(r, what + " field " + name, Value(a, f.size), Value(b, f.size));
                }
                return false;
            }
        }
        return true;
    }

    // Compares raw bytes but applies pointer rules at the listed offsets, which count from the
    // start of rec. A match there skips four bytes, so listed offsets must not overlap. A pointer
    // cut off by the end of the data is compared as ordinary bytes.
    bool compareBytes(const Record& r, const std::string& what, const std::uint8_t* rec,
                      const std::uint8_t* rep, std::size_t n, const std::vector<std::uint32_t>& hostPtrs,
                      const std::vector<std::uint32_t>& modulePtrs) {
        for (std::size_t i = 0; i < n;) {
            bool isHost = false, isModule = false;
            for (std::uint32_t o : hostPtrs) isHost |= o == i;
            for (std::uint32_t o : modulePtrs) isModule |= o == i;
            if ((isHost || isModule) && i + 4 <= n) {
                if (!sameSlot(isHost ? Slot::HostPtr : Slot::ModulePtr, Get32(rec + i), Get32(rep + i))) {
                    diverge(r, what + " pointer at byte " + std::to_string(i), Hex32(Get32(rec + i)), Hex32(Get32(rep + i)));
                    return false;
                }
                i += 4;
                continue;
            }
            if (rec[i] != rep[i]) {
                char a[8], b[8];
                std::snprintf(a, sizeof a, "0x%02x", rec[i]);
                std::snprintf(b, sizeof b, "0x%02x", rep[i]);
                diverge(r, what + " byte " + std::to_string(i), a, b);
                return false;
            }
            ++i;
        }
        return true;
    }

    // For each copy in the record, compares the recorded bytes with what is now in replay memory
    // or, for module data, in the module itself. The command selects which offsets of Params hold
    // pointers; these must be the ones install rewrites, or an unchanged pointer would be reported
    // as a divergence.
    bool compareBlobs(const Record& r, std::int8_t command) {
        for (const Blob& b : r.blobs) {
            if (b.bytes.empty()) continue;
            const std::uint8_t* rep = nullptr;
            if (b.kind == tf::BlobModuleData) {
                // The only module memory a trace holds is the driver
                // information block that command 16 hands out: anything else
                // (another command, another length) is not read from the
                // module, whatever address the file names.
                if (command != vortan::CmdGetDriverInfo || b.bytes.size() != sizeof(vortan::DriverInfoBlock)) {
                    layout(r, "the trace holds " + std::to_string(b.bytes.size()) + " bytes of module memory at " +
                                  Hex32(b.address) + " after command " + std::to_string(command) +
                                  "; only command 16's driver information block (" +
                                  std::to_string(sizeof(vortan::DriverInfoBlock)) + " bytes) is recorded");
                    return false;
                }
                std::uint32_t info = Raw(&vortan::DriverInfo);
                // The address of the block is paired like any other module address, so it has to
                // agree with the one the module wrote into Params for the same command.
                if (!sameSlot(Slot::ModulePtr, b.address, info)) {
                    diverge(r, "driver information block address", Hex32(b.address), Hex32(info));
                    return false;
                }
                rep = reinterpret_cast<const std::uint8_t*>(&vortan::DriverInfo);
            } else {
                // at() answers first, because ensure would map a fresh zone of zeros for an
                // address that was never handed over. ensure then covers the rest of the length.
                rep = mem_.at(b.address);
                if (rep == nullptr || !mem_.ensure(b.address, static_cast<std::uint32_t>(b.bytes.size()))) {
                    layout(r, std::string("the ") + BlobName(b.kind) + " at " + Hex32(b.address) + " was never handed over");
                    return false;
                }
            }
            const std::uint8_t* rec = b.bytes.data();
            std::size_t n = b.bytes.size();
            std::string what = BlobName(b.kind);
            bool ok = true;
            switch (b.kind) {
                case tf::BlobRequest:
                    ok = compareFields(r, "request", RequestFieldsTable, std::size(RequestFieldsTable), rec, rep, n);
                    break;
                case tf::BlobArea:
                    // The statistics labels lie at bytes 101 to 180; the
                    // recorder writes the whole area or none of it.
                    if (n < 181) {
                        layout(r, "the ChannelArea at " + Hex32(b.address) + " holds " + std::to_string(n) +
                                      " bytes, too few for its fields");
                        return false;
                    }
                    ok = compareFields(r, "ChannelArea", AreaFieldsTable, std::size(AreaFieldsTable), rec, rep, n);
                    if (ok) {
                        std::vector<std::uint32_t> labels;
                        for (std::uint32_t i = 0; i < 20; ++i) labels.push_back(101 + 4 * i);
                        // The offsets count from byte 101: 20 pointers of four bytes, the last at
                        // 76, make up the 80 bytes that AreaFieldsTable leaves out.
                        ok = compareBytes(r, "ChannelArea Stats.Labels", rec + 101, rep + 101, 80, {}, {0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60, 64, 68, 72, 76});
                    }
                    break;
                case tf::BlobParams: {
                    std::vector<std::uint32_t> host, module;
                    if (command == vortan::CmdOpenChannel) host = {2, 6};
                    else if (command == vortan::CmdInitUnit) host = {14};
                    else if (command == vortan::CmdInitCard) host = {4, 8, 12};
                    else if (command == vortan::CmdGetDriverInfo) module = {0};
                    else if (command == vortan::CmdGetStatistics) {
                        // The counters fill the first 96 bytes and 20 label pointers follow, from
                        // 96 to 172.
                        for (std::uint32_t i = 0; i < 20; ++i) module.push_back(96 + 4 * i);
                    }
                    if (command == vortan::CmdAttach) {
                        // The first four bytes are the service callback, which install replaced by
                        // ReplayService. They go through the callback rule, and the rest of the
                        // Params is compared from byte 4 on.
                        if (n >= 4 && !sameSlot(Slot::Callback, Get32(rec), Get32(rep))) {
                            diverge(r, "Params HostService", Hex32(Get32(rec)), Hex32(Get32(rep)));
                            return false;
                        }
                        ok = compareBytes(r, what, rec + 4, rep + 4, n > 4 ? n - 4 : 0, {}, {});
                    } else {
                        ok = compareBytes(r, what, rec, rep, n, host, module);
                    }
                    break;
                }
                case tf::BlobBoards:
                case tf::BlobPorts: {
                    std::size_t row = b.kind == tf::BlobBoards ? 25 : 27;
                    std::vector<std::uint32_t> host;
                    for (std::size_t i = 0; i + row <= n; i += row) {
                        host.push_back(static_cast<std::uint32_t>(i));
                        host.push_back(static_cast<std::uint32_t>(i + 4));
                        host.push_back(static_cast<std::uint32_t>(i + 8));
                    }
                    ok = compareBytes(r, what, rec, rep, n, host, {});
                    break;
                }
                default: ok = compareBytes(r, what, rec, rep, n, {}, {}); break;
            }
            if (!ok) return false;
        }
        return true;
    }

    // ---- expectations ------------------------------------------------------------------------
    const Record* expect(std::uint16_t type, const std::string& replayed) {
        // The gate for each call the module makes. It returns the record only if the replay is
        // still running, records remain, the recording is whole here and the type fits. It does
        // not advance cur_; the caller does so after its own checks, and a null result means to
        // leave at once.
        if (!diverged_.empty() || ranOut_) return nullptr;
        if (cur_ >= t_.records.size()) {
            ranOut("where the module makes " + replayed);
            return nullptr;
        }
        const Record& r = t_.records[cur_];
        if (gap(r, "where the module makes " + replayed)) return nullptr;
        if (r.type != type) {
            diverge(r, "call", Describe(r, base_), replayed);
            return nullptr;
        }
        return &r;
    }

    const Record* expectHost(std::uint8_t op, const std::string& replayed) {
        const Record* r = expect(tf::RecHostCall, replayed);
        if (r == nullptr) return nullptr;
        if (r->host.Operation != op) {
            diverge(*r, "call", Describe(*r, base_), replayed);
            return nullptr;
        }
        return r;
    }

    // Consumes the current record and passes the result through. The value has been read from the
    // record before the call, so a handler can finish with a single return.
    template <class T>
    T done(T value) {
        ++cur_;
        return value;
    }

    // The comparison shared by the queue calls. Get and Peek pass a null request, so the recorded
    // second argument must be 0 for them; Count leaves it out. With finish false the record is not
    // consumed, and the caller advances once it has the result.
    const Record* queueOp(std::uint8_t op, const char* name, BravikQueue* q, RequestBlock* req, bool finish = true) {
        const Record* r = expectHost(op, std::string(name) + " queue " + Hex32(Raw(q)));
        if (r == nullptr) return nullptr;
        if (!sameHost(r->host.Args[0], q)) {
            diverge(*r, std::string(name) + " queue", Hex32(static_cast<std::uint32_t>(r->host.Args[0])), Hex32(Raw(q)));
            return nullptr;
        }
        if (op != tf::OpQueueCount && !sameHost(r->host.Args[1], req)) {
            diverge(*r, std::string(name) + " request", Hex32(static_cast<std::uint32_t>(r->host.Args[1])), Hex32(Raw(req)));
            return nullptr;
        }
        if (finish) ++cur_;
        return r;
    }

    RequestBlock* queueTake(std::uint8_t op, const char* name, BravikQueue* q) {
        const Record* r = queueOp(op, name, q, nullptr, false);
        if (r == nullptr) return nullptr;
        // The queues themselves are not simulated: the recorded result says which request comes
        // out, and it is turned into the address of that request in replay memory. 0 means that
        // the queue was empty.
        std::uint32_t rec = static_cast<std::uint32_t>(r->host.Result);
        ++cur_;
        if (rec == 0) return nullptr;
        if (!mem_.ensure(rec, 61)) {
            layout(*r, "the request " + Hex32(rec) + " cannot be laid out");
            return nullptr;
        }
        // The module completes what a queue hands it: the request must hold
        // no completion but one the replay put there when the request was
        // handed over (memory the host never handed over as a request, or
        // that other bytes overwrote, would be called as code).
        std::uint32_t completion = Get32(mem_.at(rec) + 57);
        if (completion != 0 && completion != Raw(reinterpret_cast<void*>(&ReplayCompletion)) &&
            completion != Raw(reinterpret_cast<void*>(&ReplayMonitor))) {
            layout(*r, "the queue hands out " + Hex32(rec) + ", whose completion " + Hex32(completion) +
                           " was never handed over with a request");
            return nullptr;
        }
        return reinterpret_cast<RequestBlock*>(mem_.at(rec));
    }

    std::string portName(std::int32_t port, bool write) {
        char b[16];
        std::snprintf(b, sizeof b, "0x%x", static_cast<unsigned>(port));
        std::string s = b;
        if (base_ != 0 && port >= base_ && port < base_ + 16) s += " (" + RegisterName(port - base_, write) + ")";
        return s;
    }

    // The request whose Driver call or completion (or the timer expiry) holds
    // record `at`, as the nesting of the records says.
    std::string around(std::size_t at) {
        // Follows the nesting up to the record with a stack of opened calls. A closing record pops
        // the stack only when it lies before `at`, so a return that is itself the subject still
        // counts as inside its call. The innermost Driver call or completion is named first, and a
        // timer expiry only when there is neither.
        std::vector<std::size_t> open;
        for (std::size_t i = 0; i <= at && i < t_.records.size(); ++i) {
            const Record& r = t_.records[i];
            bool opens = r.type == tf::RecDriverCall || r.type == tf::RecCompletion ||
                         r.type == tf::RecMonitor || r.type == tf::RecTimer;
            bool closes = r.type == tf::RecDriverReturn || r.type == tf::RecCallbackEnd || r.type == tf::RecTimerEnd;
            if (opens) open.push_back(i);
            if (closes && i < at && !open.empty()) open.pop_back();
        }
        for (std::size_t k = open.size(); k-- > 0;) {
            const Record& r = t_.records[open[k]];
            if (r.type == tf::RecDriverCall || r.type == tf::RecCompletion) {
                const Blob* b = r.blob(tf::BlobRequest);
                return (r.type == tf::RecDriverCall ? "in the Driver call #" : "in the completion #") +
                       std::to_string(r.index) + " of " +
                       (b && b->bytes.size() == 61 ? DescribeRequest(r.request, b->bytes.data()) : Hex32(r.request));
            }
        }
        for (std::size_t k = open.size(); k-- > 0;) {
            const Record& r = t_.records[open[k]];
            if (r.type == tf::RecTimer) return "in the timer expiry #" + std::to_string(r.index);
        }
        return "between host actions";
    }

    // Only the first divergence is kept, as later ones follow from it. Setting diverged_ is also
    // what stops the walk and turns further module calls away.
    bool diverge(const Record& r, const std::string& field, const std::string& recorded, const std::string& replayed) {
        if (!diverged_.empty()) return false;
        // Relies on record indices counting from 1 in the order of the vector.
        std::size_t at = r.index - 1;
        std::string s = "divergence at record #" + std::to_string(r.index) + " (" + Seconds(r.timeNs) + ", " +
                        RecordTypeName(r.type) + ") " + around(at) + "\n";
        s += "  " + field + ": recorded " + recorded + ", replayed " + replayed + "\n";
        s += "  the recording around it:\n";
        // Shows up to four records before and three after, with the diverging one marked. The
        // subtraction is guarded because at is unsigned: for at = 2 the list starts at 0.
        std::size_t from = at >= 4 ? at - 4 : 0;
        for (std::size_t i = from; i < t_.records.size() && i <= at + 3; ++i) {
            std::string line = Describe(t_.records[i], base_);
            // Indents the further lines of a description. The step of 3 passes over the text just
            // put in; without it the search would find the same line break again and not end.
            for (std::size_t p = 0; (p = line.find('\n', p)) != std::string::npos; p += 3) line.replace(p, 1, "\n  ");
            s += (i == at ? "  > " : "    ") + line + "\n";
        }
        diverged_ = s;
        return false;
    }

    // Reports that the trace cannot be used here, as opposed to a module that behaves differently.
    // It shares diverged_ so that it stops the replay in the same way, and the first of the two
    // kinds of message stays.
    void layout(const Record& r, const std::string& why) {
        if (!diverged_.empty()) return;
        diverged_ = "the trace cannot be replayed here: record #" + std::to_string(r.index) + ": " + why + "\n";
        layoutFailed_ = true;
    }

    // A record where the recording stops being whole (records lost, or its
    // end) while the module is still inside a call: the replay ends there.
    bool gap(const Record& r, const std::string& where) {
        // The record is not consumed. Running out is not a divergence: what was compared up to
        // this point agreed, and run reports it so.
        if (r.type == tf::RecLost) {
            ranOut("at #" + std::to_string(r.index) + ", where the recorder lost " + std::to_string(r.lost) +
                   " records, " + where);
            return true;
        }
        if (r.type == tf::RecEnd) {
            ranOut("at #" + std::to_string(r.index) +
                   (r.reason == tf::EndSizeLimit ? ", where the trace reached its size limit, " : ", ") + where);
            return true;
        }
        return false;
    }

    void ranOut(const std::string& where) {
        // Later calls come from the module unwinding, so the first place is the one worth naming.
        if (ranOut_) return;
        ranOut_ = true;
        const Record* last = t_.records.empty() ? nullptr : &t_.records.back();
        ranOutWhere_ = "after record #" + std::to_string(t_.records.size()) +
                       (last ? " (" + Seconds(last->timeNs) + ")" : std::string()) + ", " + where;
    }

    // Held by reference, and records are used through pointers into it, so the trace must outlive
    // the replayer and stay unchanged.
    const Trace& t_;
    std::int32_t base_;
    std::size_t cur_ = 0;
    Memory mem_;
    // The two directions of one pairing of module addresses; sameModule fills them together, so
    // each address has a single partner.
    std::map<std::uint32_t, std::uint32_t> modRec2Rep_, modRep2Rec_;
    std::map<std::uint32_t, std::uint32_t> timers_;  // recorded -> replayed timer callbacks
    std::string diverged_;
    bool layoutFailed_ = false;
    bool ranOut_ = false;
    std::string ranOutWhere_;
    // Why the walk stopped between host actions, at lost records or the size limit. Stops inside a
    // call go to ranOutWhere_ instead.
    std::string stopNote_;
    std::uint32_t unplaced_ = 0;
};

std::int32_t VORTAN_CALL ReplayService(std::int32_t code, std::int32_t a1, std::int32_t a2) {
    return Active->service(code, a1, a2);
}
void VORTAN_CALL ReplayCompletion(RequestBlock* request) { Active->completion(request); }
void VORTAN_CALL ReplayMonitor(const char* label, const std::uint8_t* buffer, std::uint16_t length) {
    Active->monitor(label, buffer, length);
}

}  // namespace

// The module is reset before the override is set, so host calls made by the reset do not use up
// records. The former override is put back afterwards. The replayer's memory is unmapped on
// return, so any pointer the module still keeps into it is dead; a further run has to start from a
// reset module.
ReplayResult Replay(const Trace& trace, const std::function<void()>& resetModule) {
    if (resetModule) resetModule();
    Replayer replayer(trace);
    Active = &replayer;
    bravik::LibraryOverride* before = bravik::Override;
    bravik::SetLibraryOverride(&replayer);
    ReplayResult r = replayer.run();
    bravik::SetLibraryOverride(before);
    Active = nullptr;
    return r;
}

}  // namespace vtrace
