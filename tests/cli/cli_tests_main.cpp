// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <signal.h>

#include <initializer_list>

#include "ping/EngineModules.h"

int main(int argc, char** argv) {
    // Before any thread exists, so that every thread inherits the mask and a
    // signal to the process waits for the run's descriptor instead of ending it.
    sigset_t Signals;
    sigemptyset(&Signals);
    for (const int Signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
        sigaddset(&Signals, Signal);
    pthread_sigmask(SIG_BLOCK, &Signals, nullptr);

    testing::InitGoogleTest(&argc, argv);
    ravelto::InitializeModules(ravelto::EngineModules);
    const int Result = RUN_ALL_TESTS();
    ravelto::FinalizeModules(ravelto::EngineModules);
    return Result;
}
