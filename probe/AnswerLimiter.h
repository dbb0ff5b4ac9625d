// SPDX-License-Identifier: MIT
// The socket responders' limit on answers: a bucket per source address (the
// latest SourcesKept of them) and one for all, by the rule the in-kernel
// responder follows. A request over either is not answered.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "AnswerLimitRule.h"

namespace ravelto {

// Rates a second and bursts; a rate of 0 leaves that limit off.
struct TAnswerLimits {
    uint64_t SourceRate = 0;
    uint64_t SourceBurst = 0;
    uint64_t TotalRate = 0;
    uint64_t TotalBurst = 0;
    bool Any() const { return SourceRate != 0 || TotalRate != 0; }
    friend bool operator==(const TAnswerLimits&, const TAnswerLimits&) = default;
};

// RATE/BURST as both programs take it: whole numbers, each 1 to 100000000.
// Empty for any other text.
struct TBucketText {
    uint64_t Rate;
    uint64_t Burst;
};
std::optional<TBucketText> BucketOfText(std::string_view Text);
// The error line for an option whose value BucketOfText refused.
std::string BucketTextError(const std::string& Option, const std::string& Text);

enum class THeldBack { None, Source, Total };

// As the counters and metrics name them: "source", "total".
std::string_view HeldBackName(THeldBack Reason);

class TAnswerLimiter {
  public:
    // As many as the in-kernel responder's map holds. A source forgotten
    // comes back with a full bucket, which only ever lets more through.
    static constexpr size_t SourcesKept = 65536;

    explicit TAnswerLimiter(const TAnswerLimits& Limits, size_t Kept = SourcesKept);

    // On the answering thread. Source: an IPv4 address as ::ffff:a.b.c.d;
    // NowNs: CLOCK_MONOTONIC, as the kernel's program reads it.
    THeldBack Admit(const in6_addr& Source, uint64_t NowNs);
    // The clock Admit takes.
    static uint64_t NowNs();

    // From any thread.
    uint64_t HeldBack(THeldBack Reason) const;
    size_t SourcesKnown() const { return FBySource.size(); }

  private:
    using TKey = std::array<uint8_t, 16>;
    struct TKeyHash {
        size_t operator()(const TKey& Key) const noexcept;
    };
    struct TSource {
        TKey Key;
        uint64_t FullNs;
    };
    ravelto_limit FSource;
    ravelto_limit FTotal;
    uint64_t FTotalFullNs = 0;
    size_t FKept;
    std::list<TSource> FLatest;  // most recent first
    std::unordered_map<TKey, std::list<TSource>::iterator, TKeyHash> FBySource;
    std::atomic<uint64_t> FHeldBySource{0};
    std::atomic<uint64_t> FHeldByTotal{0};
};

}  // namespace ravelto
