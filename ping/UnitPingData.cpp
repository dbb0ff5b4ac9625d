// SPDX-License-Identifier: MIT
#include "UnitPingData.h"

namespace ravelto {

TpingData* PingData = nullptr;

namespace UnitPingData {

void Initialize() {
    PingData = new TpingData;
}

void Finalize() {
    delete PingData;
    PingData = nullptr;
}

}  // namespace UnitPingData
}  // namespace ravelto
