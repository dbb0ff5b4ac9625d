// SPDX-License-Identifier: MIT
#include <arpa/inet.h>

#include "Unit_TUDPSocket_version_110.h"
#include "easy_winsock_version_11.h"
#include "platform/SysUtils.h"

namespace ravelto {
void TUDPSocket::SetDestAddress_uint32(uint32_t Value) {
    FDestAddress = Value;
    FFamily.DestFollows();
}

// Empty text stores 0, the any address, and raises no event; other text is resolved and reported.
void TUDPSocket::SetInterfaceAddressField(uint32_t& Field, const std::string& Value,
                                          const char* Succeeded, const char* Failed) {
    if (Value.empty()) {
        Field = 0;
        return;
    }
    SetResolvedAddressField(Field, Value, Succeeded, Failed);
}

// Field is passed straight to the resolver, which leaves it alone on failure, so an unreadable
// text keeps the previous address.
void TUDPSocket::SetResolvedAddressField(uint32_t& Field, const std::string& Value,
                                         const char* Succeeded, const char* Failed) {
    if (winsock_resolve_address(Value, Field))
        ReportSuccess(Succeeded);
    else
        ReportError(Failed);
}

// Address is already in network order, as s_addr wants it, so no byte swap belongs here.
std::string TUDPSocket::AddressText(uint32_t Address, const char* Succeeded, const char* Failed) {
    in_addr address{};
    address.s_addr = Address;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) {
        ReportError(Failed);
        return std::string();
    }
    ReportSuccess(Succeeded);
    return text;
}

// Ports are kept in host order and swapped only when a socket address record is built. Empty text
// stores 0, text that is no number keeps the old port, and only that failure is reported.
void TUDPSocket::SetPortField(uint16_t& Field, const std::string& Value, const char* Failed) {
    if (Value.empty()) {
        Field = 0;
        return;
    }
    const auto number = StrToInt(Value);
    if (!number) {
        ReportError(Failed);
        return;
    }
    // A parsed 70000 is stored as 4464, which is 70000 - 65536.
    Field = static_cast<uint16_t>(*number);  // low 16 bits, no range check
}

std::string TUDPSocket::InterfaceAddress() {
    if (FFamily.Six()) return FFamily.InterfaceAddress();
    if (FGetInterfaceAddressPossible) {
        if (winsock_get_local_address(FSocket, FInterfaceAddress))
            ReportSuccess("Get Local Interface Address, part 1 succeeded");
        else
            ReportError("Get Local Interface Address, part 1 failed");
    } else {
        ReportHint("Get Local Interface Address, part 1 not possible");
    }
    return AddressText(FInterfaceAddress, "Get Local Interface Address, part 2 succeeded",
                       "Get Local Interface Address, part 2 failed");
}

void TUDPSocket::SetInterfaceAddress(const std::string& Value) {
    if (FFamily.Six()) return FFamily.SetInterfaceAddress(Value);
    SetInterfaceAddressField(FInterfaceAddress, Value, "Set Local Interface Address succeeded",
                             "Set Local Interface Address failed");
    FFamily.InterfaceFollows();
}

std::string TUDPSocket::InterfacePort() {
    if (!FGetInterfacePortPossible) {
        ReportHint("Get Local Interface Port not possible");
    } else if (FFamily.Six() ? FFamily.ReadInterfacePort()
                             : winsock_get_local_port(FSocket, FInterfacePort)) {
        ReportSuccess("Get Local Interface Port succeeded");
    } else {
        ReportError("Get Local Interface Port failed");
    }
    return IntToStr(FInterfacePort);
}

void TUDPSocket::SetInterfacePort(const std::string& Value) {
    SetPortField(FInterfacePort, Value, "Set Local Interface Port failed");
}

std::string TUDPSocket::SourceAddress() {
    if (FFamily.Six()) return FFamily.SourceAddress();
    return AddressText(FSourceAddress, "Get Source Address succeeded", "Get Source Address failed");
}

std::string TUDPSocket::SourcePort() const {
    return IntToStr(FSourcePort);
}

std::string TUDPSocket::DestAddress() {
    if (FFamily.Six()) return FFamily.DestAddress();
    return AddressText(FDestAddress, "Get Destination Address succeeded",
                       "Get Destination Address failed");
}

