// SPDX-License-Identifier: MIT
// Keeps a test's send path warm: one-byte datagrams to its own socket just
// before each request and, while none is due, every PeriodMs, so that the
// first send after a quiet spell does not count its cold path into a round
// trip. Where and when they go is decided here; the datagrams are dropped on
// receipt as any of the wrong size.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "PingDatagram.h"
#include "PingOptions.h"
#include "RequestSchedule.h"
#include "RequesterCadence.h"
#include "net/Endpoint.h"
#include "net/Unit_TUDPSocket_version_110.h"

namespace ravelto {

class TWarmPath {
  public:
    static constexpr uint32_t PeriodMs = 1;

    // Takes WarmPaths and the options that shape it; before the test starts.
    void Configure(const TpingOptions& Options);
    bool On() const { return FOn; }
    // Whether the socket must report where each datagram arrived.
    bool NeedsArrivalAddress() const { return FOn && FByArrival; }

    // Once the socket is open: finds where warming may go, if anywhere.
    void FindOwnAddress(TUDPSocket& Socket);
    // Where warming datagrams go, port 0: nowhere.
    const TEndpoint& Endpoint() const { return FOwn; }

    // As the test's loop starts, at its first millisecond reading.
    void Begin(uint32_t CurrentTime) { FLastWarmTime = CurrentTime; }
    // On each request's arrival, before it is judged.
    void RequestArrived();
    // On each request about to be answered, from the socket it came on.
    void LearnArrival(const TUDPSocket& From);

    // Whether warming is due between requests at CurrentTime (milliseconds).
    bool Due(uint32_t CurrentTime, const TRequestSchedule& Schedule, uint32_t LastSendTime,
             const TRequesterCadence& Cadence) const;
    // For an idle wait: until warming falls due, INT64_MAX where it does not.
    int64_t MicrosecondsUntilDue(uint32_t CurrentTime, const TRequestSchedule& Schedule,
                                 uint32_t LastSendTime, const TRequesterCadence& Cadence) const;
    // One warming datagram, the first byte of Packet, through Socket's own
    // send calls; its destination is left as it was.
    void Warm(TUDPSocket& Socket, const TpingPacket& Packet, uint32_t CurrentTime);

  private:
    bool DueAfterRequest(uint32_t CurrentTime) const;

    bool FOn = false;
    bool FRespondOnly = false;
    bool FByArrival = false;
    bool FFromArrivalAddress = false;
    uint32_t FAheadMs = 0;
    uint32_t FAfterRequestMs = 0;
    TEndpoint FOwn;        // port 0: nowhere
    in6_addr FWarmFrom{};  // with WarmByArrival: the latest request's arrival address
    bool FWarmFromArrival = false;
    uint32_t FLastWarmTime = 0;
    uint32_t FLastRequestArrival = 0;  // milliseconds
    bool FRequestArrived = false;
};

}  // namespace ravelto
