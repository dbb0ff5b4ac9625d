// SPDX-License-Identifier: MIT
#include "AnswerLimiter.h"

#include <time.h>

#include <cstring>

#include "Numbers.h"
#include "Quoting.h"

namespace ravelto {

std::optional<TBucketText> BucketOfText(std::string_view Text) {
    const size_t Slash = Text.find('/');
    if (Slash == std::string_view::npos) return std::nullopt;
    const auto Rate = WholeNumber(Text.substr(0, Slash), 1, RAVELTO_LIMIT_RATE_MOST);
    const auto Burst = WholeNumber(Text.substr(Slash + 1), 1, RAVELTO_LIMIT_BURST_MOST);
    if (!Rate || !Burst) return std::nullopt;
    return TBucketText{*Rate, *Burst};
}

std::string BucketTextError(const std::string& Option, const std::string& Text) {
    return Option + " expects RATE/BURST, answers a second and at once, each 1 to 100000000, not " +
           Quoted(Text);
}

std::string_view HeldBackName(THeldBack Reason) {
    switch (Reason) {
        case THeldBack::Source:
            return "source";
        case THeldBack::Total:
            return "total";
        default:
            return {};
    }
}

TAnswerLimiter::TAnswerLimiter(const TAnswerLimits& Limits, size_t Kept)
    : FSource(ravelto_limit_of(Limits.SourceRate, Limits.SourceBurst)),
      FTotal(ravelto_limit_of(Limits.TotalRate, Limits.TotalBurst)),
      FKept(Kept == 0 ? 1 : Kept) {}

size_t TAnswerLimiter::TKeyHash::operator()(const TKey& Key) const noexcept {
    uint64_t High, Low;
    std::memcpy(&High, Key.data(), 8);
    std::memcpy(&Low, Key.data() + 8, 8);
    return std::hash<uint64_t>()(High * 0x9e3779b97f4a7c15ULL ^ Low);
}

uint64_t TAnswerLimiter::NowNs() {
    timespec Now{};
    clock_gettime(CLOCK_MONOTONIC, &Now);
    return static_cast<uint64_t>(Now.tv_sec) * RAVELTO_NS_PER_SECOND +
           static_cast<uint64_t>(Now.tv_nsec);
}

THeldBack TAnswerLimiter::Admit(const in6_addr& Source, uint64_t NowNs) {
    // The source's bucket first: one source's flood then never spends what
    // the others are owed of the total.
    if (FSource.interval_ns != 0) {
        TKey Key;
        std::memcpy(Key.data(), Source.s6_addr, Key.size());
        auto Found = FBySource.find(Key);
        if (Found == FBySource.end()) {
            if (FBySource.size() >= FKept) {
                FBySource.erase(FLatest.back().Key);
                FLatest.pop_back();
            }
            FLatest.push_front({Key, 0});
            Found = FBySource.emplace(Key, FLatest.begin()).first;
        } else if (Found->second != FLatest.begin()) {
            FLatest.splice(FLatest.begin(), FLatest, Found->second);
        }
        __u64 Next = 0;
        if (!ravelto_limit_admit(&FSource, Found->second->FullNs, NowNs, &Next)) {
            FHeldBySource.fetch_add(1, std::memory_order_relaxed);
            return THeldBack::Source;
        }
        Found->second->FullNs = Next;
    }
    __u64 Next = 0;
    if (!ravelto_limit_admit(&FTotal, FTotalFullNs, NowNs, &Next)) {
        FHeldByTotal.fetch_add(1, std::memory_order_relaxed);
        return THeldBack::Total;
    }
    FTotalFullNs = Next;
    return THeldBack::None;
}

uint64_t TAnswerLimiter::HeldBack(THeldBack Reason) const {
    switch (Reason) {
        case THeldBack::Source:
            return FHeldBySource.load(std::memory_order_relaxed);
        case THeldBack::Total:
            return FHeldByTotal.load(std::memory_order_relaxed);
        default:
            return 0;
    }
}

}  // namespace ravelto
