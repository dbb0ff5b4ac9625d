// SPDX-License-Identifier: MIT
// Standard output as the run writes it: never waited on, kept up to a bound,
// every line not written counted, the caller's descriptor left as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "cli/OutputWriter.h"

namespace ravelto {
namespace {

class OutputWriterTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(pipe2(FPipe, O_CLOEXEC), 0);
        // The smallest pipe the kernel makes: a page.
        ASSERT_GT(fcntl(FPipe[1], F_SETPIPE_SZ, 4096), 0);
    }
    void TearDown() override {
        if (FPipe[0] >= 0) close(FPipe[0]);
        close(FPipe[1]);
    }
    size_t Drain() {
        char Buffer[65536];
        const int Flags = fcntl(FPipe[0], F_GETFL);
        fcntl(FPipe[0], F_SETFL, Flags | O_NONBLOCK);
        size_t Total = 0;
        for (ssize_t Read; (Read = read(FPipe[0], Buffer, sizeof Buffer)) > 0;)
            Total += static_cast<size_t>(Read);
        fcntl(FPipe[0], F_SETFL, Flags);
        return Total;
    }
    int FPipe[2] = {-1, -1};
};

const std::string Line(100, 'x');
const std::string Text = Line + "\n";

TEST_F(OutputWriterTest, AFullPipeKeepsUpToTheBoundAndCountsTheRest) {
    TOutputWriter Writer(FPipe[1], 10 * Text.size());
    // 4096 bytes fit the pipe, ten lines the writer; the rest is refused.
    for (int I = 0; I < 100; ++I) {
        Writer.Line(Text);
        Writer.Flush();
    }
    EXPECT_TRUE(Writer.Pending());
    const uint64_t Refused = Writer.Refused();
    EXPECT_GT(Refused, 0u);
    EXPECT_LT(Refused, 100u);
    EXPECT_GT(Writer.Unwritten(), Refused) << "kept lines are not yet written";
    // A line asked for is kept whatever the bound.
    Writer.Line("summary\n", true);
    EXPECT_EQ(Writer.Refused(), Refused);

    size_t Read = Drain();
    for (int I = 0; I < 100 && Writer.Pending(); ++I) {
        Writer.Flush();
        Read += Drain();
    }
    EXPECT_FALSE(Writer.Pending());
    EXPECT_EQ(Writer.Unwritten(), Refused);
    EXPECT_EQ(Read, (100 - Refused) * Text.size() + 8);
}

TEST_F(OutputWriterTest, AReaderThatWentAwayClosesTheOutput) {
    TOutputWriter Writer(FPipe[1]);
    close(FPipe[0]);
    FPipe[0] = -1;
    Writer.Line(Text);
    Writer.Line(Text);
    Writer.Flush();
    EXPECT_TRUE(Writer.Closed());
    EXPECT_FALSE(Writer.Failed());
    EXPECT_EQ(Writer.Unwritten(), 2u);
    Writer.Line(Text);
    EXPECT_EQ(Writer.Unwritten(), 3u);
    // Blocked in main(): taken here, so that no later run finds it.
    sigset_t Pipe;
    sigemptyset(&Pipe);
    sigaddset(&Pipe, SIGPIPE);
    const timespec None{};
    EXPECT_EQ(sigtimedwait(&Pipe, nullptr, &None), SIGPIPE);
}

TEST_F(OutputWriterTest, AWriteErrorFailsTheOutput) {
    const int Full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(Full, 0);
    {
        TOutputWriter Writer(Full);
        Writer.Line(Text);
        Writer.Flush();
        EXPECT_TRUE(Writer.Failed());
        EXPECT_FALSE(Writer.Closed());
        EXPECT_EQ(Writer.Unwritten(), 1u);
    }
    close(Full);
}

// The caller's descriptor keeps its flags: a pipe gets a descriptor of the
// writer's own, anything else is given back as it was.
TEST_F(OutputWriterTest, TheCallersDescriptorIsLeftBlocking) {
    int Pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair), 0);
    for (const int Fd : {FPipe[1], Pair[0]}) {
        SCOPED_TRACE(Fd == Pair[0] ? "socket" : "pipe");
        {
            TOutputWriter Writer(Fd);
            Writer.Line(Text);
            Writer.Flush();
            EXPECT_FALSE(Writer.Pending());
            EXPECT_EQ(fcntl(Writer.Fd(), F_GETFL) & O_NONBLOCK, O_NONBLOCK);
            if (Fd == FPipe[1]) {
                EXPECT_EQ(fcntl(Fd, F_GETFL) & O_NONBLOCK, 0) << "set on the pipe the shell shares";
            }
        }
        EXPECT_EQ(fcntl(Fd, F_GETFL) & O_NONBLOCK, 0);
    }
    close(Pair[0]);
    close(Pair[1]);
}

}  // namespace
}  // namespace ravelto
