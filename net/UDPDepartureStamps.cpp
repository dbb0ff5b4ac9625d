// SPDX-License-Identifier: MIT
#include "UDPDepartureStamps.h"

#include "SocketTransmitStamps.h"

namespace ravelto {

bool TUDPDepartureStamps::Apply(uint32_t Socket) {
    FSocket = Socket;
    // Without departure stamps the clock read stands, as it did before.
    FEachMessage = FEnabled && FEachMessageAsked && winsock_set_transmit_time(FSocket, true, true);
    FActive = FEachMessage || (FEnabled && winsock_set_transmit_time(FSocket, true));
    return !FEnabled || FActive;
}

bool TUDPDepartureStamps::ReceiveOne(void* Buffer, int32_t Capacity, int32_t& Count,
                                     bool& StampValid, int64_t& Stamp_ns) {
    Count = 0;
    StampValid = false;
    if (!FActive) return false;
    return winsock_receive_transmit_time(FSocket, Buffer, Capacity, Count, StampValid, Stamp_ns);
}

int32_t TUDPDepartureStamps::Receive(winsock_departure* Batch, int32_t Most) {
    if (!FActive) return 0;
    return winsock_receive_transmit_times(FSocket, Batch, Most);
}

}  // namespace ravelto
