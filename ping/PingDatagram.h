// SPDX-License-Identifier: MIT
// The datagram on the wire, which every engine sends and answers.
#pragma once

#include <cstdint>

namespace ravelto {

constexpr uint8_t PingRequest = 0;
constexpr uint8_t PingReply = 1;

// A kind byte, then the requester's microsecond stamp least significant byte
// first, whatever the host's byte order.
#pragma pack(push, 1)
struct TpingPacket {
    uint8_t Kind;
    uint8_t Time[4];

    uint32_t TimeValue() const {
        return static_cast<uint32_t>(Time[0]) | static_cast<uint32_t>(Time[1]) << 8 |
               static_cast<uint32_t>(Time[2]) << 16 | static_cast<uint32_t>(Time[3]) << 24;
    }
    void SetTimeValue(uint32_t Value) {
        Time[0] = static_cast<uint8_t>(Value);
        Time[1] = static_cast<uint8_t>(Value >> 8);
        Time[2] = static_cast<uint8_t>(Value >> 16);
        Time[3] = static_cast<uint8_t>(Value >> 24);
    }
};
#pragma pack(pop)
static_assert(sizeof(TpingPacket) == 5, "the ping datagram is exactly 5 bytes");

}  // namespace ravelto
