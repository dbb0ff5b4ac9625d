// SPDX-License-Identifier: MIT
// A reusable UDP socket: stored addresses, ports and options applied at Open,
// and a text report of every operation through three events. What was added
// since (IPv6, arrival records, stamps, batches and the rest) is composed.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <string>

#include "UDPArrival.h"
#include "UDPBatches.h"
#include "UDPBound.h"
#include "UDPDepartureStamps.h"
#include "UDPFamily.h"
#include "UDPPeer.h"
#include "UDPReceiveQueue.h"
#include "UDPSendFrom.h"
#include "UDPWait.h"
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

    // Composed parts, each with its options set before Open: the address
    // family, what the kernel tells of each arrival, departure stamps, the
    // receive queue's size and drops, batches of datagrams, the shared port and
    // its peer, sending from a chosen address, the wait for data, the bound
    // socket's address and descriptor.
    TUDPFamily& Family() { return FFamily; }
    const TUDPFamily& Family() const { return FFamily; }
    TUDPArrival& Arrival() { return FArrival; }
    const TUDPArrival& Arrival() const { return FArrival; }
    TUDPDepartureStamps& DepartureStamps() { return FDepartureStamps; }
    const TUDPDepartureStamps& DepartureStamps() const { return FDepartureStamps; }
    TUDPReceiveQueue& ReceiveQueue() { return FReceiveQueue; }
    const TUDPReceiveQueue& ReceiveQueue() const { return FReceiveQueue; }
    TUDPBatches& Batches() { return FBatches; }
    TUDPPeer& Peer() { return FPeer; }
    TUDPSendFrom& SendFrom() { return FSendFrom; }
    TUDPWait& Wait() { return FWait; }
    TUDPBound& Bound() { return FBound; }

    const TOnError& OnError() const { return FOnError; }
    void SetOnError(TOnError Value) { FOnError = std::move(Value); }
    const TOnHint& OnHint() const { return FOnHint; }
    void SetOnHint(TOnHint Value) { FOnHint = std::move(Value); }
    const TOnSuccess& OnSuccess() const { return FOnSuccess; }
    void SetOnSuccess(TOnSuccess Value) { FOnSuccess = std::move(Value); }

    TUDPSocketCapabilities Capabilities() const;

  private:
    friend class TUDPBatches;
    friend class TUDPBound;
    friend class TUDPFamily;
    friend class TUDPPeer;
    friend class TUDPSendFrom;
    friend class TUDPWait;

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
    // Whether FSocket is a descriptor this component created and has not closed:
    // descriptor numbers are reused, so a stale one may be somebody else's.
    bool FSocketHeld = false;
    TUDPArrival FArrival;
    TUDPDepartureStamps FDepartureStamps;
    TUDPReceiveQueue FReceiveQueue;
    TUDPBatches FBatches{*this};
    TUDPFamily FFamily{*this};
    TUDPPeer FPeer{*this};
    TUDPSendFrom FSendFrom{*this};
    TUDPWait FWait{*this};
    TUDPBound FBound{*this};
};

}  // namespace ravelto
