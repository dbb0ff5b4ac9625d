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

int main(int argc, char* argv[]) {
    using namespace ravelto;
    const TExporterCommandLine Line = ParseExporterCommandLine(argc, argv);
    std::cerr << Line.Error << std::flush;
    if (!(std::cout << Line.Output << std::flush)) {
        std::cerr << "ravelto-exporter: standard output could not be written\n";
        return StatusCode(TExitStatus::Failure);
    }
    if (!Line.Options) return StatusCode(Line.ExitStatus);
    if (Line.Options->MeshPlan) return PrintMeshPlan(*Line.Options, std::cout, std::cerr);

    const sigset_t Signals = ExporterSignals();
    pthread_sigmask(SIG_BLOCK, &Signals, nullptr);

    InitializeModules(EngineModules);
    const int Status = RunExporter(*Line.Options, std::cerr);
    FinalizeModules(EngineModules);
    return Status;
}
