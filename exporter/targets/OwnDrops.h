// SPDX-License-Identifier: MIT
// When this host's own socket dropped datagrams, so that a request whose
// reply may have been among them is not taken for the path's loss. Times are
// the microsecond clock of the requests' stamps, modulo 2^32 like it. Not
// locked: the requester's thread both records and asks.
#pragma once

#include <cstdint>
#include <deque>

namespace ravelto {

class TOwnDrops {
  public:
    // Drops seen closer together than this are kept as one.
    static constexpr uint32_t GrainMicroseconds = 1000;
    // A drop is seen up to this long after it happened: the count comes with
    // the next datagram, or from the kernel every 100 ms.
    static constexpr uint32_t SeenLateMicroseconds = 250'000;
    // How long past the timeout a drop is kept for the requests still to be judged.
    static constexpr uint32_t KeptBeyondTimeoutMicroseconds = 5'000'000;

    // Requests are judged within Timeout of their send.
    explicit TOwnDrops(uint32_t TimeoutMicroseconds) : FTimeout(TimeoutMicroseconds) {}

    // Drops were seen now.
    void Seen(uint32_t NowMicroseconds);
    // Whether a request sent at Stamp was outstanding when a drop was seen:
    // one seen from its send to its timeout and a little after.
    bool DuringRequest(uint32_t Stamp) const;

  private:
    uint32_t FTimeout;
    std::deque<uint32_t> FSeen;  // in time order, oldest first
};

}  // namespace ravelto
