// SPDX-License-Identifier: MIT
#include "RequesterCadence.h"

#include <algorithm>
#include <cstdlib>

namespace ravelto {

void TRequesterCadence::Configure(const TpingOptions& Options) {
    FRespondOnly = Options.RespondOnly;
    FAnticipateUs = Options.AnticipateUs;
}

// A lost request leaves the period as it was; a requester faster than a
// hundredth of a second keeps the thread awake by itself. A new requester
// takes the place of the one heard from longest ago.
void TRequesterCadence::Learn(const TEndpoint& Source, int64_t NowUs) {
    constexpr int64_t ShortestPeriodUs = 10'000, LongestPeriodUs = 60'000'000;
    TCadence* Entry = nullptr;
    for (TCadence& Candidate : FCadence)
        if (Candidate.Peer == Source) Entry = &Candidate;
    if (!Entry) {
        Entry = &FCadence[0];
        for (TCadence& Candidate : FCadence)
            if (!Candidate.Peer.IsSet() || Candidate.LastUs < Entry->LastUs) Entry = &Candidate;
        *Entry = {Source, NowUs, 0};
        return;
    }
    const int64_t Gap = NowUs - Entry->LastUs;
    Entry->LastUs = NowUs;
    if (Entry->PeriodUs > 0) {
        const int64_t Slots = (Gap + Entry->PeriodUs / 2) / Entry->PeriodUs;
        if (Slots >= 2 && Slots <= 3 &&
            std::abs(Gap - Slots * Entry->PeriodUs) <= Entry->PeriodUs / 100)
            return;
    }
    Entry->PeriodUs = Gap >= ShortestPeriodUs && Gap <= LongestPeriodUs ? Gap : 0;
}

// A requester that has gone quiet is given three of its periods.
int64_t TRequesterCadence::MicrosecondsUntilWindow(int64_t NowUs) const {
    int64_t Until = INT64_MAX;
    for (const TCadence& Entry : FCadence) {
        if (Entry.PeriodUs == 0) continue;
        const int64_t Half = std::min<int64_t>(FAnticipateUs, Entry.PeriodUs / 100);
        for (int64_t Slot = 1; Slot <= 3; ++Slot) {
            const int64_t Due = Entry.LastUs + Slot * Entry.PeriodUs;
            if (NowUs > Due + Half) continue;
            Until = std::min(Until, std::max<int64_t>(Due - Half - NowUs, 0));
            break;
        }
    }
    return Until;
}

}  // namespace ravelto
