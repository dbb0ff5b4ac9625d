// SPDX-License-Identifier: MIT
#include "FailureCapture.h"

namespace ravelto {

std::string TFailureCapture::Text() const {
    std::lock_guard<std::mutex> Guard(FLock);
    return FText;
}

void TFailureCapture::Fail(const std::string& Why) {
    {
        std::lock_guard<std::mutex> Guard(FLock);
        if (FFailed.load(std::memory_order_relaxed)) return;
        FText = Why;
    }
    FFailed.store(true, std::memory_order_release);
}

}  // namespace ravelto
