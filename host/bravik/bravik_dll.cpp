// The named control functions of BRAVIK.DLL (see bravik_dll.h): the virtual
// card as the port backend, with a log of every access.
#include "bravik/bravik_dll.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bravik/bravik_host.h"
#include "vcard/virtual_card.h"

namespace {

// One traced port access; `kind` is 'O' for a write and 'I' for a read.
struct Access {
    char kind;
    int offset;
    int value;
};

// Null until BravikUseVirtualCard runs; until then the BravikCard functions answer 0.
std::unique_ptr<vcard::VirtualCard> Card;
std::vector<Access> Log;

}  // namespace

extern "C" {

void BRAVIK_CONTROL BravikSetConfig(const char* section, const char* key, const char* value) {
    // A null argument is stored as an empty string, since std::string cannot be built from a null
    // pointer.
    bravik::Config().set(section ? section : "", key ? key : "", std::string(value ? value : ""));
}

int BRAVIK_CONTROL BravikUseVirtualCard(void) {
    std::vector<std::string> errors;
    // The card is configured from the store as it stands now, so its keys must be set before this
    // call.
    vcard::CardConfig config = vcard::LoadCardConfig(bravik::Config(), errors);
    for (const std::string& e : errors) std::fprintf(stderr, "BRAVIK.DLL: %s\n", e.c_str());
    // The assignment below destroys any previous card, so the port operations must let go of its
    // pointer first.
    bravik::SetPortBackend(nullptr);
    Card = std::make_unique<vcard::VirtualCard>(config);
    Log.clear();
    Card->setTracer([](bool write, int offset, std::uint8_t value) {
        Log.push_back(Access{write ? 'O' : 'I', offset, value});
    });
    bravik::SetPortBackend(Card.get());
    return static_cast<int>(errors.size());
}

int BRAVIK_CONTROL BravikReportErrorCount(void) { return bravik::ReportErrorCount(); }

int BRAVIK_CONTROL BravikPortLogSize(void) { return static_cast<int>(Log.size()); }

int BRAVIK_CONTROL BravikPortLogEntry(int index, int* offset, int* value) {
    // With three entries, indexes 0 to 2 are valid; 3 or -1 gives 0 and leaves both outputs
    // untouched.
    if (index < 0 || static_cast<std::size_t>(index) >= Log.size()) return 0;
    const Access& a = Log[static_cast<std::size_t>(index)];
    if (offset != nullptr) *offset = a.offset;
    if (value != nullptr) *value = a.value;
    // Both kinds are nonzero characters, so a found entry cannot be mistaken for the 0 above.
    return a.kind;
}

// The card and its tracer stay in place, so the next access becomes entry 0.
void BRAVIK_CONTROL BravikClearPortLog(void) { Log.clear(); }

int BRAVIK_CONTROL BravikCardLoaded(void) { return Card && Card->loaded() ? 1 : 0; }

unsigned BRAVIK_CONTROL BravikCardDigitalOutputs(void) {
    return Card ? Card->digitalOutputs() : 0u;
}

unsigned BRAVIK_CONTROL BravikCardDigitalInputs(void) {
    return Card ? Card->digitalInputs() : 0u;
}

unsigned BRAVIK_CONTROL BravikCardAnalogOutput(int channel) {
    return Card ? Card->analogOutput(channel) : 0u;
}

unsigned BRAVIK_CONTROL BravikCardCounter(void) { return Card ? Card->counter() : 0u; }

double BRAVIK_CONTROL BravikCardInputVolts(int channel) {
    return Card ? Card->inputVolts(channel) : 0.0;
}

}  // extern "C"
