// SPDX-License-Identifier: MIT
#include "EndpointPlaces.h"

#include <cstring>

namespace ravelto {
namespace {

uint64_t Mix(uint64_t Value) {
    // A 64-bit finalizer: every input bit reaches the low bits the mask keeps.
    Value ^= Value >> 33;
    Value *= 0xff51afd7ed558ccdull;
    Value ^= Value >> 33;
    Value *= 0xc4ceb9fe1a85ec53ull;
    Value ^= Value >> 33;
    return Value;
}

}  // namespace

uint64_t TEndpointPlaces::HashOf(const TEndpoint& Endpoint) {
    uint64_t Head =
        uint64_t{Endpoint.Family()} << 48 | uint64_t{Endpoint.Port()} << 32 | Endpoint.ScopeId();
    if (Endpoint.IsV4()) return Mix(Head ^ Mix(Endpoint.Address_uint32()));
    const in6_addr Address = Endpoint.Address6();
    uint64_t Halves[2];
    std::memcpy(Halves, &Address, sizeof Halves);
    return Mix(Head ^ Mix(Halves[0] ^ Mix(Halves[1])));
}

void TEndpointPlaces::Reserve(size_t Count) {
    size_t Capacity = 16;
    while (Capacity < 2 * Count) Capacity *= 2;
    if (Capacity > FSlots.size()) Grow(Capacity);
}

void TEndpointPlaces::Grow(size_t Capacity) {
    std::vector<TSlot> Old(Capacity);
    Old.swap(FSlots);
    FSize = 0;
    for (const TSlot& Slot : Old)
        if (Slot.Place != Empty) Insert(Slot.Endpoint, Slot.Place);
}

bool TEndpointPlaces::Insert(const TEndpoint& Endpoint, uint32_t Place) {
    if (2 * (FSize + 1) > FSlots.size()) Grow(FSlots.empty() ? 16 : 2 * FSlots.size());
    const size_t Mask = FSlots.size() - 1;
    for (size_t Index = HashOf(Endpoint) & Mask;; Index = (Index + 1) & Mask) {
        TSlot& Slot = FSlots[Index];
        if (Slot.Place == Empty) {
            Slot = {Endpoint, Place};
            ++FSize;
            return true;
        }
        if (Slot.Endpoint == Endpoint) return false;
    }
}

std::optional<uint32_t> TEndpointPlaces::Find(const TEndpoint& Endpoint) const {
    if (FSlots.empty()) return std::nullopt;
    const size_t Mask = FSlots.size() - 1;
    // At most half full: an empty slot ends every probe.
    for (size_t Index = HashOf(Endpoint) & Mask;; Index = (Index + 1) & Mask) {
        const TSlot& Slot = FSlots[Index];
        if (Slot.Place == Empty) return std::nullopt;
        if (Slot.Endpoint == Endpoint) return Slot.Place;
    }
}

}  // namespace ravelto
