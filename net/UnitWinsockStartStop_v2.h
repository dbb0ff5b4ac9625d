// SPDX-License-Identifier: MIT
// Starts the socket library around a test, and cleans up only what it started.
#pragma once

#include <cstdint>

namespace ravelto {

extern int32_t WinsockVersionMajor;
extern int32_t WinsockVersionMinor;
extern bool WinsockStarted;

void WinsockStart();
void WinsockStop();

namespace UnitWinsockStartStop_v2 {
void Initialize();
void Finalize();
}  // namespace UnitWinsockStartStop_v2

}  // namespace ravelto