void TUDPSocket::SetDestAddress(const std::string& Value) {
    if (FFamily.Six()) return FFamily.SetDestAddress(Value);
    SetResolvedAddressField(FDestAddress, Value, "Set Destination Address succeeded",
                            "Set Destination Address failed");
    FFamily.DestFollows();
}

std::string TUDPSocket::DestPort() const {
    return IntToStr(FDestPort);
}

void TUDPSocket::SetDestPort(const std::string& Value) {
    SetPortField(FDestPort, Value, "Set Destination Port failed");
}

bool TUDPSocket::Broadcast() {
    if (!FBroadcastPossible) {
        ReportHint("Get Broadcast not possible");
        return FBroadcast;
    }
    int32_t value = 0;
    if (!winsock_get_broadcast(FSocket, value)) {
        ReportError("Get Broadcast failed");
        return FBroadcast;
    }
    // Whatever non-zero number the kernel returns counts as on, so the all-ones value used for
    // setting need not come back unchanged.
    FBroadcast = value != 0;
    ReportSuccess("Get Broadcast succeeded");
    return FBroadcast;
}

// While the flag is off the value is only stored. With it on, the field follows the socket: a
// refused change leaves the old value, which is still what the socket uses.
void TUDPSocket::SetBroadcast(bool Value) {
    if (!FBroadcastPossible) {
        FBroadcast = Value;
        ReportHint("Set Broadcast not possible");
    } else if (winsock_set_broadcast(FSocket, OptionValue(Value))) {
        FBroadcast = Value;
        ReportSuccess("Set Broadcast succeeded");
    } else {
        ReportError("Set Broadcast failed");
    }
}

// Blocking() returns the field without a query, so the field may change only after the kernel has
// accepted the mode; otherwise the getter would describe a mode the socket is not in.
void TUDPSocket::SetBlocking(bool Value) {
    if (!FBlockingPossible) {
        FBlocking = Value;
        ReportHint("Set Blocking not possible");
    } else if (winsock_set_blocking(FSocket, Value)) {
        FBlocking = Value;
        ReportSuccess("Set Blocking succeeded");
    } else {
        ReportError("Set Blocking failed");
    }
}

// Reading and setting depend on separate flags, so the option can be readable at a time when it
// can no longer be changed.
bool TUDPSocket::ReUse() {
    if (!FGetReUsePossible) {
        ReportHint("Get re-use address not possible");
        return FReUse;
    }
    int32_t value = 0;
    if (!winsock_get_re_use_address(FSocket, value)) {
        ReportError("Get re-use address failed");
        return FReUse;
    }
    FReUse = value != 0;
    ReportSuccess("Get re-use address succeeded");
    return FReUse;
}

// Address re-use acts at bind time, so the value must reach the socket before it is bound. While
// setting is not possible the value is stored with a hint.
void TUDPSocket::SetReUse(bool Value) {
    if (!FSetReUsePossible) {
        FReUse = Value;
        ReportHint("Set re-use address not possible");
    } else if (winsock_set_re_use_address(FSocket, OptionValue(Value))) {
        FReUse = Value;
        ReportSuccess("Set re-use address succeeded");
    } else {
        ReportError("Set re-use address failed");
    }
}

std::string TUDPSocket::MulticastSendInterfaceAddress() {
    return AddressText(FMulticastSendInterfaceAddress,
                       "Get Multicast Send Interface Address succeeded",
                       "Get Multicast Send Interface Address failed");
}

// The multicast addresses have a 32-bit form only, so the text is read as IPv4 whatever the
// family. Empty text stores 0 and names no particular interface.
void TUDPSocket::SetMulticastSendInterfaceAddress(const std::string& Value) {
    SetInterfaceAddressField(FMulticastSendInterfaceAddress, Value,
                             "Set Multicast Send Interface Address succeeded",
                             "Set Multicast Send Interface Address failed");
}

std::string TUDPSocket::MulticastReceiveInterfaceAddress() {
    return AddressText(FMulticastReceiveInterfaceAddress,
                       "Get Multicast Receive Interface Address succeeded",
                       "Get Multicast Receive Interface Address failed");
}

void TUDPSocket::SetMulticastReceiveInterfaceAddress(const std::string& Value) {
    SetInterfaceAddressField(FMulticastReceiveInterfaceAddress, Value,
                             "Set Multicast Receive Interface Address succeeded",
                             "Set Multicast Receive Interface Address failed");
}

