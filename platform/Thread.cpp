// SPDX-License-Identifier: MIT
#include "Thread.h"

namespace ravelto {

// Runs Execute at most once: Resume does nothing once a thread has been started, and WaitFor skips
// the join on the thread itself, which cannot join itself.
TThread::TThread() = default;

TThread::~TThread() {
    Terminate();
    WaitFor();
}

void TThread::Resume() {
    if (FThread.joinable() || FFinished.load(std::memory_order_acquire)) return;
    FThread = std::thread([this] {
        Execute();
        FFinished.store(true, std::memory_order_release);
    });
}

void TThread::WaitFor() {
    if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
}

}  // namespace ravelto
