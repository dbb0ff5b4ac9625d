// SPDX-License-Identifier: MIT
#include "RequestSchedule.h"

#include <algorithm>

#include "CounterReadings.h"

namespace ravelto {

void TRequestSchedule::Configure(const TpingOptions& Options) {
    FRespondOnly = Options.RespondOnly;
    FIntervalUs = Options.RequestIntervalUs;
    FLimit = Options.RequestLimit;
}

bool TRequestSchedule::HeldBack() const {
    if (FRespondOnly || FStopped.load(std::memory_order_relaxed)) return true;
    return FLimit > 0 && FSent >= FLimit;
}

bool TRequestSchedule::GridDue() const {
    return CounterMicroseconds() >= FNextUs;
}

int64_t TRequestSchedule::MicrosecondsUntilDue(uint32_t LastSendTime) const {
    if (HeldBack()) return INT64_MAX;
    if (OnGrid())
        return TimingAvailable ? std::max<int64_t>(FNextUs - CounterMicroseconds(), 0) : INT64_MAX;
    return MicrosecondsUntil(LastSendTime + 1000);
}

void TRequestSchedule::Sent(bool First) {
    if (OnGrid()) NextOnGrid(First);
    ++FSent;
}

// A request held up past its slot left late; slots missed entirely are
// skipped, not sent in a burst.
void TRequestSchedule::NextOnGrid(bool First) {
    const int64_t Now = CounterMicroseconds();
    if (First) {
        FNextUs = Now + FIntervalUs;
        return;
    }
    FNextUs += FIntervalUs;
    if (FNextUs <= Now) FNextUs += ((Now - FNextUs) / FIntervalUs + 1) * FIntervalUs;
}

}  // namespace ravelto
