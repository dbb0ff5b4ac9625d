// SPDX-License-Identifier: MIT
#include "ProgramModules.h"

#include <QApplication>

#include "UnitGUI.h"

namespace ravelto {

// Adds the window's entry to the engine's modules to make the ten-entry table, and runs the window
// between their start-up and shutdown; the window is deleted first, since its destructor may still
// have to stop a running test.
const std::array<TProgramModule, 10> ProgramModules =
    WithEngineModules(std::array<TProgramModule, 1>{{{"UnitGUI", nullptr, nullptr}}});

int RunProgram(std::span<const TProgramModule> Modules,
               const std::function<TForm1*()>& CreateForm) {
    InitializeModules(Modules);

    QApplication::setApplicationName(QStringLiteral("Ravelto"));
    QApplication::setApplicationDisplayName(QStringLiteral("Ravelto"));

    Form1 = CreateForm();
    Form1->show();
    QApplication::exec();
    delete Form1;
    Form1 = nullptr;

    FinalizeModules(Modules);
    return 0;
}

}  // namespace ravelto
