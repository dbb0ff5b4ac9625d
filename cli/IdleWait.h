// SPDX-License-Identifier: MIT
// How long --idle=wait lets the receive wait in the kernel, and when warming
// runs. Kept apart from the rest of the command line so that the bench
// measures the very same wait.
#pragma once

#include <cstdint>

namespace ravelto {

// The longest wait; it ends sooner when a request or a warming datagram is due.
inline constexpr int32_t IdleWaitMilliseconds = 10;
// After a datagram the receive polls on this long before it waits: under a
// flood a wake-up after every lull costs more than the lull, and the queue
// overflows with the genuine replies in it.
inline constexpr uint32_t BusyPollMicroseconds = 1000;
// Warming between requests, as the command line runs it: a requester in the
// last this many milliseconds before each request (and not at all when its
// requests are closer than that), a responder for this long after the latest
// request it heard, so that an idle one sleeps.
inline constexpr uint32_t WarmAheadMilliseconds = 50;
inline constexpr uint32_t WarmAfterRequestMilliseconds = 3000;
// A waiting responder polls from this long before a requester's next request
// is due until as long after (at most a hundredth of its period each side), and
// warms only then: a request that wakes an idle processor costs tens of
// microseconds more than one that finds the thread polling.
inline constexpr uint32_t AnticipateMicroseconds = 1000;
// With the kernel answering, the socket waits longer: it wakes only for what
// the kernel passes on, and for the end of the run.
inline constexpr int32_t InKernelIdleWaitMilliseconds = 100;

}  // namespace ravelto
