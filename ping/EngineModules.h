// SPDX-License-Identifier: MIT
// The modules beneath every program, in their start-up order. The window lists
// its own after them; the others, whose modules have no steps, start these
// alone. A table starts top to bottom and finishes bottom to top.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "UnitPingData.h"
#include "net/UnitWinsockStartStop_v2.h"
#include "timing/UnitTiming_version_0_7.h"

namespace ravelto {

// One module: its start-up and shutdown steps, either of them empty (nullptr).
struct TProgramModule {
    const char* Name;
    void (*Initialize)();
    void (*Finalize)();
};

// The clock is ready before PingData exists, both before the network state is set.
inline constexpr std::array<TProgramModule, 9> EngineModules{{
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
}};

// The engine's modules followed by a program's own.
template <std::size_t N>
constexpr std::array<TProgramModule, EngineModules.size() + N> WithEngineModules(
    const std::array<TProgramModule, N>& Own) {
    std::array<TProgramModule, EngineModules.size() + N> All{};
    std::size_t Next = 0;
    for (const TProgramModule& Module : EngineModules) All[Next++] = Module;
    for (const TProgramModule& Module : Own) All[Next++] = Module;
    return All;
}

inline void InitializeModules(std::span<const TProgramModule> Modules) {
    for (const TProgramModule& Module : Modules)
        if (Module.Initialize != nullptr) Module.Initialize();
}

inline void FinalizeModules(std::span<const TProgramModule> Modules) {
    for (auto Module = Modules.rbegin(); Module != Modules.rend(); ++Module)
        if (Module->Finalize != nullptr) Module->Finalize();
}

}  // namespace ravelto
