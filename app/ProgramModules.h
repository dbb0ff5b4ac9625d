// SPDX-License-Identifier: MIT
// The program's ten modules in their start-up order, and the run of the program
// between their start-up and their shutdown: the module table of main.cpp, kept
// here so that a test can run it with a window of its own.
#pragma once

#include <functional>
#include <span>

namespace ravelto {

class TForm1;

// One module: its start-up and shutdown steps, either of them empty (nullptr).
struct TProgramModule {
    const char* Name;
    void (*Initialize)();
    void (*Finalize)();
};

// All ten, in start-up order.
extern const TProgramModule ProgramModules[10];

// Runs the program once a QApplication exists: starts the modules top to
// bottom, titles the application "Ravelto", creates the main window with
// CreateForm into Form1 and shows it, runs the event loop until the window is
// closed, destroys the window, finalizes the modules bottom to top. Returns the
// exit code, 0.
int RunProgram(std::span<const TProgramModule> Modules,
               const std::function<TForm1*()>& CreateForm);

}  // namespace ravelto
