// SPDX-License-Identifier: MIT
// A responder's guess at when its latest requesters send next, from the
// cadence of their requests, so that it can be awake when one comes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "PingOptions.h"
#include "net/Endpoint.h"

namespace ravelto {

class TRequesterCadence {
  public:
    // Takes AnticipateUs and RespondOnly; before the test starts.
    void Configure(const TpingOptions& Options);
    // Learns from every request with AnticipateUs; the windows are a
    // responder's alone.
    bool Learns() const { return FAnticipateUs > 0; }
    bool Anticipates() const { return FRespondOnly && FAnticipateUs > 0; }

    // A request from Source arrived at NowUs, on the counter's microseconds.
    void Learn(const TEndpoint& Source, int64_t NowUs);
    // Until the next requester's window opens: 0 inside one, INT64_MAX with
    // none ahead. A window runs AnticipateUs either side of a request's
    // expected time, at most a hundredth of its period.
    int64_t MicrosecondsUntilWindow(int64_t NowUs) const;

    static constexpr size_t Requesters = 8;

  private:
    struct TCadence {
        TEndpoint Peer;
        int64_t LastUs = 0;
        int64_t PeriodUs = 0;  // 0: not known yet
    };
    bool FRespondOnly = false;
    uint32_t FAnticipateUs = 0;
    TCadence FCadence[Requesters];
};

}  // namespace ravelto
