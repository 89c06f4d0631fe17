// The Modbus server's listener: a name may resolve to addresses that this
// machine does not have.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modbus/listener.h"

namespace {

// Documentation addresses (TEST-NET-2 and -3) that a machine here does not
// have: binding to them fails with "address not available". Nothing is sent
// anywhere; a machine that has one skips the test.
const char* const Absent1 = "198.51.100.77";
const char* const Absent2 = "203.0.113.77";

bool ThisMachineHas(const char* address) {
    vhost::Listener probe;
    std::string reason;
    return probe.take(address, {address}, 0, reason) && probe.listen(1, reason);
}

class Listener : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* a : {Absent1, Absent2}) {
            if (ThisMachineHas(a)) GTEST_SKIP() << "skipped: this machine has the address " << a;
        }
    }
};

TEST_F(Listener, AnAddressOfANameThatThisMachineLacksIsPassedOver) {
    vhost::Listener listener;
    std::string reason;
    ASSERT_TRUE(listener.take("twohomes", {Absent1, "127.0.0.1"}, 0, reason)) << reason;
    ASSERT_TRUE(listener.listen(4, reason)) << reason;
    EXPECT_EQ(listener.fds().size(), 1u);
    EXPECT_EQ(listener.addresses(), std::vector<std::string>{"127.0.0.1"});
    EXPECT_NE(listener.port(), 0);
    EXPECT_EQ(listener.names(),
              std::vector<std::string>{"127.0.0.1:" + std::to_string(listener.port())});
}

TEST_F(Listener, NoAddressOfANameOnThisMachineIsAFailure) {
    vhost::Listener listener;
    std::string reason;
    ASSERT_TRUE(listener.take("nowhere", {Absent1, Absent2}, 0, reason));
    EXPECT_FALSE(listener.listen(4, reason));
    EXPECT_NE(reason.find(std::string("cannot listen on ") + Absent1 + ":0"), std::string::npos)
        << reason;
    EXPECT_FALSE(listener.listening());
}

// An address given as such must be listened on.
TEST_F(Listener, AGivenAddressThatCannotBeTakenIsAFailure) {
    vhost::Listener listener;
    std::string reason;
    ASSERT_TRUE(listener.take(Absent1, {Absent1}, 0, reason));
    EXPECT_FALSE(listener.listen(4, reason));
    EXPECT_FALSE(listener.listening());
}

}  // namespace
