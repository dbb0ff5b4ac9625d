// The program's entry: modules up in their order, the window until it closes,
// modules down in the reverse order.
#include <QApplication>
#include <QIcon>
#include <iterator>

#include "UnitGUI.h"
#include "UnitPingData.h"
#include "UnitTiming_version_0_7.h"
#include "UnitWinsockStartStop_v2.h"

namespace ravelto {
namespace {

struct TModule {
    const char* Name;
    void (*Initialize)();
    void (*Finalize)();
};

// The clock is ready before PingData exists, both before the network state is
// set, and all of them before any window exists.
constexpr TModule Modules[] = {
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

void InitializeModules() {
    for (const TModule& Module : Modules)
        if (Module.Initialize != nullptr) Module.Initialize();
}

void FinalizeModules() {
    for (auto Module = std::rbegin(Modules); Module != std::rend(Modules); ++Module)
        if (Module->Finalize != nullptr) Module->Finalize();
}

}  // namespace
}  // namespace ravelto

int main(int argc, char* argv[]) {
    using namespace ravelto;
    // Qt sees only the program name: the program reads no command line.
    static char DefaultName[] = "ravelto";
    int QtArgc = 1;
    char* QtArgv[] = {argc > 0 && argv[0] != nullptr ? argv[0] : DefaultName, nullptr};
    QApplication Application(QtArgc, QtArgv);

    InitializeModules();

    QApplication::setApplicationName(QStringLiteral("Ravelto"));
    QApplication::setApplicationVersion(QStringLiteral(RAVELTO_VERSION));
    QApplication::setApplicationDisplayName(QStringLiteral("Ravelto"));
    QApplication::setDesktopFileName(QStringLiteral("ravelto"));
    QApplication::setWindowIcon(
        QIcon::fromTheme(QStringLiteral("ravelto"), QIcon(QStringLiteral(":/ravelto.svg"))));

    Form1 = new TForm1;
    Form1->show();
    QApplication::exec();
    delete Form1;
    Form1 = nullptr;

    FinalizeModules();
    return 0;
}
