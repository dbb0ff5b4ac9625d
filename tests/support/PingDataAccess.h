// SPDX-License-Identifier: MIT
// The shared result read and written by its one protocol: under its lock.
#pragma once

#include <cstdint>

#include "ping/UnitPingData.h"

namespace ravelto::test {

inline uint32_t ReadRoundTrip() {
    PingData->FLock.Enter();
    const uint32_t Value = PingData->RoundTripTime;
    PingData->FLock.Leave();
    return Value;
}

inline void StoreRoundTrip(uint32_t Value) {
    PingData->FLock.Enter();
    PingData->RoundTripTime = Value;
    PingData->FLock.Leave();
}

}  // namespace ravelto::test
