// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/SocketCalls.h"
#include "platform/SocketLibrary.h"

namespace ravelto {
namespace {

class SocketLibraryTest : public ::testing::Test {
  protected:
    // The start count outlives a single test, so a start left over from an earlier one would
    // falsify every count here.
    void SetUp() override { ASSERT_EQ(SocketLibraryStartCount(), 0); }
    // Also runs after a failed assertion, and so returns the count to 0 for the next test.
    void TearDown() override {
        while (SocketLibraryStartCount() > 0) RealSocketLibrary.WSACleanup();
    }
};

TEST_F(SocketLibraryTest, CleanupWithoutStartupFails) {
    EXPECT_EQ(RealSocketLibrary.WSACleanup(), -1);
    EXPECT_EQ(SocketLibraryStartCount(), 0);
}

TEST_F(SocketLibraryTest, EachStartupNeedsItsOwnCleanup) {
    TWSAData data{};
    EXPECT_EQ(RealSocketLibrary.WSAStartup(0x0002, &data), 0);
    EXPECT_EQ(data.wVersion, 0x0002);
    // A null data pointer is accepted and still counts as a start.
    EXPECT_EQ(RealSocketLibrary.WSAStartup(0x0002, nullptr), 0);
    EXPECT_EQ(SocketLibraryStartCount(), 2);
    EXPECT_EQ(RealSocketLibrary.WSACleanup(), 0);
    EXPECT_EQ(RealSocketLibrary.WSACleanup(), 0);
    // Two starts are used up by two cleanups; the third fails and leaves the count at 0 instead of
    // taking it below.
    EXPECT_EQ(RealSocketLibrary.WSACleanup(), -1);
    EXPECT_EQ(SocketLibraryStartCount(), 0);
}

TEST_F(SocketLibraryTest, SocketsExistOnlyWhileTheLibraryIsStarted) {
    EXPECT_EQ(RealSocketCalls.socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP), -1);

    ASSERT_EQ(RealSocketLibrary.WSAStartup(0x0002, nullptr), 0);
    const int fd = RealSocketCalls.socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);

    ASSERT_EQ(RealSocketLibrary.WSACleanup(), 0);
    // The last cleanup shuts socket creation off again, with the same arguments that worked a
    // moment ago.
    EXPECT_EQ(RealSocketCalls.socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP), -1);
}

}  // namespace
}  // namespace ravelto
