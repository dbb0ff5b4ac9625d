// SPDX-License-Identifier: MIT
#include "WarmPath.h"

#include <algorithm>

#include "CounterReadings.h"
#include "net/SocketInterfaces.h"
#include "timing/UnitTimeout_version_3.h"
#include "timing/UnitTiming_version_0_7.h"

namespace ravelto {
namespace {

bool IsLoopback(uint32_t Address) {
    return (ntohl(Address) >> 24) == 127;
}

}  // namespace

void TWarmPath::Configure(const TpingOptions& Options) {
    FOn = Options.WarmPaths;
    FRespondOnly = Options.RespondOnly;
    FByArrival = Options.WarmByArrival;
    FFromArrivalAddress = Options.ReplyFromArrivalAddress;
    FAheadMs = Options.WarmAheadMs;
    FAfterRequestMs = Options.WarmAfterRequestMs;
}

void TWarmPath::FindOwnAddress(TUDPSocket& Socket) {
    // Warming datagrams must stay on this host and reach only this socket: a
    // multicast or broadcast bound address would send them out to the segment.
    // Without a bound port, or anywhere else, the test simply runs cold.
    FOwn = TEndpoint();
    FWarmFromArrival = false;
    in6_addr Bound{};
    uint16_t Port = 0;
    if (!Socket.Bound().Address6(Bound, Port) || Port == 0) return;
    const TEndpoint Local = TEndpoint::V6(Bound, Port);
    if (Local.IsV4()) {
        const uint32_t Plain = Local.Address_uint32();
        if (Plain == INADDR_ANY) {
            FOwn = TEndpoint::V4(htonl(INADDR_LOOPBACK), Port);
        } else if (IsLoopback(Plain) ? Plain != htonl(0x7FFFFFFFu)
                                     : winsock_is_interface_address(Plain)) {
            FOwn = Local;
        }
    } else if (IN6_IS_ADDR_UNSPECIFIED(&Bound)) {
        FOwn = TEndpoint::V6(in6addr_loopback, Port);
    } else if (!IN6_IS_ADDR_MULTICAST(&Bound) && winsock_is_interface_address6(Bound)) {
        FOwn = Local;
    }
}

// Read whether warming is on or not, so that an answer takes the same time either way.
void TWarmPath::RequestArrived() {
    FLastRequestArrival = TimingMilliseconds();
    FRequestArrived = true;
}

// Only an address the request was sent to as this host's own: warming to it
// stays on this host and reaches this socket alone, by the request's family
// (a dual-stack socket's IPv4 requests leave by the IPv4 path, not by ::1's).
void TWarmPath::LearnArrival(const TUDPSocket& From) {
    if (!NeedsArrivalAddress()) return;
    if (FOwn.Port() == 0 || !From.Arrival().AtUnicastAddress()) return;
    const in6_addr Local = From.Arrival().LocalAddress6();
    if (IN6_IS_ADDR_UNSPECIFIED(&Local)) return;
    const uint32_t Scope =
        IN6_IS_ADDR_LINKLOCAL(&Local) ? static_cast<uint32_t>(From.Arrival().InterfaceIndex()) : 0;
    FOwn = TEndpoint::V6(Local, FOwn.Port(), Scope);
    FWarmFrom = Local;
    FWarmFromArrival = FFromArrivalAddress;
}

// A responder cannot know when a request will come, only that one came lately.
bool TWarmPath::DueAfterRequest(uint32_t CurrentTime) const {
    return FAfterRequestMs == 0 ||
           (FRequestArrived && !TimeoutElapsed(FLastRequestArrival, CurrentTime, FAfterRequestMs));
}

bool TWarmPath::Due(uint32_t CurrentTime, const TRequestSchedule& Schedule, uint32_t LastSendTime,
                    const TRequesterCadence& Cadence) const {
    if (!FOn || !TimeoutElapsed(FLastWarmTime, CurrentTime, PeriodMs)) return false;
    if (Cadence.Anticipates()) return Cadence.MicrosecondsUntilWindow(CounterMicroseconds()) == 0;
    if (FRespondOnly) return DueAfterRequest(CurrentTime);
    return FAheadMs == 0 || Schedule.MicrosecondsUntilDue(LastSendTime) <= int64_t{FAheadMs} * 1000;
}

// An anticipating responder warms inside its windows alone, which its own
// bound on the wait already keeps.
int64_t TWarmPath::MicrosecondsUntilDue(uint32_t CurrentTime, const TRequestSchedule& Schedule,
                                        uint32_t LastSendTime,
                                        const TRequesterCadence& Cadence) const {
    if (!FOn || FOwn.Port() == 0 || Cadence.Anticipates()) return INT64_MAX;
    int64_t Warming = MicrosecondsUntil(FLastWarmTime + PeriodMs);
    // Where warming waits for a request to come near, it starts as the request does.
    if (!FRespondOnly && FAheadMs > 0)
        Warming = std::max(Warming,
                           Schedule.MicrosecondsUntilDue(LastSendTime) - int64_t{FAheadMs} * 1000);
    return !FRespondOnly || DueAfterRequest(CurrentTime) ? Warming : INT64_MAX;
}

void TWarmPath::Warm(TUDPSocket& Socket, const TpingPacket& Packet, uint32_t CurrentTime) {
    FLastWarmTime = CurrentTime;
    if (FOwn.Port() == 0) return;
    const TEndpoint Dest = Socket.Family().DestEndpoint();
    Socket.Family().SetDestEndpoint(FOwn);
    // Through the same calls as every other send, so that they are the ones
    // warmed; one byte, as an empty datagram leaves part of the path cold.
    if (FWarmFromArrival)
        Socket.SendFrom().Send6(&Packet, 1, FWarmFrom);
    else
        Socket.Send(&Packet, 1);
    Socket.Family().SetDestEndpoint(Dest);
}

}  // namespace ravelto
