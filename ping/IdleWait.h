// SPDX-License-Identifier: MIT
// A long-running test's rest between datagrams: a bounded wait in the kernel
// instead of polling, once its sockets are drained, and, with a busy-poll
// span, polling on for a while after each datagram so that a burst is
// drained at polling speed.
#pragma once

#include <cstdint>

#include "PingOptions.h"
#include "net/Unit_TUDPSocket_version_110.h"

namespace ravelto {

class TIdleWait {
  public:
    // Takes IdleWaitMs and BusyPollUs; before the test starts.
    void Configure(const TpingOptions& Options);
    bool On() const { return FIdleWaitMs > 0; }

    // On each datagram of the test's size.
    void Heard();
    // Within the busy-poll span of the latest datagram: no wait yet.
    bool PollingOn() const;
    // Waits until a datagram is readable on Socket or Peer (none: nullptr),
    // for at most IdleWaitMs and at most UntilDueUs. False where the kernel
    // refused the wait; an interrupted one counts as done.
    bool Wait(TUDPSocket& Socket, TUDPSocket* Peer, int64_t UntilDueUs) const;

  private:
    int32_t FIdleWaitMs = 0;
    uint32_t FBusyPollUs = 0;
    int64_t FLastDatagramUs = 0;  // on the counter's microseconds
};

}  // namespace ravelto
