// SPDX-License-Identifier: MIT
// The program's ten modules in their start-up order, and the run of the program
// between their start-up and their shutdown: the module table of main.cpp, kept
// here so that a test can run it with a window of its own.
#pragma once

#include <array>
#include <functional>
#include <span>

#include "ping/EngineModules.h"

namespace ravelto {

class TForm1;

// All ten, in start-up order: the engine's, then the window's.
extern const std::array<TProgramModule, 10> ProgramModules;

// Runs the program once a QApplication exists: starts the modules top to
// bottom, titles the application "Ravelto", creates the main window with
// CreateForm into Form1 and shows it, runs the event loop until the window is
// closed, destroys the window, finalizes the modules bottom to top. Returns the
// exit code, 0.
int RunProgram(std::span<const TProgramModule> Modules, const std::function<TForm1*()>& CreateForm);

}  // namespace ravelto
