// SPDX-License-Identifier: MIT
// The wait for a readable socket on real sockets over loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "net/SocketWait.h"
#include "tests/net/test_easy_winsock_version_11_loopback.h"

namespace ravelto {
namespace {

using namespace test;

using SocketWaitLoopbackTest = EasyWinsock11LoopbackTest;

TEST_F(SocketWaitLoopbackTest, WaitReadableReturnsOnADatagramOrWhenItsTimeIsUp) {
    const uint32_t receiver = Bound();
    const uint32_t sender = Bound();
    bool readable = true;
    EXPECT_TRUE(winsock_wait_readable(receiver, 1000, readable));
    EXPECT_FALSE(readable);
    ASSERT_TRUE(winsock_send(sender, AF_INET, Loopback, PortOf(receiver), "x", 1));
    EXPECT_TRUE(winsock_wait_readable(receiver, 2000000, readable));
    EXPECT_TRUE(readable);
}

TEST_F(SocketWaitLoopbackTest, ClosedOrInvalidHandlesFailAndAreNotReadable) {
    for (uint32_t handle : {Closed(), INVALID_SOCKET}) {
        bool readable = true;
        EXPECT_FALSE(winsock_wait_readable(handle, 1000, readable));
        EXPECT_FALSE(readable);
    }
}

}  // namespace
}  // namespace ravelto
