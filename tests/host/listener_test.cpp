// The Modbus server's listener: a name may resolve to addresses that this
// machine does not have.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "modbus/listener.h"

namespace {

// Documentation addresses (TEST-NET-2 and -3) that a machine here does not
// have: binding to them fails with "address not available". Nothing is sent
// anywhere; a machine that has one skips the test.
const char* const Absent1 = "198.51.100.77";
const char* const Absent2 = "203.0.113.77";

// A plain bind, as the listener's own would take the address anyway.
bool ThisMachineHas(const char* address) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) close(fd);
    return bound;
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

// An address given as such is listened on even where the machine does not
// have it (yet): a gateway started before the plant network's address is
// up serves once it is. The listener says which addresses were not there.
TEST_F(Listener, AGivenAddressThisMachineLacksIsListenedOnAndNamed) {
    vhost::Listener listener;
    std::string reason;
    ASSERT_TRUE(listener.take(Absent1, {Absent1}, 0, reason));
    ASSERT_TRUE(listener.listen(4, reason)) << reason;
    EXPECT_TRUE(listener.listening());
    EXPECT_EQ(listener.notYetHere(),
              std::vector<std::string>{std::string(Absent1) + ":" + std::to_string(listener.port())});
}

// ... but one whose port is taken is a failure.
TEST_F(Listener, AGivenAddressThatCannotBeTakenIsAFailure) {
    vhost::Listener first, second;
    std::string reason;
    ASSERT_TRUE(first.take("127.0.0.1", {"127.0.0.1"}, 0, reason));
    ASSERT_TRUE(first.listen(4, reason)) << reason;
    ASSERT_TRUE(second.take("127.0.0.1", {"127.0.0.1"}, first.port(), reason));
    EXPECT_FALSE(second.listen(4, reason));
    EXPECT_NE(reason.find("Address already in use"), std::string::npos) << reason;
    EXPECT_FALSE(second.listening());
    EXPECT_TRUE(second.notYetHere().empty());
}

}  // namespace
