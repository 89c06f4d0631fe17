// The shared module as a host loads it: dlopen, find Driver, run commands.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vortan/driver.h"

namespace {

using vortan::RequestBlock;
using DriverFn = std::int32_t VORTAN_CALL(RequestBlock*);

// Global because the completion is a plain function pointer, which can carry no context.
std::vector<RequestBlock*> Completed;
void VORTAN_CALL OnComplete(RequestBlock* r) { Completed.push_back(r); }

TEST(SharedModule, LoadsAndAnswersThroughDriver) {
    void* lib = dlopen(VORTAN_SO_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto* driver = reinterpret_cast<DriverFn*>(dlsym(lib, "Driver"));
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(dlsym(lib, "CompleteRequest"), nullptr);

    RequestBlock ping{};
    ping.Command = vortan::CmdPing;
    EXPECT_EQ(driver(&ping), 1);

    RequestBlock info{};
    std::uint32_t address = 0;
    info.Command = vortan::CmdGetDriverInfo;
    info.Params.set(&address);
    info.Completion.set(&OnComplete);
    driver(&info);
    // Checked right after the call: the completion has to have run by the time driver() returns.
    ASSERT_EQ(Completed.size(), 1u);
    EXPECT_EQ(info.Busy, 0);
    // The module stored a 32-bit address; it is widened to pointer size before the cast. The
    // strings lie at fixed offsets in that block.
    const char* block = reinterpret_cast<const char*>(static_cast<std::uintptr_t>(address));
    EXPECT_STREQ(block + 96, "VORTAN");
    EXPECT_STREQ(block + 32, "Vortan, Version 1.0");

    // No channel was opened before this read, so it must be refused, with the reason left in the
    // block.
    RequestBlock closed{};
    closed.Command = vortan::CmdRead;
    closed.Completion.set(&OnComplete);
    driver(&closed);
    EXPECT_EQ(closed.DriverError, vortan::ErrChannelNotOpen);
    EXPECT_EQ(closed.Status, vortan::StatusUntranslated);
    dlclose(lib);
}

}  // namespace
