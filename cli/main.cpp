// SPDX-License-Identifier: MIT
// The command-line program's entry: the command line first, so that help and
// usage errors start nothing; then the modules up, one run, the modules down.
#include <iostream>
#include <iterator>

#include "CommandLine.h"
#include "Measurement.h"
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

// The window's order, with this program's own modules in the window's place.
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
    {"CommandLine", nullptr, nullptr},
    {"ReplyMatcher", nullptr, nullptr},
    {"Report", nullptr, nullptr},
    {"Measurement", nullptr, nullptr},
};

}  // namespace
}  // namespace ravelto

int main(int argc, char* argv[]) {
    using namespace ravelto;
    const TCommandLine Line = ParseCommandLine(argc, argv);
    std::cout << Line.Output << std::flush;
    std::cerr << Line.Error << std::flush;
    if (!Line.Options) return Line.ExitStatus;

    for (const TModule& Module : Modules)
        if (Module.Initialize != nullptr) Module.Initialize();
    const int Status = RunMeasurement(*Line.Options, std::cout, std::cerr);
    for (auto Module = std::rbegin(Modules); Module != std::rend(Modules); ++Module)
        if (Module->Finalize != nullptr) Module->Finalize();
    // A script must not take lost output for a measurement.
    if (!(std::cout << std::flush)) {
        std::cerr << "ravelto-cli: standard output could not be written\n";
        return 2;
    }
    return Status;
}
