// SPDX-License-Identifier: MIT
#include "Unit_TUDPSocket_version_110.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "SocketArrival.h"
#include "easy_winsock_version_11.h"

namespace ravelto {
namespace {

template <typename Handler>
void Report(TObject* Sender, const Handler& handler, const char* Prefix, const char* Message) {
    if (!handler) return;
    // A copy runs: the handler may assign its own event anew, or clear it, while
    // it runs, which would otherwise destroy it in the middle of its call.
    const Handler call = handler;
    call(Sender, std::string(Prefix) + Message);
}

}  // namespace

TUDPSocket::TUDPSocket(TComponent* AOwner) : TComponent(AOwner) {}

TUDPSocket::~TUDPSocket() = default;

void TUDPSocket::ReportError(const char* Message) {
    Report(this, FOnError, "UDPSocket Error: ", Message);
}

void TUDPSocket::ReportHint(const char* Message) {
    Report(this, FOnHint, "UDPSocket Hint: ", Message);
}

void TUDPSocket::ReportSuccess(const char* Message) {
    Report(this, FOnSuccess, "UDPSocket Success: ", Message);
}

TUDPSocketCapabilities TUDPSocket::Capabilities() const {
    return {FBroadcastPossible,        FBlockingPossible, FReceivePossible,
            FSetReUsePossible,         FGetReUsePossible, FGetInterfaceAddressPossible,
            FGetInterfacePortPossible, FSendPossible,     FMulticastSendTTLPossible,
            FMulticastLoopbackPossible};
}

void TUDPSocket::ClearCapabilities() {
    FBroadcastPossible = false;
    FBlockingPossible = false;
    FReceivePossible = false;
    FDepartureStamps.Released();
    FSetReUsePossible = false;
    FGetReUsePossible = false;
    FGetInterfaceAddressPossible = false;
    FGetInterfacePortPossible = false;
    FSendPossible = false;
    FMulticastSendTTLPossible = false;
    FMulticastLoopbackPossible = false;
}

void TUDPSocket::CloseHeldSocket(const char* FailedHint) {
    if (!winsock_close_socket(FSocket)) ReportHint(FailedHint);
    FSocketHeld = false;  // Linux releases the descriptor even when close fails
    FReceiveQueue.Released();
}

bool TUDPSocket::OpenFailed(const char* Error) {
    ReportError(Error);
    CloseHeldSocket("winsock_close_socket failed... ");
    ClearCapabilities();
    return false;
}

bool TUDPSocket::Open() {
    if (FSocketHeld) Close();  // a second Open must not leak the first socket
    const bool Six = FFamily.Six();

    if (!winsock_open_socket(FFamily.Value(), SOCK_DGRAM, IPPROTO_UDP, FSocket)) {
        ReportError("winsock_open_socket failed... aborting.");
        return false;
    }
    FSocketHeld = true;
    FReceiveQueue.Held(FSocket);
    FSetReUsePossible = true;
    FGetReUsePossible = true;
    if (!winsock_set_re_use_address(FSocket, OptionValue(FReUse)))
        ReportHint("winsock_set_re_use_address failed... ");
    if (!FPeer.Apply(FSocket)) return OpenFailed("winsock_set_re_use_port failed... aborting.");

    FBlockingPossible = true;
    if (!winsock_set_blocking(FSocket, FBlocking)) {
        ReportError("Set Blocking failed... aborting.");
        return false;  // the socket stays held; Close releases it
    }

    if (Six && !FFamily.ApplyV6Only(FSocket))
        return OpenFailed("Set IPv6 Only failed... aborting.");

    if (Six ? !FFamily.Bind(FSocket)
            : !winsock_bind_socket(AF_INET, FInterfaceAddress, FInterfacePort, FSocket))
        return OpenFailed("winsock_bind_socket failed... aborting.");
    FGetInterfaceAddressPossible = true;
    FGetInterfacePortPossible = true;
    FSetReUsePossible = false;

    // The multicast options are IPv4's, as are their addresses.
    if (Six && FMulticastReceivingEnabled)
        return OpenFailed("Multicast receiving is IPv4 only... aborting.");
    if (FMulticastSendingEnabled && !Six &&
        !winsock_set_multicast_interface(FSocket, FMulticastSendInterfaceAddress))
        ReportHint("winsock_set_multicast_interface failed... ");

    if (FMulticastReceivingEnabled &&
        !winsock_add_multicast_membership(FSocket, FMulticastReceiveAddress,
                                          FMulticastReceiveInterfaceAddress)) {
        // Ends Open as its words say, closed like a failed bind, so the flags
        // describe a component without a socket.
        ReportHint("winsock_add_multicast_membership failed... aborting.");
        CloseHeldSocket("winsock_close_socket failed... ");
        ClearCapabilities();
        return false;
    }

    // Without the stamp a receiver still has its own clock read: only a hint.
    if (!FArrival.ApplyTime(FSocket)) ReportHint("Set Arrival Time failed... ");
    // Without the drop count every loss looks like the network's: only a hint.
    if (!FReceiveQueue.ApplyDrops()) ReportHint("Set Receive Drops failed... ");
    if (!FReceiveQueue.RequestBuffer()) ReportHint("Set Receive Buffer failed... ");
    FReceiveQueue.ReadBuffer();
    if (!FDepartureStamps.Apply(FSocket)) ReportHint("Set Transmit Time failed... ");
    // What is answered may depend on the arrival address: no socket without it.
    if (!FArrival.ApplyAddress(FSocket, Six, FFamily.DualStack()))
        return OpenFailed("Set Arrival Address failed... aborting.");

    FBroadcastPossible = true;
    if (!winsock_set_broadcast(FSocket, OptionValue(FBroadcast)))
        ReportHint("Set Broadcast failed... ");

    FMulticastLoopbackPossible = true;
    if (!FMulticastLoopbackEnabled) SetMulticastLoopbackEnabled(false);

    FMulticastSendTTLPossible = true;
    if (!winsock_set_multicast_ttl(FSocket, FMulticastSendTTL))
        ReportHint("Set Multicast Send TTL (winsock) failed... ");

    FSendPossible = true;
    FReceivePossible = true;
    return true;
}

bool TUDPSocket::Close() {
    if (FSocketHeld) {
        if (FMulticastReceivingEnabled &&
            !winsock_drop_multicast_membership(FSocket, FMulticastReceiveAddress,
                                               FMulticastReceiveInterfaceAddress))
            ReportHint("winsock_drop_multicast_membership failed");
        CloseHeldSocket("winsock_close_socket failed");
    }
    ClearCapabilities();
    return true;
}

bool TUDPSocket::Send(const void* Data, int32_t Length) {
    if (!FSendPossible) {
        ReportHint("winsock_send not possible");
        return false;
    }
    const bool Sent = FFamily.Six()
                          ? FFamily.Send(Data, Length)
                          : winsock_send(FSocket, AF_INET, FDestAddress, FDestPort, Data, Length);
    if (Sent) {
        ReportSuccess("winsock_send succeeded");
        return true;
    }
    ReportHint("winsock_send failed");
    return false;
}

bool TUDPSocket::Receive(void* Buffer, int32_t Capacity, int32_t& Count) {
    if (!FReceivePossible) {
        ReportHint("winsock_receive not possible");
        return false;
    }
    bool Received = false;
    if (FFamily.Six()) {
        Received = FFamily.Receive(Buffer, Capacity, Count, FArrival.Last());
    } else {
        Received =
            FArrival.Asked()
                ? winsock_receive_message(FSocket, Buffer, Capacity, Count, FSourceAddress,
                                          FSourcePort, FArrival.Last())
                : winsock_receive(FSocket, Buffer, Capacity, Count, FSourceAddress, FSourcePort);
        if (Received) FFamily.SourceFollows();
    }
    if (Received) {
        FReceiveQueue.Seen(FArrival.Last());
        ReportSuccess("winsock_receive succeeded");
        return true;
    }
    ReportHint("winsock_receive skipped");
    return false;
}

}  // namespace ravelto
