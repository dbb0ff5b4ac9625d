// SPDX-License-Identifier: MIT
// Many datagrams in one call each way for a UDP socket serving many peers,
// composed by TUDPSocket, whose last received datagram a batch's one becomes.
#pragma once

#include <cstdint>
#include <memory>

#include "Endpoint.h"
#include "SocketBatches.h"

namespace ravelto {

class TUDPSocket;

class TUDPBatches {
  public:
    explicit TUDPBatches(TUDPSocket& Socket) : FSocket(Socket) {}

    // Up to Most (at most WinsockBatchMost) of the datagrams waiting (recvmmsg):
    // how many came. Select makes one of them the socket's last received, as
    // Receive would have (its bytes into Buffer, its source and arrival in the
    // socket's accessors).
    int32_t Receive(int32_t Most);
    bool Select(int32_t Index, void* Buffer, int32_t Capacity, int32_t& Count);
    // Each datagram to its own endpoint in as few calls as the kernel takes
    // (sendmmsg); Sent[i] whether datagram i left.
    struct TOutgoing {
        TEndpoint To;
        const void* Data = nullptr;
        int32_t Length = 0;
        // Its departure stamped, where the stamps are asked for each message.
        bool Stamped = false;
    };
    void Send(const TOutgoing* Datagrams, int32_t Count, bool* Sent);

  private:
    TUDPSocket& FSocket;
    std::unique_ptr<winsock_datagram[]> FBatch;  // once used
    int32_t FCount = 0;
};

}  // namespace ravelto
