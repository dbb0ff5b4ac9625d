// SPDX-License-Identifier: MIT
// A reusable UDP socket, IPv4 unless asked for IPv6: stored addresses, ports
// and options applied at Open, and a text report of every operation through
// three events.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Endpoint.h"
#include "UDPArrival.h"
#include "UDPBatches.h"
#include "UDPDepartureStamps.h"
#include "UDPReceiveQueue.h"
#include "easy_winsock_version_11.h"
#include "platform/Classes.h"

namespace ravelto {

using TOnError = std::function<void(TObject* Sender, const std::string& ErrorMessage)>;
using TOnHint = std::function<void(TObject* Sender, const std::string& HintMessage)>;
using TOnSuccess = std::function<void(TObject* Sender, const std::string& SuccessMessage)>;

// Which socket operations the component's state allows at the moment.
struct TUDPSocketCapabilities {
    bool BroadcastPossible;
    bool BlockingPossible;
    bool ReceivePossible;
    bool SetReUsePossible;
    bool GetReUsePossible;
    bool GetInterfaceAddressPossible;
    bool GetInterfacePortPossible;
    bool SendPossible;
    bool MulticastSendTTLPossible;
    bool MulticastLoopbackPossible;
    bool operator==(const TUDPSocketCapabilities&) const = default;
};

class TUDPSocket : public TComponent {
  public:
    explicit TUDPSocket(TComponent* AOwner = nullptr);
    ~TUDPSocket() override;  // does not close the socket: call Close first

    bool Open();
    bool Close();
    bool Send(const void* Data, int32_t Length);
    bool Receive(void* Buffer, int32_t Capacity, int32_t& Count);
    // Sends to the destination from the given address of this host, as a reply
    // must leave from the address its request arrived at; 0 behaves as Send.
    bool SendFrom(const void* Data, int32_t Length, uint32_t SourceAddress);
    // The same with an address of either family (IPv4 as ::ffff:a.b.c.d);
    // the unspecified address behaves as Send.
    bool SendFrom6(const void* Data, int32_t Length, const in6_addr& SourceAddress);
    // Waits in the kernel until a datagram can be received or the time is up.
    // False only when the wait failed; Readable says whether one is there.
    bool WaitForData(int32_t TimeoutMicroseconds, bool& Readable);
    // The address and port the open socket is bound to, network order address,
    // host order port; reports only a failure.
    bool BoundAddress(uint32_t& Address, uint16_t& Port);
    // Of either family: an IPv4 socket's address as ::ffff:a.b.c.d.
    bool BoundAddress6(in6_addr& Address, uint16_t& Port);

