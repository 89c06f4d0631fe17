// A log of what the virtual card's outputs receive, one line per change:
// "DO 0x0005", "AO0 2048", "CN 1000" (a counter load). Tests and users
// compare it with what a client wrote, independently of the module.
#pragma once

#include <ostream>

#include "vcard/virtual_card.h"

namespace vhost {

// A tracer for the virtual card that writes the log to `out`.
vcard::VirtualCard::Tracer CardLogTracer(std::ostream& out);

}  // namespace vhost
