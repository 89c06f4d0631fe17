#include "cases.h"

#include <cstring>

#include "vortan/driver.h"

namespace benchhost {

using namespace vortan;

namespace {

// Each case keeps its records from its first use on: the host reuses a
// record once the module has handed it back.
struct Records {
    RequestBlock* request = nullptr;
    RequestBlock* blocker = nullptr;
};

RequestBlock* Once(RequestBlock*& slot, Host& h, std::int8_t command, std::int32_t type,
                   std::int32_t address, std::int16_t count, std::uint16_t value = 0) {
    if (slot == nullptr) slot = h.NewDataRequest(command, type, address, count, value);
    return slot;
}

bool Done(const RequestBlock* r, std::uint32_t error = ErrNone) {
    return r->Busy == 0 && r->DriverError == error;
}

// Submits a request and collects its reply: the host's Read or Write
// followed by its Receive command.
bool Transaction(Host& h, RequestBlock* r, std::int8_t command) {
    r->Command = command;
    Driver(r);
    h.Receive();
    return Done(r);
}

void Nothing(Host&) {}

Records DiRead;
void DiReadSetUp(Host& h) { Once(DiRead.request, h, CmdRead, TypeDI, 0, 1); }
bool DiReadRun(Host& h) { return Transaction(h, DiRead.request, CmdRead); }

Records DoWrite;
void DoWriteSetUp(Host& h) { Once(DoWrite.request, h, CmdWrite, TypeDO, 3, 1, 1); }
bool DoWriteRun(Host& h) { return Transaction(h, DoWrite.request, CmdWrite); }

Records AiRead;
void AiReadSetUp(Host& h) { Once(AiRead.request, h, CmdRead, TypeAI, 0, 16); }
bool AiReadRun(Host& h) { return Transaction(h, AiRead.request, CmdRead); }

Records CnRead;
void CnReadSetUp(Host& h) { Once(CnRead.request, h, CmdRead, TypeCN, 0, 1); }
bool CnReadRun(Host& h) { return Transaction(h, CnRead.request, CmdRead); }

// The host never sends Receive: the reply timer expires three times, the
// request is sent again twice and then handed back with a timeout code
// (21, or 23 once the unit has had more than four in a row).
Records GivenUp;
void GivenUpSetUp(Host& h) { Once(GivenUp.request, h, CmdRead, TypeDI, 0, 1); }
bool GivenUpRun(Host& h) {
    RequestBlock* r = GivenUp.request;
    r->Command = CmdRead;
    Driver(r);
    for (int expiry = 0; expiry < 3; ++expiry) {
        if (!h.Fire(h.area->TimeoutTimer)) return false;
    }
    return r->Busy == 0 && (r->DriverError == ErrTimeout || r->DriverError == ErrUnitTimeouts);
}

// A read queued behind a running one and taken back with Cancel.
Records Cancel;
void CancelSetUp(Host& h) {
    Once(Cancel.request, h, CmdRead, TypeDI, 0, 1);
    Once(Cancel.blocker, h, CmdRead, TypeDO, 0, 1);
    Cancel.blocker->Command = CmdRead;
    Driver(Cancel.blocker);
}
bool CancelRun(Host&) {
    RequestBlock* r = Cancel.request;
    r->Command = CmdRead;
    Driver(r);
    r->Command = CmdCancel;
    Driver(r);
    return Done(r);
}
void CancelTearDown(Host& h) { h.Receive(); }

void MonitorSetUp(Host& h) {
    DiReadSetUp(h);
    h.MonitorOn(0);
}
void MonitorTearDown(Host& h) { h.MonitorOff(); }

}  // namespace

const Case Cases[] = {
    {"di_read", "digital input read: Read + Receive", 2, DiReadSetUp, DiReadRun, Nothing},
    {"do_write", "digital output write: Write + Receive", 2, DoWriteSetUp, DoWriteRun, Nothing},
    {"ai_read16", "analog input read of 16 channels: Read + Receive", 80, AiReadSetUp, AiReadRun,
     Nothing},
    {"cn_read", "counter read: Read + Receive", 3, CnReadSetUp, CnReadRun, Nothing},
    {"given_up", "read given up: Read + 3 reply-timer expiries", 6, GivenUpSetUp, GivenUpRun,
     Nothing},
    {"cancel", "read queued behind a running one, then Cancel", 0, CancelSetUp, CancelRun,
     CancelTearDown},
    {"di_read_monitor", "digital input read, monitor on (mode 0, does nothing)", 2, MonitorSetUp,
     DiReadRun, MonitorTearDown},
};
const int CaseCount = sizeof Cases / sizeof Cases[0];

const Case* FindCase(const char* name) {
    for (const Case& c : Cases) {
        if (std::strcmp(c.name, name) == 0) return &c;
    }
    return nullptr;
}

}  // namespace benchhost
