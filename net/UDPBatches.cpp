// SPDX-License-Identifier: MIT
#include "UDPBatches.h"

#include <algorithm>
#include <cstring>

#include "SocketIpv6.h"
#include "Unit_TUDPSocket_version_110.h"

namespace ravelto {

int32_t TUDPBatches::Receive(int32_t Most) {
    FCount = 0;
    if (!FSocket.FReceivePossible) {
        FSocket.ReportHint("winsock_receive not possible");
        return 0;
    }
    if (!FBatch) FBatch = std::make_unique<winsock_datagram[]>(WinsockBatchMost);
    FCount = winsock_receive_messages(FSocket.FSocket, FSocket.FFamily.Value(), FBatch.get(),
                                      std::min<int32_t>(Most, WinsockBatchMost));
    return FCount;
}

bool TUDPBatches::Select(int32_t Index, void* Buffer, int32_t Capacity, int32_t& Count) {
    Count = 0;
    if (Index < 0 || Index >= FCount || Capacity < 0) return false;
    const winsock_datagram& Datagram = FBatch[Index];
    FSocket.FFamily.SetSource(Datagram.source, Datagram.source_scope);
    FSocket.FSourcePort = Datagram.source_port;
    FSocket.FArrival.Last() = Datagram.arrival;
    FSocket.FReceiveQueue.Seen(Datagram.arrival);
    // As Receive: a datagram longer than the buffer is refused, not cut.
    if (Datagram.received > Capacity ||
        Datagram.received > static_cast<int32_t>(sizeof Datagram.data))
        return false;
    std::memcpy(Buffer, Datagram.data, static_cast<size_t>(Datagram.received));
    Count = Datagram.received;
    return true;
}

void TUDPBatches::Send(const TOutgoing* Datagrams, int32_t Count, bool* Sent) {
    if (!FSocket.FSendPossible) {
        for (int32_t Index = 0; Index < Count; ++Index) Sent[Index] = false;
        FSocket.ReportHint("winsock_send not possible");
        return;
    }
    winsock_outgoing Batch[WinsockBatchMost];
    const bool EachStamped = FSocket.FDepartureStamps.EachMessage();
    for (int32_t First = 0; First < Count; First += WinsockBatchMost) {
        const int32_t Taken = std::min<int32_t>(Count - First, WinsockBatchMost);
        for (int32_t Index = 0; Index < Taken; ++Index) {
            const TOutgoing& Datagram = Datagrams[First + Index];
            winsock_outgoing& Out = Batch[Index];
            Out.address = Datagram.To.Address6();
            Out.scope_id = Datagram.To.ScopeId();
            Out.port = Datagram.To.Port();
            Out.buffer = Datagram.Data;
            Out.length = Datagram.Length;
            Out.stamp = Datagram.Stamped && EachStamped;
        }
        winsock_send_messages(FSocket.FSocket, FSocket.FFamily.Value(), Batch, Taken, Sent + First);
    }
}

}  // namespace ravelto