std::string TUDPSocket::MulticastSendAddress() {
    return AddressText(FMulticastSendAddress, "Get Multicast Send Address succeeded",
                       "Get Multicast Send Address failed");
}

// Stores the address without touching the socket. Nothing checks that it lies in the multicast
// range; success means only that the text could be resolved.
void TUDPSocket::SetMulticastSendAddress(const std::string& Value) {
    SetResolvedAddressField(FMulticastSendAddress, Value, "Set Multicast Send Address succeeded",
                            "Set Multicast Send Address failed");
}

std::string TUDPSocket::MulticastSendPort() const {
    return IntToStr(FMulticastSendPort);
}

void TUDPSocket::SetMulticastSendPort(const std::string& Value) {
    SetPortField(FMulticastSendPort, Value, "Set Multicast Send Port failed");
}

std::string TUDPSocket::MulticastSendTTL() {
    if (!FMulticastSendTTLPossible) {
        ReportHint("Get Multicast Send TTL (winsock) not possible");
        return IntToStr(FMulticastSendTTL);
    }
    // Read into a local first, so a failed query cannot disturb the stored number.
    int32_t value = 0;
    if (!winsock_get_multicast_ttl(FSocket, value)) {
        ReportError("Get Multicast Send TTL (winsock) failed");
        return IntToStr(FMulticastSendTTL);  // the stored number, as the other getters do
    }
    FMulticastSendTTL = value;
    ReportSuccess("Get Multicast Send TTL (winsock) succeeded");
    return IntToStr(FMulticastSendTTL);
}

// Text that is no number changes nothing. A number is stored before the socket is asked and stays
// stored whatever the kernel answers; the range is left for the kernel to judge.
void TUDPSocket::SetMulticastSendTTL(const std::string& Value) {
    const auto number = StrToInt(Value);
    if (!number) {
        ReportError("Set Multicast Send TTL (conversion) failed");
        return;
    }
    FMulticastSendTTL = *number;
    if (!FMulticastSendTTLPossible) {
        ReportHint("Set Multicast Send TTL (winsock) not possible");
    } else if (winsock_set_multicast_ttl(FSocket, FMulticastSendTTL)) {
        ReportSuccess("Set Multicast Send TTL (winsock) succeeded");
    } else {
        ReportError("Set Multicast Send TTL (winsock) failed");
    }
}

std::string TUDPSocket::MulticastReceiveAddress() {
    return AddressText(FMulticastReceiveAddress, "Get Multicast Receive Address succeeded",
                       "Get Multicast Receive Address failed");
}

// Only the field changes here: no group is joined or left by this call.
void TUDPSocket::SetMulticastReceiveAddress(const std::string& Value) {
    SetResolvedAddressField(FMulticastReceiveAddress, Value,
                            "Set Multicast Receive Address succeeded",
                            "Set Multicast Receive Address failed");
}

// Returns the kernel's setting when it can be read and the stored one otherwise, with a hint or an
// error telling which case applied.
bool TUDPSocket::MulticastLoopbackEnabled() {
    if (!FMulticastLoopbackPossible) {
        ReportHint("Get Multicast Loopback (winsock) not possible");
        return FMulticastLoopbackEnabled;
    }
    int32_t value = 0;
    if (!winsock_get_multicast_loopback(FSocket, value)) {
        ReportError("Get Multicast Loopback failed");
        return FMulticastLoopbackEnabled;
    }
    FMulticastLoopbackEnabled = value != 0;
    ReportSuccess("Get Multicast Loopback succeeded");
    return FMulticastLoopbackEnabled;
}

// Like the other option setters: the field takes the value on success and
// keeps the old one on failure.
void TUDPSocket::SetMulticastLoopbackEnabled(bool Value) {
    if (!FMulticastLoopbackPossible) {
        // With the flag off there is no socket to refuse the value, so the field takes it at once.
        FMulticastLoopbackEnabled = Value;
        ReportHint("Set Multicast Loopback not possible");
    } else if (winsock_set_multicast_loopback(FSocket, OptionValue(Value))) {
        FMulticastLoopbackEnabled = Value;
        ReportSuccess("Set Multicast Loopback succeeded");
    } else {
        ReportError("Set Multicast Loopback failed");
    }
}

}  // namespace ravelto
