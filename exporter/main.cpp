// SPDX-License-Identifier: MIT
// The exporter's entry: the command line first, so that help and usage errors
// start nothing; the signals it waits for blocked before any thread exists, so
// that every thread leaves them to the main one.
#include <signal.h>

#include <iostream>

#include "Exporter.h"
#include "ExporterOptions.h"
#include "exporter/mesh/Mesh.h"
#include "ping/EngineModules.h"
#include "probe/CommandLineParse.h"

int main(int argc, char* argv[]) {
    using namespace ravelto;
    const TExporterCommandLine Line = ParseExporterCommandLine(argc, argv);
    if (const auto Status = AnswerCommandLine("ravelto-exporter", Line)) return *Status;
    if (Line.Options->MeshPlan) return PrintMeshPlan(*Line.Options, std::cout, std::cerr);

    const sigset_t Signals = ExporterSignals();
    pthread_sigmask(SIG_BLOCK, &Signals, nullptr);

    InitializeModules(EngineModules);
    const int Status = RunExporter(*Line.Options, std::cerr);
    FinalizeModules(EngineModules);
    return Status;
}
