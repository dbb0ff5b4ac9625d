// SPDX-License-Identifier: MIT
// The engine's options: one value, set before the test starts.
#pragma once

#include <cstdint>

namespace ravelto {

// What a front end may ask of a test beyond what the window asks. The defaults
// are the window's test.
struct TpingOptions {
    // A responder that never sends requests of its own.
    bool RespondOnly = false;
    // For a long-running responder: between datagrams the thread waits in the
    // kernel for at most this many milliseconds instead of polling, so an idle
    // test leaves the processor free. The wait ends early when a datagram
    // arrives and never outlasts the moment the next request (or, with
    // WarmPaths, the next warming datagram) is due. Sends never block. 0 polls.
    int32_t IdleWaitMs = 0;
    // With IdleWaitMs: after a datagram, polls on for this many microseconds
    // before any wait, so that a burst or a flood is drained at polling speed
    // instead of with a wake-up after every lull, while the queue overflows.
    // 0: waits as soon as the socket is drained.
    uint32_t BusyPollUs = 0;
    // A requester hears its destination on a socket of its own: a second one
    // on the same port (SO_REUSEPORT on both, so only this user may share it)
    // connected to the destination, which the kernel gives the destination's
    // datagrams first. A flood from any other source then fills the first
    // socket's queue and never crowds out a reply. Where the second socket
    // cannot be had, one socket as ever. Not for RespondOnly.
    bool PeerSocket = false;
    // Keeps the send path warm: a one-byte datagram to the test's own socket just
    // before each request, and every WarmPeriodMs while none is due. After a
    // second of nothing but receive polls the first send costs tens of
    // microseconds more, which would count into every round trip. The datagrams
    // go only to a loopback or local unicast address (127.0.0.1 for a socket
    // bound to every interface, none at all for a multicast or broadcast one)
    // and are dropped on receipt.
    bool WarmPaths = false;
    // A reply's round trip ends at the kernel's arrival stamp instead of the
    // clock read after the receive, leaving out the thread's own wake-up and
    // return from the receive. Where there is no stamp, or it disagrees with the
    // clock (a real-time clock step), the clock read stands and is counted.
    bool KernelArrivalTime = false;
    // An answer leaves from the address its request arrived at, so a host with
    // several addresses answers from the one the requester chose.
    bool ReplyFromArrivalAddress = false;
    // Answers only requests sent to one of this host's unicast addresses: none
    // sent to a broadcast or multicast address, nor any whose arrival address
    // the kernel did not give.
    bool AnswerOnlyUnicast = false;
    // Requests on a grid of this many microseconds from the first one, instead
    // of the window's 1000 milliseconds after the previous send, whose excess
    // adds up. A request that falls due while the thread is held up past its
    // slot leaves at once; slots missed entirely are skipped, not sent in a
    // burst. 0: the window's cadence.
    int64_t RequestIntervalUs = 0;
    // Sends this many requests and then only listens and answers. 0: no limit.
    uint64_t RequestLimit = 0;
    // With WarmPaths, warming between requests only where a request is near:
    // in the last WarmAheadMs before the next own request is due, and, for a
    // RespondOnly test, until WarmAfterRequestMs after the latest request that
    // arrived (a responder that hears none needs no warm path). The datagram
    // just before each request is always sent. 0: warm throughout.
    uint32_t WarmAheadMs = 0;
    uint32_t WarmAfterRequestMs = 0;
    // For a RespondOnly test with an idle wait: learns the cadence of the
    // latest requesters and polls, instead of waiting, from this many
    // microseconds before each one's next request is due until as long after
    // (at most a hundredth of its period each side), so that the request finds
    // the thread awake rather than asleep on an idle processor. With WarmPaths
    // the warming between requests then runs in those windows alone, in place
    // of WarmAfterRequestMs. 0: off.
    uint32_t AnticipateUs = 0;
    // With WarmPaths, a RespondOnly test warms by the address the latest
    // request arrived at, through its family's path and, with
    // ReplyFromArrivalAddress, from that address, as the answer will leave;
    // until a request comes, by the bound address as before.
    bool WarmByArrival = false;
    // Asks the kernel for the ICMP errors the test's datagrams draw (a closed
    // port, an unreachable host) and raises OnIcmpError for each, as ping
    // reports them. Costs a read of the error queue after every receive that
    // found no datagram.
    bool IcmpErrors = false;
};

}  // namespace ravelto
