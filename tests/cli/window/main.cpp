// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <QApplication>

#include "ping/EngineModules.h"

// Runs the window tests inside one QApplication, offscreen unless the environment names a
// platform, which must be settled before the application is constructed; the engine's modules stay
// initialized throughout.
int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    testing::InitGoogleTest(&argc, argv);
    QApplication Application(argc, argv);
    ravelto::InitializeModules(ravelto::EngineModules);
    const int Result = RUN_ALL_TESTS();
    ravelto::FinalizeModules(ravelto::EngineModules);
    return Result;
}
