// SPDX-License-Identifier: MIT
#include "Unit_TUDPSocket_version_110.h"

#include <netinet/in.h>
#include <sys/socket.h>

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
}

bool TUDPSocket::Open() {
    if (FSocketHeld) Close();  // a second Open must not leak the first socket

    if (!winsock_open_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, FSocket)) {
        ReportError("winsock_open_socket failed... aborting.");
        return false;
    }
    FSocketHeld = true;
    FSetReUsePossible = true;
    FGetReUsePossible = true;
    if (!winsock_set_re_use_address(FSocket, OptionValue(FReUse)))
        ReportHint("winsock_set_re_use_address failed... ");

    FBlockingPossible = true;
    if (!winsock_set_blocking(FSocket, FBlocking)) {
        ReportError("Set Blocking failed... aborting.");
        return false;  // the socket stays held; Close releases it
    }

    if (!winsock_bind_socket(AF_INET, FInterfaceAddress, FInterfacePort, FSocket)) {
        ReportError("winsock_bind_socket failed... aborting.");
        CloseHeldSocket("winsock_close_socket failed... ");
        ClearCapabilities();
        return false;
    }
    FGetInterfaceAddressPossible = true;
    FGetInterfacePortPossible = true;
    FSetReUsePossible = false;

    if (FMulticastSendingEnabled &&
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
    if (FArrivalTimeEnabled && !winsock_set_arrival_time(FSocket, true))
        ReportHint("Set Arrival Time failed... ");
    // What is answered may depend on the arrival address: no socket without it.
    if (FArrivalAddressEnabled && !winsock_set_arrival_address(FSocket, true)) {
        ReportError("Set Arrival Address failed... aborting.");
        CloseHeldSocket("winsock_close_socket failed... ");
        ClearCapabilities();
        return false;
    }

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
    if (winsock_send(FSocket, AF_INET, FDestAddress, FDestPort, Data, Length)) {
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
    const bool Received =
        FArrivalTimeEnabled || FArrivalAddressEnabled
            ? winsock_receive_message(FSocket, Buffer, Capacity, Count, FSourceAddress, FSourcePort,
                                      FArrival)
            : winsock_receive(FSocket, Buffer, Capacity, Count, FSourceAddress, FSourcePort);
    if (Received) {
        ReportSuccess("winsock_receive succeeded");
        return true;
    }
    ReportHint("winsock_receive skipped");
    return false;
}

bool TUDPSocket::SendFrom(const void* Data, int32_t Length, uint32_t SourceAddress) {
    if (!FSendPossible) {
        ReportHint("winsock_send not possible");
        return false;
    }
    if (winsock_send_from(FSocket, AF_INET, FDestAddress, FDestPort, SourceAddress, Data, Length)) {
        ReportSuccess("winsock_send succeeded");
        return true;
    }
    ReportHint("winsock_send failed");
    return false;
}

bool TUDPSocket::WaitForData(int32_t TimeoutMicroseconds, bool& Readable) {
    Readable = false;
    if (!FReceivePossible) {
        ReportHint("winsock_wait_readable not possible");
        return false;
    }
    if (winsock_wait_readable(FSocket, TimeoutMicroseconds, Readable)) return true;
    ReportError("winsock_wait_readable failed");
    return false;
}

bool TUDPSocket::BoundAddress(uint32_t& Address, uint16_t& Port) {
    if (!FGetInterfaceAddressPossible) {
        ReportHint("Get Bound Address not possible");
        return false;
    }
    if (winsock_get_local_address(FSocket, Address) && winsock_get_local_port(FSocket, Port))
        return true;
    ReportError("Get Bound Address failed");
    return false;
}

bool TUDPSocket::ArrivedAtUnicastAddress() const {
    if (!FArrival.address_valid) return false;
    const uint32_t Destination = ntohl(FArrival.destination_address);
    // The kernel names the header's own address as the one to answer from only
    // for a datagram to a local unicast address; broadcasts get an interface's.
    return FArrival.destination_address == FArrival.local_address && Destination != INADDR_ANY &&
           Destination != INADDR_BROADCAST && !IN_MULTICAST(Destination);
}

}  // namespace ravelto
