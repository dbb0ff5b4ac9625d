// SPDX-License-Identifier: MIT
// One run of the engine for the command line: start, print every reply, stop
// on a count, a deadline or a signal, print the summary.
#pragma once

#include <ostream>

#include "CommandLine.h"

namespace ravelto {

// The clock, PingData and the network start/stop module must be initialised.
// SIGINT and SIGTERM are blocked in the calling thread and taken from a
// descriptor while it runs; block them in every other thread of the process
// too, or one of those threads takes the signal instead. Returns the exit
// status: 0 when an own request was answered (or a responder was stopped), 1
// when none was, 2 when a setting cannot work (with one line on Err).
int RunMeasurement(const TCliOptions& Options, std::ostream& Out, std::ostream& Err);

}  // namespace ravelto
