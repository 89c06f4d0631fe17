/*
 * Plays the host around the driver module for tests. The fixture builds request blocks and their
 * buffers in the arena and passes them to Driver. The module calls back through plain functions,
 * which carry no context and so find the running fixture through HostFixture::current; SetUp must
 * therefore come before any call into the module, and TearDown ends that window. Timers run only
 * when a test fires them. With an oracle set, Call and TimerCall bracket the module's work and
 * pass on the port accesses made meanwhile.
 */
#include "test_host.h"

#include <cstring>

#include "testing/test_access.h"

namespace testhost {

HostFixture* HostFixture::current = nullptr;

// Every call is logged before it is acted on, so a refused timer creation still shows in
// serviceCalls. Code 1 with a = 2 and b = 50 logs "1:2:50"; code 0 logs "cb" in place of the
// callback's address, which keeps expected strings free of addresses.
std::int32_t VORTAN_CALL TestHostService(std::int32_t code, std::int32_t a, std::int32_t b) {
    HostFixture* h = HostFixture::current;
    h->serviceCalls.push_back(std::to_string(code) + ":" + std::to_string(a) + ":" +
                              (code == 0 ? std::string("cb") : std::to_string(b)));
    switch (code) {
        case 0: {
            if (h->failCreateTimer) return -1;
            // The callback arrives as a signed 32-bit value. Going through uint32_t first keeps a
            // set top bit from being sign-extended: 0x80000000 stays that address in a 64-bit
            // pointer instead of becoming 0xFFFFFFFF80000000.
            TimerRecord t{a, reinterpret_cast<TimerCallbackFn*>(static_cast<std::uintptr_t>(
                                 static_cast<std::uint32_t>(b)))};
            h->timers.push_back(t);
            // The handle is the record's index. Deleting a timer only marks its record, so earlier
            // handles keep their meaning; a handle out of range, negative ones included, makes
            // at() throw.
            return static_cast<std::int32_t>(h->timers.size() - 1);
        }
        case 1:
            h->timers.at(static_cast<std::size_t>(a)).armed = true;
            h->timers.at(static_cast<std::size_t>(a)).time = b;
            return 0;
        case 2: h->timers.at(static_cast<std::size_t>(a)).armed = false; return 0;
        case 3:
            h->timers.at(static_cast<std::size_t>(a)).armed = false;
            h->timers.at(static_cast<std::size_t>(a)).deleted = true;
            return 0;
        case 4: return static_cast<std::int32_t>(h->startTiming);
        case 5: return static_cast<std::int32_t>(h->endTiming(static_cast<std::uint32_t>(b)));
        default: return 0;
    }
}

void VORTAN_CALL TestCompletion(RequestBlock* request) {
    HostFixture* h = HostFixture::current;
    h->completions.push_back(request);
    switch (request->Command) {
        case CmdInitUnit: case CmdRead: case CmdWrite: case CmdProbeUnit: case CmdReadAlt:
        case CmdWriteAlt:
            // The oracle hears of the completion before onCompletion runs, so a hook that issues
            // further requests comes after it.
            if (h->oracle != nullptr) h->oracle->Completed(request);
            break;
        default: break;
    }
    if (h->onCompletion) h->onCompletion(request);
}

void VORTAN_CALL TestMonitor(const char* label, const std::uint8_t* buffer, std::uint16_t length) {
    // The label is kept both as pointer and as text, and the frame is copied, so the record holds
    // even if the module reuses its buffer.
    HostFixture::current->monitorCalls.push_back(
        MonitorCall{label, label, std::vector<std::uint8_t>(buffer, buffer + length)});
}

// memcpy allows an odd offset. Bytes 34 12 give 0x1234 on a little-endian machine.
std::uint16_t Word(const void* buffer, std::size_t offset) {
    std::uint16_t v;
    std::memcpy(&v, static_cast<const unsigned char*>(buffer) + offset, 2);
    return v;
}

void HostFixture::SetUp() {
    current = this;
    ResetModuleState();
    Arena::instance().reset();
    bravik::Config().clear();
    bravik::ResetReportErrors();
    bravik::SetPortBackend(&ports);
    bravik::SetMessageHandler([this](const std::string& text) { messages.push_back(text); });
}

void HostFixture::TearDown() {
    // The handler captures this fixture and the backend is its member, so both are detached before
    // the fixture is destroyed.
    bravik::SetMessageHandler({});
    bravik::SetPortBackend(nullptr);
    current = nullptr;
}

RequestBlock* HostFixture::NewRequest(std::int8_t command, std::int16_t channel,
                                      std::int16_t unit) {
    auto* r = Arena::instance().make<RequestBlock>();
    r->Command = command;
    r->Channel = channel;
    r->Unit = unit;
    r->Completion.set(&TestCompletion);
    return r;
}

std::uint8_t* HostFixture::NewBuffer(std::size_t bytes) {
    return static_cast<std::uint8_t*>(Arena::instance().alloc(bytes));
}

RequestBlock* HostFixture::NewDataRequest(std::int8_t command, std::int32_t type,
                                          std::int32_t address, std::int16_t count,
                                          std::uint16_t value, std::uint8_t qualifier,
                                          std::int16_t elementBits) {
    RequestBlock* r = NewRequest(command);
    std::uint8_t* data = NewBuffer();
    std::memcpy(data, &value, 2);
    r->Params.set(data);
    r->DataType = type;
    r->Address = address;
    r->Count = count;
    r->Qualifier = qualifier;
    r->ElementBits = elementBits;
    return r;
}

// Returns Driver's own result, not the request's Status or DriverError.
std::int32_t HostFixture::Run(std::int8_t command, std::int16_t channel, std::int16_t unit) {
    RequestBlock* r = NewRequest(command, channel, unit);
    r->Params.set(NewBuffer());
    return Call(r);
}

void HostFixture::Attach() {
    auto* params = Arena::instance().make<AttachParams>();
    params->HostService.set(&TestHostService);
    RequestBlock* r = NewRequest(CmdAttach);
    r->Params.set(params);
    Call(r);
}

void HostFixture::Fire(std::int16_t timer) {
    TimerRecord& t = timers.at(static_cast<std::size_t>(timer));
    ASSERT_TRUE(V(t.armed)) << "timer " << timer << " is not armed";
    // Disarmed before the callback runs, so the callback can arm the same timer again. The
    // callback may also create timers and so move the vector's storage; t must not be used after
    // the call.
    t.armed = false;
    TimerCall(t.callback, t.value);
}

std::int32_t HostFixture::Call(RequestBlock* request) {
    if (oracle == nullptr) return Driver(request);
    bool receive = request->Command == CmdReceive;
    oracle->BeginCall(OpenChannelAt(0),
                      receive ? outcome::Oracle::Call::Receive : outcome::Oracle::Call::Other,
                      receive && request->Channel == 0);
    // Marks the log's end so that only this call's accesses are fed: with 10 entries before and 13
    // after, entries 10 to 12.
    std::size_t mark = ports.log.size();
    std::int32_t result = Driver(request);
    FeedPorts(mark);
    oracle->EndCall(OpenChannelAt(0));
    return result;
}

void HostFixture::TimerCall(TimerCallbackFn* callback, std::int32_t value) {
    if (oracle == nullptr) return callback(value);
    oracle->BeginCall(OpenChannelAt(0), outcome::Oracle::Call::Timer);
    std::size_t mark = ports.log.size();
    callback(value);
    FeedPorts(mark);
    oracle->EndCall(OpenChannelAt(0));
}

// Within one call every port access belongs to the one frame it performs,
// which comes after any completion of that call; so the accesses are handed
// to the oracle once the call is back, before it ends the call.
void HostFixture::FeedPorts(std::size_t from) {
    // The oracle gets ports relative to the latest load's first value, or unchanged if there is no
    // load: port 0x221 with base 0x220 becomes 1.
    std::int32_t base = ports.loads.empty() ? 0 : ports.loads.back().first;
    for (std::size_t i = from; i < ports.log.size(); ++i) {
        const bravik::PortAccess& a = ports.log[i];
        if (a.kind == bravik::PortAccess::Out) {
            oracle->PortOut(a.port - base, a.value);
        } else {
            oracle->PortIn(a.port - base, a.value);
        }
    }
}

std::int16_t HostFixture::ConfigureCard(std::int16_t ioAddress) {
    Arena& a = Arena::instance();
    auto* board = a.make<BoardDefinition>();
    board->CardName.set(a.text("ACL"));
    board->BoardName.set(a.text("Board1"));
    board->DriverName.set(a.text("VORTAN"));
    board->BoardNumber = 1;
    board->IoAddress = ioAddress;
    auto* port = a.make<PortDefinition>();
    port->CardName.set(a.text("ACL"));
    port->PortName.set(a.text("Port1"));
    port->BoardName.set(a.text("Board1"));
    auto* params = a.make<InitCardParams>();
    params->BoardCount = 1;
    params->PortCount = 1;
    params->Boards.set(board);
    params->Ports.set(port);
    params->CardName.set(a.text("ACL"));
    RequestBlock* r = NewRequest(CmdInitCard);
    r->Params.set(params);
    Call(r);
    return r->Status;
}

ChannelArea* HostFixture::OpenTheChannel(std::int16_t unitRows) {
    Arena& a = Arena::instance();
    area = a.make<ChannelArea>();
    units = static_cast<UnitEntry*>(a.alloc(sizeof(UnitEntry) * static_cast<std::size_t>(unitRows)));
    return OpenChannelOn(area, units, unitRows);
}

ChannelArea* HostFixture::OpenChannelOn(ChannelArea* memory, UnitEntry* unitTable,
                                        std::int16_t unitRows) {
    Arena& a = Arena::instance();
    area = memory;
    units = unitTable;
    auto* params = static_cast<OpenChannelParams*>(a.alloc(sizeof(OpenChannelParams) + 16));
    params->UnitCount = unitRows;
    params->Area.set(area);
    params->Units.set(units);
    std::strcpy(params->ChannelName, "CH1");
    RequestBlock* r = NewRequest(CmdOpenChannel);
    r->Params.set(params);
    Call(r);
    EXPECT_EQ(V(r->DriverError), 0u);
    // Drops the completions so far, so tests count only those after the open.
    completions.clear();
    return area;
}

RequestBlock* HostFixture::InitUnitRequest(const char* address) {
    std::uint8_t* buffer = NewBuffer();
    char* text = Arena::instance().text(address);
    std::uint32_t raw = Ptr32<char>::toRaw(text);
    // The buffer holds the text's 32-bit address, not the text itself.
    std::memcpy(buffer + InitUnitAddressTextOffset, &raw, 4);
    RequestBlock* r = NewRequest(CmdInitUnit);
    r->Params.set(buffer);
    Call(r);
    return r;
}

void HostFixture::Receive() {
    RequestBlock* r = NewRequest(CmdReceive);
    Call(r);
}

void HostFixture::SetTraceMode(std::uint8_t mode) {
    RequestBlock* r = NewRequest(CmdSetMonitor, 0, mode);
    // For this command the Completion field carries the monitor function, hence the raw store of
    // another function type. It replaces TestCompletion, so this request does not appear in
    // completions. The mode travels in Unit.
    r->Completion.setRaw(Ptr32<MonitorFn>::toRaw(&TestMonitor));
    Call(r);
}

}  // namespace testhost
