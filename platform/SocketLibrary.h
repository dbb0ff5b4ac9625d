// SPDX-License-Identifier: MIT
// Start-up and cleanup of the socket library. BSD sockets need neither, so the
// stand-in only counts start-ups: cleanup without a start-up fails, and no
// socket can be created while the library is not started.
#pragma once

#include <cstdint>

#include "Swappable.h"

namespace ravelto {

struct TWSAData {
    uint16_t wVersion;
    uint16_t wHighVersion;
};

struct TSocketLibrary {
    int (*WSAStartup)(uint16_t VersionRequested, TWSAData* Data);  // 0 on success
    int (*WSACleanup)();                                           // 0 on success, -1 on failure
};

extern TSocketLibrary SocketLibrary;
extern const TSocketLibrary RealSocketLibrary;

using TScopedSocketLibrary = TScopedSwap<TSocketLibrary>;

// Start-ups of the real stand-in not yet matched by a cleanup.
int SocketLibraryStartCount();

}  // namespace ravelto
