// SPDX-License-Identifier: MIT
// The kernel's departure stamps of a UDP socket's datagrams, composed by
// TUDPSocket: asked for before Open, taken from the error queue after.
#pragma once

#include <cstdint>

#include "SocketBatches.h"
#include "easy_winsock_version_11.h"

namespace ravelto {

class TUDPDepartureStamps {
  public:
    // Set before Open: the kernel stamps each datagram's departure and queues
    // the stamp on the error queue, which then wakes the socket's wait for data until it has
    // been taken. Active only where the kernel agreed, while the socket is open.
    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool Value) { FEnabled = Value; }
    bool Active() const { return FActive; }
    // Set before Open: only the datagrams sent with TUDPBatches::TOutgoing's
    // Stamped are stamped, the others spared the stamp and its reading. Where
    // the kernel cannot, every datagram is stamped as without it
    // (EachMessage false).
    void SetEachMessage(bool Value) { FEachMessageAsked = Value; }
    bool EachMessage() const { return FActive && FEachMessage; }
    // One queued departure: the datagram as sent, headers first, and its
    // stamp (CLOCK_REALTIME nanoseconds) where one came. False: none queued.
    bool ReceiveOne(void* Buffer, int32_t Capacity, int32_t& Count, bool& StampValid,
                    int64_t& Stamp_ns);
    // Up to Most queued departures in one call; how many came.
    int32_t Receive(winsock_departure* Batch, int32_t Most);

    // The socket's: at Open (false only where asked for and refused), at Close.
    bool Apply(uint32_t Socket);
    void Released() { FActive = false; }

  private:
    uint32_t FSocket = INVALID_SOCKET;
    bool FEnabled = false;
    bool FActive = false;
    bool FEachMessageAsked = false;
    bool FEachMessage = false;
};

}  // namespace ravelto
