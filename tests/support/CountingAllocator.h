// SPDX-License-Identifier: MIT
// Replaces global operator new for the test program that includes this header,
// which exactly one of its source files may do. It counts only on a thread that
// asks it to, so other threads of the test cannot blur the figure.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

namespace ravelto::test {

inline thread_local bool CountAllocationsOnThisThread = false;
inline std::atomic<long> CountedAllocations{0};

inline void* CountingAllocate(std::size_t Size) {
    if (CountAllocationsOnThisThread) CountedAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* Memory = std::malloc(Size == 0 ? 1 : Size)) return Memory;
    throw std::bad_alloc();
}

}  // namespace ravelto::test

void* operator new(std::size_t Size) {
    return ravelto::test::CountingAllocate(Size);
}
void* operator new[](std::size_t Size) {
    return ravelto::test::CountingAllocate(Size);
}
void operator delete(void* Memory) noexcept {
    std::free(Memory);
}
void operator delete[](void* Memory) noexcept {
    std::free(Memory);
}
void operator delete(void* Memory, std::size_t) noexcept {
    std::free(Memory);
}
void operator delete[](void* Memory, std::size_t) noexcept {
    std::free(Memory);
}
