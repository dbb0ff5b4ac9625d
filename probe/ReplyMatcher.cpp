// SPDX-License-Identifier: MIT
#include "ReplyMatcher.h"

#include <algorithm>

namespace ravelto {

TReplyMatcher::TReplyMatcher(TReplyStatistics& Statistics, std::optional<TEndpoint> Peer,
                             size_t Remembered)
    : FStatistics(Statistics), FPeer(Peer), FRing(std::max<size_t>(Remembered, 1)) {
    while ((size_t{1} << FSlotBits) < 2 * FRing.size()) ++FSlotBits;
    FSlots.assign(size_t{1} << FSlotBits, NoRequest);
}

size_t TReplyMatcher::MemoryBytes() const {
    return FRing.capacity() * sizeof(TRequest) + FSlots.capacity() * sizeof(uint64_t);
}

size_t TReplyMatcher::Home(uint32_t Stamp) const {
    // Multiplicative hashing: stamps a second apart spread over the table.
    return static_cast<size_t>((uint64_t{Stamp} * 0x9E3779B97F4A7C15ull) >> (64 - FSlotBits));
}

std::optional<uint64_t> TReplyMatcher::Find(uint32_t Stamp) const {
    const size_t Mask = FSlots.size() - 1;
    for (size_t Slot = Home(Stamp); FSlots[Slot] != NoRequest; Slot = (Slot + 1) & Mask) {
        const uint64_t Sequence = FSlots[Slot] - 1;
        if (FRing[Sequence % FRing.size()].Stamp == Stamp) return Sequence;
    }
    return std::nullopt;
}

void TReplyMatcher::Index(uint64_t Sequence) {
    const uint32_t Stamp = RequestAt(Sequence).Stamp;
    const size_t Mask = FSlots.size() - 1;
    size_t Slot = Home(Stamp);
    // A stamp sent again stands for its newest request, as a reply usually answers the latest.
    while (FSlots[Slot] != NoRequest && RequestAt(FSlots[Slot] - 1).Stamp != Stamp)
        Slot = (Slot + 1) & Mask;
    FSlots[Slot] = Sequence + 1;
}

void TReplyMatcher::Unindex(uint64_t Sequence) {
    const size_t Mask = FSlots.size() - 1;
    size_t Hole = Home(RequestAt(Sequence).Stamp);
    while (FSlots[Hole] != NoRequest && FSlots[Hole] != Sequence + 1) Hole = (Hole + 1) & Mask;
    // Absent when a newer request with the same stamp took its slot.
    if (FSlots[Hole] == NoRequest) return;
    // Linear probing without tombstones: move back every later entry that the
    // hole would cut off from its home slot.
    for (size_t Next = (Hole + 1) & Mask; FSlots[Next] != NoRequest; Next = (Next + 1) & Mask) {
        const size_t NextHome = Home(RequestAt(FSlots[Next] - 1).Stamp);
        const bool Reachable = Hole <= Next ? (Hole < NextHome && NextHome <= Next)
                                            : (Hole < NextHome || NextHome <= Next);
        if (Reachable) continue;
        FSlots[Hole] = FSlots[Next];
        Hole = Next;
    }
    FSlots[Hole] = NoRequest;
}

void TReplyMatcher::ForgetOldest() {
    const TRequest& Oldest = RequestAt(FOldest);
    if (!Oldest.Answered && !Oldest.AfterEnd) {
        ++FGivenUp;
        FStatistics.RequestGivenUp(Oldest.Stamp);
    }
    Unindex(FOldest);
    ++FOldest;
}

void TReplyMatcher::RequestSent(uint32_t Stamp, bool Sent) {
    if (!Sent) {
        // Never left, so no reply can carry its stamp.
        if (!FClosed) FStatistics.RequestSent(false);
        return;
    }
    if (!FClosed) {
        ++FSent;
        FStatistics.RequestSent(true);
    }
    if (RememberedRequests() == FRing.size()) ForgetOldest();
    RequestAt(FNext) = {Stamp, false, FClosed};
    Index(FNext);
    ++FNext;
}

TReplyKind TReplyMatcher::ReplyReceived(const TEndpoint& From, uint32_t Stamp,
                                        uint32_t RoundTripMicroseconds) {
    const auto Counted = [this, RoundTripMicroseconds](TReplyKind Kind) {
        FStatistics.ReplyCounted(Kind, RoundTripMicroseconds);
        return Kind;
    };
    FLastRequestNumber = 0;
    if (FPeer && From != *FPeer) return Counted(TReplyKind::Foreign);
    const std::optional<uint64_t> Sequence = Find(Stamp);
    if (!Sequence) return Counted(TReplyKind::Unknown);
    FLastRequestNumber = *Sequence + 1;
    TRequest& Request = RequestAt(*Sequence);
    if (Request.AfterEnd) return TReplyKind::AfterEnd;
    if (Request.Answered) return Counted(TReplyKind::Duplicate);
    Request.Answered = true;
    ++FReceived;
    return Counted(*Sequence + 1 == FNext ? TReplyKind::OnTime : TReplyKind::Late);
}

void TReplyMatcher::ExpireOlderThan(uint32_t NowMicroseconds, uint32_t TimeoutMicroseconds) {
    // Modulo 2^32, like the clock: the stamps wrap about every 71.6 minutes.
    while (FOldest != FNext && NowMicroseconds - RequestAt(FOldest).Stamp >= TimeoutMicroseconds)
        ForgetOldest();
}

}  // namespace ravelto
