// SPDX-License-Identifier: MIT
#include "UnitWinsockStartStop_v2.h"

#include "easy_winsock_version_12.h"

namespace ravelto {

// Pairs each successful library start with one cleanup, using WinsockStarted as the record of
// whether a cleanup is still owed.
int32_t WinsockVersionMajor = 2;
int32_t WinsockVersionMinor = 0;
bool WinsockStarted = false;

void WinsockStart() {
    // A repeated start first gives back the earlier one, so a single WinsockStop is enough however
    // often this ran.
    if (WinsockStarted) {
        winsock_cleanup();
        WinsockStarted = false;
    }
    WinsockStarted = winsock_startup(static_cast<uint16_t>(WinsockVersionMajor),
                                     static_cast<uint16_t>(WinsockVersionMinor));
}

void WinsockStop() {
    if (!WinsockStarted) return;
    winsock_cleanup();
    WinsockStarted = false;
}

namespace UnitWinsockStartStop_v2 {

void Initialize() {
    WinsockVersionMajor = 2;
    WinsockVersionMinor = 0;
    WinsockStarted = false;
}

void Finalize() {
    WinsockStop();
}

}  // namespace UnitWinsockStartStop_v2
}  // namespace ravelto
