// SPDX-License-Identifier: MIT
#include "ProgramModules.h"

#include <QApplication>

#include "UnitGUI.h"
#include "UnitPingData.h"
#include "UnitTiming_version_0_7.h"
#include "UnitWinsockStartStop_v2.h"

namespace ravelto {

// The clock is ready before PingData exists, both before the network state is
// set, and all of them before any window exists.
const TProgramModule ProgramModules[10] = {
    {"easy_winsock_version_11", nullptr, nullptr},
    {"Unit_TUDPSocket_version_110", nullptr, nullptr},
    {"UnitTiming_version_0_7", UnitTiming_version_0_7::Initialize, nullptr},
    {"UnitTimeout_version_3", nullptr, nullptr},
    {"SyncObjs", nullptr, nullptr},
    {"UnitPingData", UnitPingData::Initialize, UnitPingData::Finalize},
    {"UnitPingTest", nullptr, nullptr},
    {"easy_winsock_version_12", nullptr, nullptr},
    {"UnitWinsockStartStop_v2", UnitWinsockStartStop_v2::Initialize,
     UnitWinsockStartStop_v2::Finalize},
    {"UnitGUI", nullptr, nullptr},
};

int RunProgram(std::span<const TProgramModule> Modules,
               const std::function<TForm1*()>& CreateForm) {
    for (const TProgramModule& Module : Modules)
        if (Module.Initialize != nullptr) Module.Initialize();

    QApplication::setApplicationName(QStringLiteral("Ravelto"));
    QApplication::setApplicationDisplayName(QStringLiteral("Ravelto"));

    Form1 = CreateForm();
    Form1->show();
    QApplication::exec();
    delete Form1;
    Form1 = nullptr;

    for (auto Module = Modules.rbegin(); Module != Modules.rend(); ++Module)
        if (Module->Finalize != nullptr) Module->Finalize();
    return 0;
}

}  // namespace ravelto
