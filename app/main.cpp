// SPDX-License-Identifier: MIT
// The program's entry: modules up in their order, the window until it closes,
// modules down in the reverse order (ProgramModules).
#include <QApplication>
#include <QIcon>

#include "ProgramModules.h"
#include "UnitGUI.h"

int main(int argc, char* argv[]) {
    using namespace ravelto;
    // Qt sees only the program name: the program reads no command line.
    static char DefaultName[] = "ravelto";
    int QtArgc = 1;
    char* QtArgv[] = {argc > 0 && argv[0] != nullptr ? argv[0] : DefaultName, nullptr};
    QApplication Application(QtArgc, QtArgv);

    QApplication::setApplicationVersion(QStringLiteral(RAVELTO_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("org.example.ravelto"));
    QApplication::setWindowIcon(
        QIcon::fromTheme(QStringLiteral("ravelto"), QIcon(QStringLiteral(":/ravelto.svg"))));

    return RunProgram(ProgramModules, [] { return new TForm1; });
}
