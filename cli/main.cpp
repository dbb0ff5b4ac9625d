// SPDX-License-Identifier: MIT
// The command-line program's entry: the command line first, so that help and
// usage errors start nothing; then the modules up, one run, the modules down.
#include <iostream>

#include "CommandLine.h"
#include "ping/EngineModules.h"
#include "Measurement.h"

namespace ravelto {
namespace {

// The window's order, with this program's own modules in the window's place.
constexpr auto Modules = WithEngineModules(std::array<TProgramModule, 5>{{
    {"CommandLine", nullptr, nullptr},
    {"Statistics", nullptr, nullptr},
    {"ReplyMatcher", nullptr, nullptr},
    {"Report", nullptr, nullptr},
    {"Measurement", nullptr, nullptr},
}});

}  // namespace
}  // namespace ravelto

int main(int argc, char* argv[]) {
    using namespace ravelto;
    const TCommandLine Line = ParseCommandLine(argc, argv);
    std::cerr << Line.Error << std::flush;
    if (!(std::cout << Line.Output << std::flush)) {
        std::cerr << "ravelto-cli: standard output could not be written\n";
        return 2;
    }
    if (!Line.Options) return Line.ExitStatus;

    InitializeModules(Modules);
    const int Status = RunMeasurement(*Line.Options, std::cout, std::cerr);
    FinalizeModules(Modules);
    // A script must not take lost output for a measurement.
    if (!(std::cout << std::flush)) {
        std::cerr << "ravelto-cli: standard output could not be written\n";
        return 2;
    }
    return Status;
}
