// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <QApplication>

#include "UnitPingData.h"
#include "UnitTiming_version_0_7.h"
#include "UnitWinsockStartStop_v2.h"

// Runs the tests inside one QApplication, with the modules they rely on initialised before and
// finalised after. The platform is chosen first because QApplication reads it when constructed.
int main(int argc, char** argv) {
    // Test discovery and ctest may run where no display exists.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Takes the test flags out of argv before Qt sees it.
    testing::InitGoogleTest(&argc, argv);
    QApplication Application(argc, argv);

    ravelto::UnitTiming_version_0_7::Initialize();
    ravelto::UnitPingData::Initialize();
    ravelto::UnitWinsockStartStop_v2::Initialize();
    // Kept so that the finalisers run before the exit status is returned.
    const int Result = RUN_ALL_TESTS();
    ravelto::UnitWinsockStartStop_v2::Finalize();
    ravelto::UnitPingData::Finalize();
    return Result;
}
