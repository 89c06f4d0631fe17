// Test access: the parts of the module's own state that the test hosts
// (tests/support, the command-stream host of the fuzzers and the soak, the
// Win32 test host) reset and read to judge what the module did: the reset
// of all static data (ResetModuleState), the open channel (OpenChannelAt),
// the driver information block and error map as loaded, the card record
// with its simulation switches and output images (Card), the register
// offsets, the board and port tables that command 18 filled, and a
// request's retry counter; and the two parts that fuzz targets feed
// directly, the frame executor (ExecuteFrame) and the reply decoding
// (DecodeReply). No host program includes this: a host reaches the module
// through vortan/driver.h and vortan/bravik.h alone.
#pragma once

#include "card/card_state.h"
#include "card/executor.h"
#include "channel/channel_area.h"
#include "channel/lifecycle.h"
#include "config/card_config.h"
#include "entry/module.h"
#include "transaction/transaction.h"
#include "vortan/bravik.h"
#include "vortan/driver.h"
