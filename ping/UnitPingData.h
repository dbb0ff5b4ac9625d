// SPDX-License-Identifier: MIT
// The latest round-trip time, handed from the ping thread to the window under one lock.
#pragma once

#include <cstdint>

#include "platform/Classes.h"
#include "platform/SyncObjs.h"

namespace ravelto {

class TpingData : public TObject {
  public:
    TpingData() = default;
    ~TpingData() override = default;

    // Both users work on the fields directly: enter FLock, read or write, leave.
    TCriticalSection FLock;
    uint32_t RoundTripTime = 0;  // microseconds; never reset between tests
};

extern TpingData* PingData;

namespace UnitPingData {
void Initialize();
void Finalize();
}  // namespace UnitPingData

}  // namespace ravelto
