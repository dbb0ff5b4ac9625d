// SPDX-License-Identifier: MIT
// The command-line program's entry: the command line first, so that help and
// usage errors start nothing; then the modules up, one run, the modules down.
#include <signal.h>
#include <unistd.h>

#include <iostream>

#include "CommandLine.h"
#include "Measurement.h"
#include "ping/EngineModules.h"
#include "probe/CommandLineParse.h"
#include "probe/ExitStatus.h"

namespace ravelto {
namespace {

// The way a filter ends when its reader has gone, whatever SIGPIPE's
// disposition was when the program started.
int EndByClosedPipe() {
    signal(SIGPIPE, SIG_DFL);
    raise(SIGPIPE);
    return StatusCode(TExitStatus::OutputClosed);
}

}  // namespace
}  // namespace ravelto

int main(int argc, char* argv[]) {
    using namespace ravelto;
    const TCommandLine Line = ParseCommandLine(argc, argv);
    if (const auto Status = AnswerCommandLine("ravelto-cli", Line)) return *Status;

    InitializeModules(EngineModules);
    const TExitStatus Status = RunMeasurement(*Line.Options, STDOUT_FILENO, std::cerr);
    FinalizeModules(EngineModules);
    if (Status == TExitStatus::OutputClosed) return EndByClosedPipe();
    return StatusCode(Status);
}