    // AF_INET (the default) or AF_INET6; set before Open and before the
    // addresses, whose texts are then read for the family. With DualStack an
    // IPv6 socket takes IPv4 datagrams too, their peers as ::ffff:a.b.c.d;
    // without it, it takes only IPv6 ones.
    int32_t Family() const { return FFamily; }
    void SetFamily(int32_t Value) { FFamily = Value == AF_INET6 ? AF_INET6 : AF_INET; }
    bool DualStack() const { return FDualStack; }
    void SetDualStack(bool Value) { FDualStack = Value; }
    // Every address also in its IPv6 form, whatever the family, an IPv4 one as
    // ::ffff:a.b.c.d, kept the same as the 32-bit one: setting either sets both
    // (an address that is no IPv4 one leaves 0 in the 32-bit form).
    const in6_addr& DestAddress6() const { return FDestAddress6; }
    uint32_t DestScopeId() const { return FDestScopeId; }
    void SetDestAddress6(const in6_addr& Value, uint32_t ScopeId = 0);
    const in6_addr& SourceAddress6() const { return FSourceAddress6; }
    uint32_t SourceScopeId() const { return FSourceScopeId; }
    const in6_addr& InterfaceAddress6() const { return FInterfaceAddress6; }
    void SetInterfaceAddress6(const in6_addr& Value, uint32_t ScopeId = 0);
    // The destination and the last datagram's source as endpoints, either family.
    TEndpoint DestEndpoint() const { return TEndpoint::V6(FDestAddress6, FDestPort, FDestScopeId); }
    void SetDestEndpoint(const TEndpoint& Value) {
        SetDestAddress6(Value.Address6(), Value.ScopeId());
        FDestPort = Value.Port();
    }
    TEndpoint SourceEndpoint() const {
        return TEndpoint::V6(FSourceAddress6, FSourcePort, FSourceScopeId);
    }
    std::string InterfaceAddress();
    void SetInterfaceAddress(const std::string& Value);
    std::string InterfacePort();
    void SetInterfacePort(const std::string& Value);
    std::string SourceAddress();
    std::string SourcePort() const;
    uint32_t SourceAddress_uint32() const { return FSourceAddress; }
    uint16_t SourcePort_uint16() const { return FSourcePort; }
    std::string DestAddress();
    void SetDestAddress(const std::string& Value);
    std::string DestPort() const;
    void SetDestPort(const std::string& Value);
    uint32_t DestAddress_uint32() const { return FDestAddress; }
    void SetDestAddress_uint32(uint32_t Value);
    uint16_t DestPort_uint16() const { return FDestPort; }
    void SetDestPort_uint16(uint16_t Value) { FDestPort = Value; }
    bool Broadcast();
    void SetBroadcast(bool Value);
    bool Blocking() const { return FBlocking; }
    void SetBlocking(bool Value);
    bool ReUse();
    void SetReUse(bool Value);
    // Set before Open: SO_REUSEPORT, so that a second socket of this user may
    // share the port (see Connect).
    bool ReUsePort() const { return FReUsePort; }
    void SetReUsePort(bool Value) { FReUsePort = Value; }
    // On the open socket: only the destination's datagrams from now on, which
    // the kernel gives this socket before any other sharing its port.
    bool Connect();
    bool MulticastSendingEnabled() const { return FMulticastSendingEnabled; }
    void SetMulticastSendingEnabled(bool Value) { FMulticastSendingEnabled = Value; }
    bool MulticastReceivingEnabled() const { return FMulticastReceivingEnabled; }
    void SetMulticastReceivingEnabled(bool Value) { FMulticastReceivingEnabled = Value; }
    std::string MulticastSendInterfaceAddress();
    void SetMulticastSendInterfaceAddress(const std::string& Value);
    std::string MulticastReceiveInterfaceAddress();
    void SetMulticastReceiveInterfaceAddress(const std::string& Value);
    std::string MulticastSendAddress();
    void SetMulticastSendAddress(const std::string& Value);
    std::string MulticastSendPort() const;
    void SetMulticastSendPort(const std::string& Value);
    std::string MulticastSendTTL();
    void SetMulticastSendTTL(const std::string& Value);
    std::string MulticastReceiveAddress();
    void SetMulticastReceiveAddress(const std::string& Value);
    bool MulticastLoopbackEnabled();
    void SetMulticastLoopbackEnabled(bool Value);
    // Composed parts, each with its options set before Open: what the kernel
    // tells of each arrival, departure stamps, the receive queue's size and
    // drops, batches of datagrams.
    TUDPArrival& Arrival() { return FArrival; }
    const TUDPArrival& Arrival() const { return FArrival; }
    TUDPDepartureStamps& DepartureStamps() { return FDepartureStamps; }
    const TUDPDepartureStamps& DepartureStamps() const { return FDepartureStamps; }
    TUDPReceiveQueue& ReceiveQueue() { return FReceiveQueue; }
    const TUDPReceiveQueue& ReceiveQueue() const { return FReceiveQueue; }
    TUDPBatches& Batches() { return FBatches; }

    const TOnError& OnError() const { return FOnError; }
    void SetOnError(TOnError Value) { FOnError = std::move(Value); }
    const TOnHint& OnHint() const { return FOnHint; }
    void SetOnHint(TOnHint Value) { FOnHint = std::move(Value); }
    const TOnSuccess& OnSuccess() const { return FOnSuccess; }
    void SetOnSuccess(TOnSuccess Value) { FOnSuccess = std::move(Value); }

