// SPDX-License-Identifier: MIT
// Start-up and cleanup of the socket library, one call each.
#pragma once

#include <cstdint>

namespace ravelto {

bool winsock_startup(uint16_t major_version, uint16_t minor_version);
bool winsock_cleanup();

}  // namespace ravelto
