// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <signal.h>

#include "UnitPingData.h"
#include "UnitTiming_version_0_7.h"
#include "UnitWinsockStartStop_v2.h"

int main(int argc, char** argv) {
    // Before any thread exists, so that every thread inherits the mask and a
    // signal to the process waits for the run's descriptor instead of ending it.
    sigset_t Signals;
    sigemptyset(&Signals);
    sigaddset(&Signals, SIGINT);
    sigaddset(&Signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &Signals, nullptr);

    testing::InitGoogleTest(&argc, argv);
    ravelto::UnitTiming_version_0_7::Initialize();
    ravelto::UnitPingData::Initialize();
    ravelto::UnitWinsockStartStop_v2::Initialize();
    const int Result = RUN_ALL_TESTS();
    ravelto::UnitWinsockStartStop_v2::Finalize();
    ravelto::UnitPingData::Finalize();
    return Result;
}
