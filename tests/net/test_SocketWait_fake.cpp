// SPDX-License-Identifier: MIT
// The wait for a readable socket against a recording fake of the platform's calls.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/SocketWait.h"
#include "tests/net/test_easy_winsock_version_11_fake.h"

namespace ravelto {
namespace {

using namespace test;

using SocketWaitFakeTest = EasyWinsock11FakeTest;

TEST_F(SocketWaitFakeTest, WaitReadablePassesItsTimeoutInNanosecondsAndReadsTheOutcome) {
    struct Row {
        const char* name;
        int64_t timeoutUs;
        int result;
        int error;
        bool succeeds;
        bool readable;
        size_t passedNs;
    };
    const Row rows[] = {
        {"datagram waiting", 1500, 1, 0, true, true, 1500000},
        {"timed out", 2000001, 0, 0, true, false, 2000001000},
        {"negative time waits not at all", -5, 0, 0, true, false, 0},
        {"interrupted by a signal", 10, -1, EINTR, true, false, 10000},
        {"failed", 10, -1, EBADF, false, false, 10000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fake = {};
        Fake.Result = row.result;
        Fake.Errno = row.error;
        bool readable = !row.readable;
        EXPECT_EQ(winsock_wait_readable(6, row.timeoutUs, readable), row.succeeds);
        EXPECT_EQ(readable, row.readable);
        ASSERT_EQ(CallNames(), std::vector<std::string>{"ppoll"});
        EXPECT_EQ(Fake.Calls[0].Fd, 6);
        EXPECT_EQ(Fake.Calls[0].Flags, POLLIN);
        EXPECT_EQ(Fake.Calls[0].Size, row.passedNs);
        EXPECT_EQ(Fake.Calls[0].Value, 0) << "no signal mask";
    }
}

}  // namespace
}  // namespace ravelto
