// SPDX-License-Identifier: MIT
// Standard output as the run writes it: never waited on, kept up to a bound,
// every line not written counted, the caller's descriptor left as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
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

// Whatever room the pipe has, what the reader finds there is whole lines: a
// write never starts a line that does not fit, and the kept lines that make
// way for the summary were not begun.
TEST_F(OutputWriterTest, APipeGetsWholeLinesOnly) {
    const struct {
        const char* Name;
        size_t Length;  // of each line, its newline included
    } Cases[] = {{"short lines", 150}, {"lines longer than PIPE_BUF", 6000}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TOutputWriter Writer(FPipe[1], 40 * Case.Length);
        std::string Read;
        // A reader that takes a little at a time, or all there is.
        const auto Take = [&](size_t Most) {
            char Buffer[65536];
            const int Flags = fcntl(FPipe[0], F_GETFL);
            fcntl(FPipe[0], F_SETFL, Flags | O_NONBLOCK);
            for (ssize_t Got;
                 Most > 0 && (Got = read(FPipe[0], Buffer, std::min(Most, sizeof Buffer))) > 0;) {
                Read.append(Buffer, static_cast<size_t>(Got));
                Most -= static_cast<size_t>(Got);
            }
            fcntl(FPipe[0], F_SETFL, Flags);
        };
        uint64_t Lines = 0;
        for (int Round = 0; Round < 20; ++Round) {
            for (int I = 0; I < 7; ++I, ++Lines) {
                Writer.Line(std::string(Case.Length - 1, static_cast<char>('a' + Lines % 26)) +
                            "\n");
                Writer.Flush();
            }
            Take(1000);
            Writer.Flush();
            // A line longer than the pipe cannot go whole: it is finished
            // before anything else.
            for (int I = 0; I < 10 && Case.Length > 4096 && Read.size() % Case.Length != 0; ++I) {
                Take(SIZE_MAX);
                Writer.Flush();
            }
            if (Case.Length <= 4096) Take(SIZE_MAX);
            ASSERT_EQ(Read.size() % Case.Length, 0u) << "a line torn in round " << Round;
        }
        Writer.DropUnstarted();
        Writer.Line("summary\n", true);
        for (int I = 0; I < 10 && Writer.Pending(); ++I) {
            Writer.Flush();
            Take(SIZE_MAX);
        }
        EXPECT_FALSE(Writer.Pending());
        ASSERT_GE(Read.size(), 8u);
        EXPECT_EQ(Read.substr(Read.size() - 8), "summary\n");
        EXPECT_EQ((Read.size() - 8) % Case.Length, 0u);
        const size_t Whole = (Read.size() - 8) / Case.Length;
        for (size_t I = 0; I < Whole; ++I)
            EXPECT_EQ(Read[I * Case.Length + Case.Length - 1], '\n') << "line " << I;
        // Every line given is either read or counted, none both.
        EXPECT_EQ(Whole + Writer.Unwritten(), Lines);
    }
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
