// SPDX-License-Identifier: MIT
#include "OwnDrops.h"

#include <algorithm>

namespace ravelto {

void TOwnDrops::Seen(uint32_t NowMicroseconds) {
    // The newer of two close together stands: a request sent between them
    // was outstanding at the second.
    if (!FSeen.empty() && NowMicroseconds - FSeen.back() < GrainMicroseconds)
        FSeen.back() = NowMicroseconds;
    else
        FSeen.push_back(NowMicroseconds);
    // Kept as long as a request still to be judged can have been outstanding:
    // it is judged when its target's next request leaves after its timeout,
    // up to a second later, or later still on a busy host.
    const uint32_t Kept = FTimeout + KeptBeyondTimeoutMicroseconds;
    while (NowMicroseconds - FSeen.front() > Kept) FSeen.pop_front();
}

bool TOwnDrops::DuringRequest(uint32_t Stamp) const {
    if (FSeen.empty()) return false;
    // Ages from the newest, which grow towards the front: no wrap within the span kept.
    const uint32_t Newest = FSeen.back();
    const uint32_t SentAge = Newest - Stamp;
    const uint32_t Span = FTimeout + SeenLateMicroseconds;
    // The first one seen at or after the send.
    const auto First = std::partition_point(FSeen.begin(), FSeen.end(),
                                            [&](uint32_t At) { return Newest - At > SentAge; });
    return First != FSeen.end() && *First - Stamp <= Span;
}

}  // namespace ravelto
