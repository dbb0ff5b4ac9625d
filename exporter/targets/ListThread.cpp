// SPDX-License-Identifier: MIT
#include "ListThread.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

namespace ravelto {

struct TListThread::TShared {
    explicit TShared(TWork Work)
        : Work(std::move(Work)), WakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~TShared() {
        if (WakeFd >= 0) close(WakeFd);
    }
    TWork Work;  // the thread's alone
    const int WakeFd;
    std::atomic<bool> Stop{false};
    std::mutex Lock;
    std::condition_variable Wake;
    std::optional<std::vector<TTargetEntry>> List;  // under Lock
};

TListThread::TListThread(TWork Work) : FShared(std::make_shared<TShared>(std::move(Work))) {}

TListThread::~TListThread() {
    // Under the lock: once this returns, no round reports any more.
    std::lock_guard<std::mutex> Guard(FShared->Lock);
    FShared->Stop = true;
    FShared->Wake.notify_all();
}

void TListThread::Start() {
    std::thread(Run, FShared).detach();
}

int TListThread::WakeFd() const {
    return FShared->WakeFd;
}

std::optional<std::vector<TTargetEntry>> TListThread::TakeList() {
    uint64_t Count = 0;
    [[maybe_unused]] const ssize_t Read = read(FShared->WakeFd, &Count, sizeof Count);
    std::lock_guard<std::mutex> Guard(FShared->Lock);
    return std::exchange(FShared->List, std::nullopt);
}

void TListThread::Run(std::shared_ptr<TShared> Shared) {
    for (;;) {
        TRound Round = Shared->Work(Shared->Stop);
        std::unique_lock<std::mutex> Guard(Shared->Lock);
        if (Shared->Stop) return;
        if (Round.Report) Round.Report();
        if (Round.List) {
            Shared->List = std::move(Round.List);
            const uint64_t One = 1;
            [[maybe_unused]] const ssize_t Written = write(Shared->WakeFd, &One, sizeof One);
        }
        if (Shared->Wake.wait_for(Guard, Round.Wait, [&] { return Shared->Stop.load(); })) return;
    }
}

}  // namespace ravelto
