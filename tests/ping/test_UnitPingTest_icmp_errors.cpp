// SPDX-License-Identifier: MIT
// The ICMP errors a test's requests draw: heard only with the option, then
// each with its sender, the request's stamp and where it was going; without
// it the socket is asked for nothing new and its error queue is never read,
// as the window's socket calls must stay what they were.
#include "tests/support/PingTestRig.h"

namespace ravelto {
namespace {

using namespace test;

struct SeenError {
    TIcmpError error;
    bool request;
    uint32_t stamp;
};

// Counts the calls that only the option makes, passing them on to the rig's table.
std::atomic<int> ErrorOptionsSet{0};
std::atomic<int> ErrorQueueReads{0};
TSocketCalls Beneath;

TSocketCalls Counting() {
    TSocketCalls calls = SocketCalls;
    Beneath = SocketCalls;
    calls.setsockopt = [](int fd, int level, int name, const void* value, socklen_t length) {
        if ((level == IPPROTO_IP && name == IP_RECVERR) ||
            (level == IPPROTO_IPV6 && name == IPV6_RECVERR))
            ErrorOptionsSet.fetch_add(1);
        return Beneath.setsockopt(fd, level, name, value, length);
    };
    calls.recvmsg = [](int fd, msghdr* message, int flags) {
        if ((flags & MSG_ERRQUEUE) != 0) ErrorQueueReads.fetch_add(1);
        return Beneath.recvmsg(fd, message, flags);
    };
    return calls;
}

TEST_F(PingTestThread, RequestsToAClosedPortDrawPortUnreachableOnlyWhereAskedFor) {
    for (const bool asked : {true, false}) {
        SCOPED_TRACE(asked ? "asked for" : "not asked for");
        ErrorOptionsSet = 0;
        ErrorQueueReads = 0;
        TScopedSocketCalls counting(SocketCalls, Counting());
        const uint16_t closed = FreeUdpPort();
        auto seen = std::make_shared<std::vector<SeenError>>();
        auto sent = std::make_shared<std::vector<uint32_t>>();
        auto lock = std::make_shared<std::mutex>();
        Runner& runner = Launch(std::to_string(closed), "0", true, [&](TpingTest& thread) {
            TpingOptions options;
            options.IcmpErrors = asked;
            options.RequestIntervalUs = 20000;
            options.RequestLimit = 3;
            options.IdleWaitMs = 2;
            thread.SetOptions(options);
            thread.OnRequestSent = [sent, lock](TpingTest*, uint32_t stamp, bool) {
                std::lock_guard guard(*lock);
                sent->push_back(stamp);
            };
            thread.OnIcmpError = [seen, lock](TpingTest*, const TIcmpError& error, bool request,
                                              uint32_t stamp) {
                std::lock_guard guard(*lock);
                seen->push_back({error, request, stamp});
            };
        });
        const auto count = [&] {
            std::lock_guard guard(*lock);
            return asked ? seen->size() : sent->size();
        };
        ASSERT_TRUE(WaitUntil([&] { return count() >= 3; })) << count();
        // Time for errors that should not come at all.
        std::this_thread::sleep_for(100ms);
        Stop(runner);
        std::lock_guard guard(*lock);
        if (!asked) {
            EXPECT_TRUE(seen->empty());
            EXPECT_EQ(ErrorOptionsSet.load(), 0);
            EXPECT_EQ(ErrorQueueReads.load(), 0);
            continue;
        }
        EXPECT_EQ(ErrorOptionsSet.load(), 1);
        ASSERT_EQ(seen->size(), 3u);
        for (size_t index = 0; index < seen->size(); ++index) {
            const SeenError& one = (*seen)[index];
            EXPECT_EQ(one.error.Kind, TIcmpErrorKind::PortUnreachable);
            EXPECT_EQ(one.error.Type, 3);
            EXPECT_EQ(one.error.Code, 3);
            EXPECT_FALSE(one.error.V6);
            EXPECT_EQ(one.error.Sender.AddressText(), "127.0.0.1");
            EXPECT_EQ(one.error.Bound, TEndpoint::V4(htonl(INADDR_LOOPBACK), closed));
            EXPECT_TRUE(one.request);
            EXPECT_EQ(one.stamp, (*sent)[index]);
        }
    }
}

}  // namespace
}  // namespace ravelto
