// SPDX-License-Identifier: MIT
// A test that stops on a failure on its own thread ends the run at once with
// status 2 and one line that says why.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>

#include "cli/Measurement.h"
#include "platform/SocketCalls.h"
#include "tests/support/LoopbackSockets.h"

namespace ravelto {
namespace {

struct TFailureCase {
    const char* Name;
    bool RespondOnly;
};

class MeasurementFailureTest : public testing::TestWithParam<TFailureCase> {};

TEST_P(MeasurementFailureTest, AFailedIdleWaitEndsTheRunWithOneLine) {
    // The idle wait's kernel call, through the socket call table: refused, as
    // the kernel may refuse it.
    TSocketCalls Calls = RealSocketCalls;
    Calls.ppoll = [](pollfd*, nfds_t, const timespec*, const sigset_t*) {
        errno = ENOMEM;
        return -1;
    };
    TScopedSocketCalls Swap(SocketCalls, Calls);

    TCliOptions Options;
    Options.ReceivePort = test::FreeUdpPort();
    Options.RespondOnly = GetParam().RespondOnly;
    if (!Options.RespondOnly) {
        Options.Destination = "127.0.0.1";
        Options.DestPort = Options.ReceivePort;
    }
    Options.IdleWait = true;
    Options.Deadline = 20;  // the run must not wait for it
    const int Out = memfd_create("ravelto-cli-output", MFD_CLOEXEC);
    std::ostringstream Err;
    const auto Started = std::chrono::steady_clock::now();
    const TExitStatus Status = RunMeasurement(Options, Out, Err);
    const auto Took = std::chrono::steady_clock::now() - Started;
    close(Out);

    EXPECT_EQ(Status, TExitStatus::Failure);
    EXPECT_EQ(Err.str(), "ravelto-cli: the test stopped: the idle wait failed\n");
    // Generous against the 20 s deadline on a loaded machine, not a speed figure.
    EXPECT_LT(Took, std::chrono::seconds(10)) << "the run waited for its deadline";
}

INSTANTIATE_TEST_SUITE_P(Runs, MeasurementFailureTest,
                         testing::Values(TFailureCase{"Pinger", false},
                                         TFailureCase{"Responder", true}),
                         [](const testing::TestParamInfo<TFailureCase>& Info) {
                             return Info.param.Name;
                         });

}  // namespace
}  // namespace ravelto