    TUDPSocketCapabilities Capabilities() const;

    // The descriptor while the socket is open, for options this component does
    // not carry (a front end's receive timeout); INVALID_SOCKET otherwise.
    uint32_t SocketHandle() const { return FSocketHeld ? FSocket : 0xFFFFFFFFu; }

  private:
    friend class TUDPBatches;

    // A boolean option goes to the socket as all ones or 0.
    static constexpr int32_t OptionValue(bool Value) { return Value ? -1 : 0; }

    // Reports build their text only when a handler is assigned.
    void ReportError(const char* Message);
    void ReportHint(const char* Message);
    void ReportSuccess(const char* Message);

    void SetInterfaceAddressField(uint32_t& Field, const std::string& Value, const char* Succeeded,
                                  const char* Failed);
    void SetResolvedAddressField(uint32_t& Field, const std::string& Value, const char* Succeeded,
                                 const char* Failed);
    std::string AddressText(uint32_t Address, const char* Succeeded, const char* Failed);
    std::string AddressText6(const in6_addr& Address, const char* Succeeded, const char* Failed);
    // The family's text of an address field, both forms kept alike.
    void SetAddressPair(uint32_t& Field, in6_addr& Field6, uint32_t& ScopeId,
                        const std::string& Value, bool EmptyIsAny, const char* Succeeded,
                        const char* Failed);
    bool OpenFailed(const char* Error);
    void SetPortField(uint16_t& Field, const std::string& Value, const char* Failed);
    void CloseHeldSocket(const char* FailedHint);
    void ClearCapabilities();

    uint32_t FInterfaceAddress = 0;
    uint16_t FInterfacePort = 0;
    uint32_t FMulticastSendInterfaceAddress = 0;
    uint32_t FMulticastReceiveInterfaceAddress = 0;
    uint32_t FSourceAddress = 0;
    uint16_t FSourcePort = 0;
    uint32_t FDestAddress = 0;
    uint16_t FDestPort = 0;
    uint32_t FMulticastSendAddress = 0;
    uint16_t FMulticastSendPort = 0;
    int32_t FMulticastSendTTL = 255;
    uint32_t FMulticastReceiveAddress = 0;
    bool FMulticastLoopbackEnabled = true;
    bool FBroadcast = false;
    bool FBlocking = false;
    bool FReUse = false;
    bool FReUsePort = false;
    bool FMulticastSendingEnabled = false;
    bool FMulticastReceivingEnabled = false;
    bool FBroadcastPossible = false;
    bool FBlockingPossible = false;
    bool FReceivePossible = false;
    bool FSetReUsePossible = false;
    bool FGetReUsePossible = false;
    bool FGetInterfaceAddressPossible = false;
    bool FGetInterfacePortPossible = false;
    bool FSendPossible = false;
    bool FMulticastSendTTLPossible = false;
    bool FMulticastLoopbackPossible = false;
    uint32_t FSocket = 0;
    TOnError FOnError;
    TOnHint FOnHint;
    TOnSuccess FOnSuccess;
    int32_t FFamily = AF_INET;
    bool FDualStack = false;
    in6_addr FInterfaceAddress6{};
    uint32_t FInterfaceScopeId = 0;
    in6_addr FDestAddress6{};
    uint32_t FDestScopeId = 0;
    in6_addr FSourceAddress6{};
    uint32_t FSourceScopeId = 0;
    // Whether FSocket is a descriptor this component created and has not closed:
    // descriptor numbers are reused, so a stale one may be somebody else's.
    bool FSocketHeld = false;
    TUDPArrival FArrival;
    TUDPDepartureStamps FDepartureStamps;
    TUDPReceiveQueue FReceiveQueue;
    TUDPBatches FBatches{*this};
};

}  // namespace ravelto
