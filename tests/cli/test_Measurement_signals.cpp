// SPDX-License-Identifier: MIT
// A run in this process, stopped by a signal to the process: the summary comes
// and the run leaves no descriptor and no thread behind; SIGQUIT shows the
// figures so far and the run goes on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/Measurement.h"
#include "tests/support/LoopbackSockets.h"

namespace ravelto {
namespace {

size_t Entries(const char* Folder) {
    size_t Count = 0;
    for ([[maybe_unused]] const auto& Entry : std::filesystem::directory_iterator(Folder)) ++Count;
    return Count;
}

using test::FreeUdpPort;

// The run's standard output: a file in memory, which never makes a writer wait.
class TOutputFile {
  public:
    TOutputFile() : FFd(memfd_create("ravelto-cli-output", MFD_CLOEXEC)) {}
    ~TOutputFile() { close(FFd); }
    int Fd() const { return FFd; }
    std::vector<nlohmann::json> Objects() const {
        std::string Text(static_cast<size_t>(lseek(FFd, 0, SEEK_END)), '\0');
        EXPECT_EQ(pread(FFd, Text.data(), Text.size(), 0), static_cast<ssize_t>(Text.size()));
        std::vector<nlohmann::json> Result;
        std::istringstream Lines(Text);
        for (std::string Line; std::getline(Lines, Line);)
            Result.push_back(nlohmann::json::parse(Line));
        return Result;
    }

  private:
    int FFd;
};

TCliOptions OwnLoopback() {
    TCliOptions Options;
    Options.ReceivePort = FreeUdpPort();
    Options.Destination = "127.0.0.1";
    Options.DestPort = Options.ReceivePort;
    Options.Json = true;
    return Options;
}

// Blocked in main() for every thread: each signal waits for the run to take it.
std::thread SendLater(std::vector<std::pair<int, std::chrono::milliseconds>> Signals) {
    return std::thread([Signals] {
        for (const auto& [Signal, After] : Signals) {
            std::this_thread::sleep_for(After);
            kill(getpid(), Signal);
        }
    });
}

class MeasurementSignalTest : public testing::TestWithParam<int> {};

TEST_P(MeasurementSignalTest, OwnLoopbackStopsWithTheSummaryAndLeavesNothing) {
    // A sanitizer starts a thread of its own with the first thread: not the run's.
    std::thread([] {}).join();
    TOutputFile Out;
    const size_t DescriptorsBefore = Entries("/proc/self/fd");
    const size_t ThreadsBefore = Entries("/proc/self/task");

    std::ostringstream Err;
    std::thread Sender = SendLater({{GetParam(), std::chrono::milliseconds(1500)}});
    const TExitStatus Status = RunMeasurement(OwnLoopback(), Out.Fd(), Err);
    Sender.join();

    EXPECT_EQ(Status, TExitStatus::Answered);
    EXPECT_EQ(Err.str(), "");
    const auto Summary = Out.Objects().back();
    EXPECT_EQ(Summary["type"], "summary");
    EXPECT_GE(Summary["sent"], 1);
    EXPECT_EQ(Summary["received"], Summary["sent"]);
    EXPECT_EQ(Summary["lost"], 0);
    EXPECT_EQ(Entries("/proc/self/fd"), DescriptorsBefore);
    EXPECT_EQ(Entries("/proc/self/task"), ThreadsBefore);
    sigset_t Pending;
    sigpending(&Pending);
    EXPECT_FALSE(sigismember(&Pending, GetParam())) << "the signal was left pending";
}

// SIGHUP: the terminal went away, which ends a run as SIGTERM does.
INSTANTIATE_TEST_SUITE_P(Signals, MeasurementSignalTest, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const testing::TestParamInfo<int>& Info) {
                             return std::string(Info.param == SIGINT    ? "Interrupt"
                                                : Info.param == SIGTERM ? "Terminate"
                                                                        : "HangUp");
                         });

TEST(MeasurementQuitSignal, ShowsTheFiguresSoFarAndGoesOn) {
    TOutputFile Out;
    std::ostringstream Err;
    std::thread Sender = SendLater(
        {{SIGQUIT, std::chrono::milliseconds(1500)}, {SIGINT, std::chrono::milliseconds(1500)}});
    const TExitStatus Status = RunMeasurement(OwnLoopback(), Out.Fd(), Err);
    Sender.join();

    EXPECT_EQ(Status, TExitStatus::Answered);
    EXPECT_EQ(Err.str(), "");
    std::vector<std::string> Types;
    for (const auto& Object : Out.Objects()) Types.push_back(Object["type"]);
    const auto SoFar = std::find(Types.begin(), Types.end(), "statistics");
    ASSERT_NE(SoFar, Types.end()) << "no figures on SIGQUIT";
    EXPECT_EQ(std::count(Types.begin(), Types.end(), "statistics"), 1);
    EXPECT_NE(std::find(SoFar, Types.end(), "reply"), Types.end()) << "the run ended on SIGQUIT";
    EXPECT_EQ(Types.back(), "summary");
    const auto Objects = Out.Objects();
    const auto& Figures = Objects[static_cast<size_t>(SoFar - Types.begin())];
    EXPECT_GE(Figures["received"], 1);
    EXPECT_LT(Figures["sent"], Objects.back()["sent"]);
}

}  // namespace
}  // namespace ravelto
