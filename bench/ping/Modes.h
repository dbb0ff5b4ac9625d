// SPDX-License-Identifier: MIT
// One entry a family of figures; each prints its own table.
#pragma once

#include "Shared.h"

namespace ravelto::bench {

void ResponderLatency(const Settings& settings);
void ResponderThroughput(const Settings& settings);
void IdlePass(const Settings& settings);
void IdleProcessorUse(const Settings& settings);
void Accuracy(const Settings& settings);
void ProgramsAccuracy(const Settings& settings);
void BreakdownRun(const Settings& settings);

}  // namespace ravelto::bench
