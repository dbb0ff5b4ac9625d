// SPDX-License-Identifier: MIT
// Where in a schedule each source address and port is, looked up for every
// reply: one flat array probed in a line, the keys inline, so that a look-up
// costs a hash and mostly one cache line, not a chain of nodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "net/Endpoint.h"

namespace ravelto {

class TEndpointPlaces {
  public:
    // Room for Count endpoints without growing, at most half full.
    void Reserve(size_t Count);
    // False where Endpoint is there already: the first place stands.
    bool Insert(const TEndpoint& Endpoint, uint32_t Place);
    std::optional<uint32_t> Find(const TEndpoint& Endpoint) const;
    // Asks for the line where Find will look first, so that a batch of
    // look-ups waits for memory once, not once each.
    void Prefetch(const TEndpoint& Endpoint) const {
        if (!FSlots.empty()) __builtin_prefetch(&FSlots[HashOf(Endpoint) & (FSlots.size() - 1)]);
    }
    size_t Size() const { return FSize; }
    void Swap(TEndpointPlaces& Other) noexcept {
        FSlots.swap(Other.FSlots);
        std::swap(FSize, Other.FSize);
    }

  private:
    static constexpr uint32_t Empty = UINT32_MAX;
    struct TSlot {
        TEndpoint Endpoint;
        uint32_t Place = Empty;
    };
    static uint64_t HashOf(const TEndpoint& Endpoint);
    void Grow(size_t Capacity);

    std::vector<TSlot> FSlots;  // a power of two long, or empty
    size_t FSize = 0;
};

}  // namespace ravelto
