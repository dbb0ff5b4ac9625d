// SPDX-License-Identifier: MIT
// A run in this process, stopped by a signal to the process: the summary comes
// and the run leaves no descriptor and no thread behind.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/FreeUdpPort.h"
#include "cli/Measurement.h"

namespace ravelto {
namespace {

size_t Entries(const char* Folder) {
    size_t Count = 0;
    for ([[maybe_unused]] const auto& Entry : std::filesystem::directory_iterator(Folder)) ++Count;
    return Count;
}

using test::FreeUdpPort;

class MeasurementSignalTest : public testing::TestWithParam<int> {};

TEST_P(MeasurementSignalTest, OwnLoopbackStopsWithTheSummaryAndLeavesNothing) {
    // A sanitizer starts a thread of its own with the first thread: not the run's.
    std::thread([] {}).join();
    const size_t DescriptorsBefore = Entries("/proc/self/fd");
    const size_t ThreadsBefore = Entries("/proc/self/task");

    TCliOptions Options;
    Options.ReceivePort = std::to_string(FreeUdpPort());
    Options.Destination = "127.0.0.1";
    Options.DestPort = Options.ReceivePort;
    Options.Json = true;
    std::ostringstream Out, Err;
    // Blocked in main() for every thread: the signal waits for the run to take it.
    std::thread Sender([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        kill(getpid(), GetParam());
    });
    const int Status = RunMeasurement(Options, Out, Err);
    Sender.join();

    EXPECT_EQ(Status, 0);
    EXPECT_EQ(Err.str(), "");
    std::istringstream Lines(Out.str());
    std::string Line, Last;
    while (std::getline(Lines, Line)) Last = Line;
    const auto Summary = nlohmann::json::parse(Last);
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

INSTANTIATE_TEST_SUITE_P(Signals, MeasurementSignalTest, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& Info) {
                             return Info.param == SIGINT ? std::string("Interrupt")
                                                         : std::string("Terminate");
                         });

}  // namespace
}  // namespace ravelto
