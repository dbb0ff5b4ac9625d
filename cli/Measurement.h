// SPDX-License-Identifier: MIT
// One run of the engine for the command line: start, print every reply (or,
// for a responder, every answer), stop on a count, a deadline or a signal,
// print the summary.
#pragma once

#include <ostream>

#include "CommandLine.h"
#include "probe/ExitStatus.h"

namespace ravelto {

// The clock, PingData and the network start/stop module must be initialised.
// SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE are blocked in the calling
// thread and taken from a descriptor while it runs; block them in every other
// thread of the process too, or one of those threads takes the signal instead.
// The lines go to OutputFd, which is never waited on while the run goes on;
// one line on Err says what a run could not do or show.
TExitStatus RunMeasurement(const TCliOptions& Options, int OutputFd, std::ostream& Err);

// The two runs that RunMeasurement chooses between.
TExitStatus RunPinger(const TCliOptions& Options, int OutputFd, std::ostream& Err);
TExitStatus RunResponder(const TCliOptions& Options, int OutputFd, std::ostream& Err);

}  // namespace ravelto
