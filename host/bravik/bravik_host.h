// The host side of the host library stand-in: what a host program or a test
// sets up before it drives the module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct BravikQueue;
namespace vortan {
struct RequestBlock;
}

namespace bravik {

// Byte-wide port access behind LoadHardware, FreeHardware, PortIn and
// PortOut. The handle of LoadHardware is the backend's affair.
class PortBackend {
public:
    virtual ~PortBackend() = default;
    // A handle (not -1) when the ports can be used, -1 otherwise.
    virtual std::int16_t load(std::int32_t ioAddress, std::int32_t portCount) = 0;
    virtual void free(std::int32_t handle) = 0;
    virtual std::uint8_t in(std::int32_t port) = 0;
    virtual void out(std::int32_t port, std::uint8_t value) = 0;
};

// The handle that the module passed with the port operation now running
// (PortIn, PortOut or FreeHardware), for backends that check it.
std::int32_t CurrentPortHandle();

// The backend that the port operations use; null answers reads with 0xFF,
// ignores writes and refuses LoadHardware.
void SetPortBackend(PortBackend* backend);
PortBackend* CurrentPortBackend();

// A host library that answers every operation itself (the replay of a
// trace): while one is set, each operation of vortan/bravik.h and the
// message box go to it instead of the stand-in's queues, configuration,
// ports and report.
class LibraryOverride {
public:
    virtual ~LibraryOverride() = default;
    virtual std::int16_t loadHardware(const std::int32_t args[7]) = 0;
    virtual void freeHardware(std::int32_t handle) = 0;
    virtual void reportError(vortan::RequestBlock* request) = 0;
    virtual void queuePut(BravikQueue* queue, vortan::RequestBlock* request) = 0;
    virtual vortan::RequestBlock* queueGet(BravikQueue* queue) = 0;
    virtual std::uint8_t queueRemove(BravikQueue* queue, vortan::RequestBlock* request) = 0;
    virtual std::int16_t queueCount(BravikQueue* queue) = 0;
    virtual vortan::RequestBlock* queuePeek(BravikQueue* queue) = 0;
    virtual void queueReturn(BravikQueue* queue, vortan::RequestBlock* request) = 0;
    virtual std::uint8_t portIn(std::int32_t handle, std::int32_t port) = 0;
    virtual void portOut(std::int32_t handle, std::int32_t port, std::int32_t value) = 0;
    virtual std::int16_t configValue(const char* section, const char* key, std::int32_t def) = 0;
    virtual void message(const char* text) = 0;
};
void SetLibraryOverride(LibraryOverride* library);
extern LibraryOverride* Override;

// The host configuration that GetConfigValue reads. Section and key names
// compare without regard to case, as the host configuration does.
class ConfigStore {
public:
    void clear();
    void set(const std::string& section, const std::string& key, const std::string& value);
    void set(const std::string& section, const std::string& key, std::int16_t value);

    // Replaces the store with the keys of an INI file. Returns false, with
    // the reason in `error`, when the file cannot be read or parsed.
    bool loadIni(const std::string& path, std::string& error);

    // The text of a key, if present.
    std::optional<std::string> text(const std::string& section, const std::string& key) const;
    // The line of a key in the file it came from (0 when it was set in code).
    int line(const std::string& section, const std::string& key) const;
    const std::string& file() const { return file_; }

    // The sections and the keys of a section, as the file spells them.
    std::vector<std::string> sections() const;
    std::vector<std::string> keys(const std::string& section) const;
    // The lines of the last file read that were neither a section, a key
    // nor a comment, as "file:line: reason".
    const std::vector<std::string>& malformedLines() const { return malformed_; }

    // The value as GetConfigValue gives it: the key's 16-bit number, or the
    // default when the key is missing. A value that is not a number or does
    // not fit in 16 bits gives the default and is reported once on standard
    // error with the file, line and key.
    std::int16_t value(const std::string& section, const std::string& key, std::int16_t def);

private:
    struct Entry {
        std::string text;
        std::string name;
        int line = 0;
        bool reported = false;
    };
    const Entry* find(const std::string& section, const std::string& key) const;
    std::map<std::string, std::map<std::string, Entry>> values_;
    std::map<std::string, std::string> names_;
    std::vector<std::string> malformed_;
    std::string file_;
};

// The text with A to Z turned into a to z, as names are compared.
std::string LowerCase(std::string text);

// Parses a whole text as a signed 16-bit number (decimal, or hex with 0x).
std::optional<std::int16_t> ParseInt16(const std::string& text);
// A whole number written in decimal (an optional sign, then digits) or in hex
// with 0x (an optional sign, 0x or 0X, then hex digits), with white space
// around it; nothing else. "010" is ten, "08" eight; "0b1", "1e3", "12abc"
// and numbers outside a long are refused.
std::optional<long> ParseNumber(const std::string& text);

ConfigStore& Config();

// Whether a queue holds the request; for a host that checks what the module
// did with its requests. Reads the queue without changing it.
bool QueueHolds(const BravikQueue* queue, const vortan::RequestBlock* request);
// The requests in a queue header, head first, as the library links them.
// Stops after `limit` links, so that a corrupted queue cannot loop.
std::vector<const void*> QueueContents(const void* queueHeader, std::size_t limit = 4096);

// ReportError: every call is counted and, unless the echo is off, writes a
// line on standard error.
int ReportErrorCount();
void ResetReportErrors();
void SetReportErrorEcho(bool echo);
// Where the echo goes: standard error when no writer is set (or it is
// reset with nullptr); a writer that never waits while a server runs.
using LineWriter = std::function<void(const std::string&)>;
void SetReportErrorWriter(LineWriter writer);

// The message box: every text goes to the handler; the default handler
// writes it to standard error.
using MessageHandler = std::function<void(const std::string&)>;
void SetMessageHandler(MessageHandler handler);

}  // namespace bravik
