// SPDX-License-Identifier: MIT
#include "Unit_TUDPSocket_version_110.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "SocketArrival.h"
#include "SocketIpv6.h"
#include "SocketPeer.h"
#include "SocketSendFrom.h"
#include "SocketWait.h"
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
    const bool Six = FFamily == AF_INET6;

    if (!winsock_open_socket(FFamily, SOCK_DGRAM, IPPROTO_UDP, FSocket)) {
        ReportError("winsock_open_socket failed... aborting.");
        return false;
    }
    FSocketHeld = true;
    FReceiveQueue.Held(FSocket);
    FSetReUsePossible = true;
    FGetReUsePossible = true;
    if (!winsock_set_re_use_address(FSocket, OptionValue(FReUse)))
        ReportHint("winsock_set_re_use_address failed... ");
    if (FReUsePort && !winsock_set_re_use_port(FSocket, 1))
        return OpenFailed("winsock_set_re_use_port failed... aborting.");

    FBlockingPossible = true;
    if (!winsock_set_blocking(FSocket, FBlocking)) {
        ReportError("Set Blocking failed... aborting.");
        return false;  // the socket stays held; Close releases it
    }

    // Set either way, so that the system's default (bindv6only) decides nothing.
    if (Six && !winsock_set_v6_only(FSocket, FDualStack ? 0 : 1))
        return OpenFailed("Set IPv6 Only failed... aborting.");

    if (Six ? !winsock_bind_socket6(FInterfaceAddress6, FInterfaceScopeId, FInterfacePort, FSocket)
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
    if (!FArrival.ApplyAddress(FSocket, Six, FDualStack))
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

bool TUDPSocket::Connect() {
    if (!FSocketHeld) return false;
    if (winsock_connect6(FSocket, FFamily, FDestAddress6, FDestScopeId, FDestPort)) return true;
    ReportHint("winsock_connect failed");
    return false;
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
    const bool Sent =
        FFamily == AF_INET6
            ? winsock_send6(FSocket, FDestAddress6, FDestScopeId, FDestPort, Data, Length)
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
    if (FFamily == AF_INET6) {
        Received = winsock_receive_message6(FSocket, Buffer, Capacity, Count, FSourceAddress6,
                                            FSourceScopeId, FSourcePort, FArrival.Last());
        if (Received) FSourceAddress = winsock_unmapped_address(FSourceAddress6);
    } else {
        Received =
            FArrival.Asked()
                ? winsock_receive_message(FSocket, Buffer, Capacity, Count, FSourceAddress,
                                          FSourcePort, FArrival.Last())
                : winsock_receive(FSocket, Buffer, Capacity, Count, FSourceAddress, FSourcePort);
        if (Received) {
            FSourceAddress6 = winsock_mapped_address(FSourceAddress);
            FSourceScopeId = 0;
        }
    }
    if (Received) {
        FReceiveQueue.Seen(FArrival.Last());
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
    if (FFamily == AF_INET6) return SendFrom6(Data, Length, winsock_mapped_address(SourceAddress));
    if (winsock_send_from(FSocket, AF_INET, FDestAddress, FDestPort, SourceAddress, Data, Length)) {
        ReportSuccess("winsock_send succeeded");
        return true;
    }
    ReportHint("winsock_send failed");
    return false;
}

bool TUDPSocket::SendFrom6(const void* Data, int32_t Length, const in6_addr& SourceAddress) {
    if (!FSendPossible) {
        ReportHint("winsock_send not possible");
        return false;
    }
    bool Sent = false;
    if (FFamily == AF_INET6) {
        Sent = winsock_send_from6(FSocket, FDestAddress6, FDestScopeId, FDestPort, SourceAddress, 0,
                                  Data, Length);
    } else {
        // An IPv4 socket can answer only from an IPv4 address, or from the route's.
        const bool Any = IN6_IS_ADDR_UNSPECIFIED(&SourceAddress);
        Sent = (Any || winsock_is_mapped_address(SourceAddress)) &&
               winsock_is_mapped_address(FDestAddress6) &&
               winsock_send_from(FSocket, AF_INET, FDestAddress, FDestPort,
                                 winsock_unmapped_address(SourceAddress), Data, Length);
    }
    if (Sent) {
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

bool TUDPSocket::BoundAddress6(in6_addr& Address, uint16_t& Port) {
    if (FFamily != AF_INET6) {
        uint32_t Plain = 0;
        if (!BoundAddress(Plain, Port)) return false;
        Address = winsock_mapped_address(Plain);
        return true;
    }
    if (!FGetInterfaceAddressPossible) {
        ReportHint("Get Bound Address not possible");
        return false;
    }
    if (winsock_get_local_address6(FSocket, Address, Port)) return true;
    ReportError("Get Bound Address failed");
    return false;
}

}  // namespace ravelto
