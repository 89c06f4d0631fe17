// The card self-test: every point type through the module, with the
// loopback wiring of section [SelfTest] telling which input sees which
// output.
#pragma once

#include <string>

#include "runtime/card_access.h"

namespace vhost {

// Runs the self-test on the card the front end drives, one line a step. Returns an
// empty string when no step failed, otherwise the reason the command fails.
std::string RunSelfTest(CardAccess& card, const std::string& where);

}  // namespace vhost
