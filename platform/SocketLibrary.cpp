// SPDX-License-Identifier: MIT
#include "SocketLibrary.h"

#include <atomic>

namespace ravelto {
namespace {

// Keeps one atomic count of socket library start-ups not yet cleaned up, which start-up raises,
// cleanup lowers and socket creation consults.
std::atomic<int> StartCount{0};

int CountingStartup(uint16_t VersionRequested, TWSAData* Data) {
    if (Data != nullptr) {
        Data->wVersion = VersionRequested;
        Data->wHighVersion = 0x0202;
    }
    StartCount.fetch_add(1);
    return 0;
}

int CountingCleanup() {
    int count = StartCount.load();
    // A failed exchange reloads count, so racing cleanups retry with the current value and never
    // take it below zero.
    while (count > 0) {
        if (StartCount.compare_exchange_weak(count, count - 1)) return 0;
    }
    return -1;
}

}  // namespace

const TSocketLibrary RealSocketLibrary{CountingStartup, CountingCleanup};
TSocketLibrary SocketLibrary = RealSocketLibrary;

int SocketLibraryStartCount() {
    return StartCount.load();
}

}  // namespace ravelto
