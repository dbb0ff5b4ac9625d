// SPDX-License-Identifier: MIT
// What the command line asks for, and how it is read.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "probe/AnswerLimiter.h"
#include "probe/CommandLineParse.h"

namespace ravelto {

struct TCliOptions {
    // Empty with RespondOnly; an address in its plain form, or a host name.
    std::string Destination;
    uint16_t DestPort = 0;            // 1 to 65535 unless RespondOnly
    uint16_t ReceivePort = 0;         // 0: the system chooses
    uint64_t Count = 0;               // requests to send; 0: no limit
    double Deadline = 0.0;            // seconds; 0: none
    int64_t IntervalUs = 1'000'000;   // between requests, 10 ms to an hour
    std::optional<double> ReplyWait;  // seconds for the last replies; empty: DefaultReplyWait
    bool Quiet = false;
    bool Json = false;
    bool Timestamps = false;  // each line starts with the wall-clock time
    bool Histogram = false;
    bool RespondOnly = false;
    bool IdleWait = true;
    bool Warm = true;
    bool KernelStamps = true;  // a reply's round trip ends at the kernel's arrival stamp
    // AF_INET (-4), AF_INET6 (-6) or AF_UNSPEC: a destination's first address
    // of either family, and a responder answering both.
    int Family = AF_UNSPEC;
    // Interfaces where the kernel answers requests itself, with RespondOnly.
    std::vector<std::string> InKernel;
    // With RespondOnly: answers a second and at once, per source address and
    // in all, in the socket and the kernel alike; none given, no limit.
    TAnswerLimits AnswerLimits;
};

using TCommandLine = TCommandLineOf<TCliOptions>;

TCommandLine ParseCommandLine(int Argc, const char* const* Argv);

// How long the end waits for replies still on their way when -W is not given:
// one interval, as a reply later than that is late during the run, and at
// least the second that it always was.
double DefaultReplyWait(int64_t IntervalUs);
double ReplyWaitOf(const TCliOptions& Options);

}  // namespace ravelto
