// SPDX-License-Identifier: MIT
#include "easy_winsock_version_12.h"

#include "platform/SocketLibrary.h"

namespace ravelto {

// Starts and stops the socket library, turning its zero return into true; each successful start
// needs its own cleanup.
bool winsock_startup(uint16_t major_version, uint16_t minor_version) {
    // Major goes in the low byte: 1 and 2 give 0x0201.
    const auto version = static_cast<uint16_t>(major_version + minor_version * 256);
    TWSAData description{};
    return SocketLibrary.WSAStartup(version, &description) == 0;
}

bool winsock_cleanup() {
    return SocketLibrary.WSACleanup() == 0;
}

}  // namespace ravelto
