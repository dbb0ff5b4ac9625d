// SPDX-License-Identifier: MIT
// A reusable IPv4 UDP socket: stored addresses, ports and options applied at
// Open, and a text report of every operation through three events.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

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
    // Waits in the kernel until a datagram can be received or the time is up.
    // False only when the wait failed; Readable says whether one is there.
    bool WaitForData(int32_t TimeoutMicroseconds, bool& Readable);
    // The address and port the open socket is bound to, network order address,
    // host order port; reports only a failure.
    bool BoundAddress(uint32_t& Address, uint16_t& Port);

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
    void SetDestAddress_uint32(uint32_t Value) { FDestAddress = Value; }
    uint16_t DestPort_uint16() const { return FDestPort; }
    void SetDestPort_uint16(uint16_t Value) { FDestPort = Value; }
    bool Broadcast();
    void SetBroadcast(bool Value);
    bool Blocking() const { return FBlocking; }
    void SetBlocking(bool Value);
    bool ReUse();
    void SetReUse(bool Value);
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
    // Set before Open. With either on, Receive takes the datagram with what the
    // kernel knows of its arrival; with both off it stays the plain receive.
    bool ArrivalTimeEnabled() const { return FArrivalTimeEnabled; }
    void SetArrivalTimeEnabled(bool Value) { FArrivalTimeEnabled = Value; }
    bool ArrivalAddressEnabled() const { return FArrivalAddressEnabled; }
    void SetArrivalAddressEnabled(bool Value) { FArrivalAddressEnabled = Value; }
    // Of the last datagram received: the kernel's arrival stamp (CLOCK_REALTIME
    // nanoseconds) and the address it was sent to, each where the kernel gave it.
    bool ArrivalTimeValid() const { return FArrival.stamp_valid; }
    int64_t ArrivalTime_ns() const { return FArrival.stamp_ns; }
    bool ArrivalAddressValid() const { return FArrival.address_valid; }
    uint32_t ArrivalAddress_uint32() const { return FArrival.destination_address; }
    uint32_t ArrivalLocalAddress_uint32() const { return FArrival.local_address; }
    int32_t ArrivalInterfaceIndex() const { return FArrival.interface_index; }
    // Sent to one of this host's own unicast addresses, not to a broadcast or
    // multicast address; false where the arrival address is unknown.
    bool ArrivedAtUnicastAddress() const;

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
    bool FArrivalTimeEnabled = false;
    bool FArrivalAddressEnabled = false;
    winsock_arrival FArrival;
    // Whether FSocket is a descriptor this component created and has not closed:
    // descriptor numbers are reused, so a stale one may be somebody else's.
    bool FSocketHeld = false;
};

}  // namespace ravelto
