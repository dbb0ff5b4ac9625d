// SPDX-License-Identifier: MIT
// The program's module table, and its run with recording modules and a window
// that closes itself as soon as the event loop runs.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "app/ProgramModules.h"
#include "app/UnitGUI.h"
#include "net/UnitWinsockStartStop_v2.h"
#include "ping/UnitPingData.h"
#include "timing/UnitTiming_version_0_7.h"

namespace ravelto {
namespace {

using TSteps = std::vector<std::string>;

// Checks the module table entry by entry, then runs the program on a copy of it whose steps only
// write to this shared log. The window's callbacks append to the same log, so a single comparison
// at the end proves the order across modules, window and event loop.
TSteps Steps;

// One instantiation per index gives each module a plain function that knows its own name without
// captured state.
template <size_t Index>
void Initialize() {
    Steps.push_back(std::string("start ") + ProgramModules[Index].Name);
}
template <size_t Index>
void Finalize() {
    Steps.push_back(std::string("end ") + ProgramModules[Index].Name);
}

// The real table's modules, each step recording itself instead of acting.
template <size_t... Index>
std::array<TProgramModule, sizeof...(Index)> Recording(std::index_sequence<Index...>) {
    // Every module gets both steps here, even one that has none in the real table, so the log
    // shows all ten at each end.
    return {TProgramModule{ProgramModules[Index].Name, Initialize<Index>, Finalize<Index>}...};
}

// Spelled out apart from the table, so that a reordered or renamed entry fails the test.
const char* const ModuleOrder[] = {
    "easy_winsock_version_11",
    "Unit_TUDPSocket_version_110",
    "UnitTiming_version_0_7",
    "UnitTimeout_version_3",
    "SyncObjs",
    "UnitPingData",
    "UnitPingTest",
    "easy_winsock_version_12",
    "UnitWinsockStartStop_v2",
    "UnitGUI",
};

TEST(ProgramModulesTest, TheTableHoldsTheTenModulesInOrderWithTheirSteps) {
    // An ASSERT, because the loop indexes both arrays and must not start when their lengths
    // differ.
    ASSERT_EQ(std::size(ProgramModules), std::size(ModuleOrder));
    for (size_t Index = 0; Index < std::size(ModuleOrder); ++Index) {
        SCOPED_TRACE(ModuleOrder[Index]);
        EXPECT_STREQ(ProgramModules[Index].Name, ModuleOrder[Index]);
        // Null is the expected value for a module without the step; index 2, for one, has a start
        // but no end.
        void (*Initialize)() = nullptr;
        void (*Finalize)() = nullptr;
        if (Index == 2) Initialize = UnitTiming_version_0_7::Initialize;
        if (Index == 5) {
            Initialize = UnitPingData::Initialize;
            Finalize = UnitPingData::Finalize;
        }
        if (Index == 8) {
            Initialize = UnitWinsockStartStop_v2::Initialize;
            Finalize = UnitWinsockStartStop_v2::Finalize;
        }
        EXPECT_EQ(ProgramModules[Index].Initialize, Initialize);
        EXPECT_EQ(ProgramModules[Index].Finalize, Finalize);
    }
}

TEST(ProgramModulesTest, RunStartsTheModulesShowsTheTitledWindowUntilItClosesThenEndsThem) {
    // The log is global and would otherwise carry entries over from an earlier run in the same
    // process.
    Steps.clear();
    // A different name beforehand, so that finding "Ravelto" when the window is created shows it
    // was set during the run.
    QApplication::setApplicationDisplayName(QStringLiteral("not yet titled"));
    // Should the closed window not end the event loop, the test fails instead of hanging.
    QTimer Guard;
    Guard.setSingleShot(true);
    QObject::connect(&Guard, &QTimer::timeout, [] {
        ADD_FAILURE() << "closing the window did not end the event loop";
        QApplication::quit();
    });
    Guard.start(10000);

    const auto Modules = Recording(std::make_index_sequence<std::size(ProgramModules)>());
    const int ExitCode = RunProgram(Modules, [] {
        Steps.push_back("window created, application " +
                        QApplication::applicationDisplayName().toStdString());
        auto* Form = new TForm1;
        // Logs the moment of destruction, which has to come before the first module ends.
        QObject::connect(Form, &QObject::destroyed, [] { Steps.push_back("window destroyed"); });
        // A zero timer fires only once events are processed, so this entry shows that the loop is
        // running. With Form as context, the call is dropped if the window is gone by then.
        QTimer::singleShot(0, Form, [Form] {
            Steps.push_back(std::string("event loop, window ") +
                            (Form == Form1 && Form->isVisible() ? "shown" : "not shown") +
                            ", titled " + Form->windowTitle().toStdString());
            Form->close();
        });
        return Form;
    });

    EXPECT_EQ(ExitCode, 0);
    // The global pointer must not outlast the window it pointed to.
    EXPECT_EQ(Form1, nullptr);
    TSteps Expected;
    for (const char* Name : ModuleOrder) Expected.push_back(std::string("start ") + Name);
    Expected.push_back("window created, application Ravelto");
    Expected.push_back("event loop, window shown, titled Ravelto");
    Expected.push_back("window destroyed");
    // Modules end in the reverse of their starting order, so "UnitGUI" comes first.
    for (auto Name = std::rbegin(ModuleOrder); Name != std::rend(ModuleOrder); ++Name)
        Expected.push_back(std::string("end ") + *Name);
    EXPECT_EQ(Steps, Expected);
}

}  // namespace
}  // namespace ravelto
