// SPDX-License-Identifier: MIT
// The window and ravelto-cli pointed at each other measure each other.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "app/UnitGUI.h"
#include "ping/UnitPingData.h"
#include "tests/support/LoopbackSockets.h"

// Starts a test in the window and ravelto-cli as a child process, each sending to the other's
// receive port on loopback, then checks the figures of both. The window has to report its start
// before the child is spawned, and its events are processed while the test polls for the child's
// exit. The child's JSON lines wait in a pipe until that exit, while the window's round trip is
// read from the shared PingData under its lock.
extern char** environ;

namespace ravelto {
namespace {

using test::FreeUdpPort;

uint32_t RoundTripTime() {
    PingData->FLock.Enter();
    const uint32_t Value = PingData->RoundTripTime;
    PingData->FLock.Leave();
    return Value;
}

// ravelto-cli as a child, its standard output read once it has ended; killed
// and reaped if it outlives the test.
class TChild {
  public:
    explicit TChild(std::vector<std::string> Args) {
        Args.insert(Args.begin(), RAVELTO_CLI);
        std::vector<char*> Argv;
        // These pointers lead into the strings of Args, which must not change from here until the
        // spawn.
        for (std::string& Arg : Args) Argv.push_back(Arg.data());
        Argv.push_back(nullptr);
        int Pipe[2];
        // Without a pipe there is no child: FPid stays -1, Ended() stays false and the test's wait
        // runs out.
        if (pipe2(Pipe, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t Actions;
        posix_spawn_file_actions_init(&Actions);
        // The copy made by dup2 does not carry close-on-exec, so the child keeps its standard
        // output and loses both original pipe ends.
        posix_spawn_file_actions_adddup2(&Actions, Pipe[1], STDOUT_FILENO);
        if (posix_spawn(&FPid, RAVELTO_CLI, &Actions, nullptr, Argv.data(), environ) != 0)
            FPid = -1;
        posix_spawn_file_actions_destroy(&Actions);
        // While this process held a write end, Output() would never reach the end of the file and
        // would block.
        close(Pipe[1]);
        FOutput = Pipe[0];
    }
    ~TChild() {
        if (FPid > 0 && !FEnded) {
            kill(FPid, SIGKILL);
            waitpid(FPid, nullptr, 0);
        }
        if (FOutput >= 0) close(FOutput);
    }
    bool Ended() {
        // Once reaped, the child is not waited for again: FStatus keeps its result, and the
        // destructor sends no signal to a process number that may have been reused.
        if (!FEnded && FPid > 0 && waitpid(FPid, &FStatus, WNOHANG) == FPid) FEnded = true;
        return FEnded;
    }
    // A child still running or ended by a signal gives -1, which no exit status can equal.
    int Status() const { return FEnded && WIFEXITED(FStatus) ? WEXITSTATUS(FStatus) : -1; }
    // Reading empties the pipe, so a second call returns nothing.
    std::string Output() const {
        std::string Text;
        char Buffer[4096];
        ssize_t Read;
        while (FEnded && (Read = read(FOutput, Buffer, sizeof Buffer)) > 0)
            Text.append(Buffer, Read);
        return Text;
    }

  private:
    pid_t FPid = -1;
    int FOutput = -1;
    bool FEnded = false;
    int FStatus = 0;
};

TEST(WindowAndCliTest, MeasureEachOther) {
    const uint16_t WindowPort = FreeUdpPort();
    const uint16_t CliPort = FreeUdpPort();
    PingData->FLock.Enter();
    PingData->RoundTripTime = 0xFFFFFFFFu;  // replaced only by a reply from the program
    PingData->FLock.Leave();

    TForm1 Form;
    Form.EditDA->setText(QStringLiteral("127.0.0.1"));
    Form.EditDP->setText(QString::number(CliPort));
    Form.EditRP->setText(QString::number(WindowPort));
    Form.ButtonAction->click();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return Form.LabelStatus->text() == QStringLiteral("Test has started"); }, 5000));

    TChild Cli({"--json", "-c", "3", "-r", std::to_string(CliPort), "127.0.0.1",
                std::to_string(WindowPort)});
    ASSERT_TRUE(QTest::qWaitFor([&] { return Cli.Ended(); }, 15000));
    // Its own requests answered, the program has answered the window's too.
    EXPECT_TRUE(QTest::qWaitFor([] { return RoundTripTime() != 0xFFFFFFFFu; }, 3000));
    // Taken before the second click, so that the label is judged as it stood during the test.
    const QString Shown = Form.LabelPing->text();
    Form.ButtonAction->click();

    EXPECT_EQ(Cli.Status(), 0);
    std::istringstream Lines(Cli.Output());
    std::string Line, Last;
    int Replies = 0;
    while (std::getline(Lines, Line)) {
        const auto Object = nlohmann::json::parse(Line);
        if (Object["type"] == "reply") {
            ++Replies;
            EXPECT_EQ(Object["port"], WindowPort);
            EXPECT_GT(Object["rtt_ms"], 0.0);
        }
        // After the loop this holds the final line, which must be the summary.
        Last = Line;
    }
    const auto Summary = nlohmann::json::parse(Last);
    EXPECT_EQ(Summary["received"], 3);
    EXPECT_EQ(Replies, 3);
    EXPECT_LT(RoundTripTime(), 1000000u);  // a loopback trip, well under a second
    EXPECT_TRUE(Shown.endsWith(QStringLiteral(" milliseconds"))) << Shown.toStdString();
}

}  // namespace
}  // namespace ravelto
