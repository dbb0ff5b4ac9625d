// SPDX-License-Identifier: MIT
#include "NameLookups.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "net/SocketIpv6.h"

namespace ravelto {

struct TNameLookups::TShared {
    TShared(TResolve Resolve, size_t Most)
        : Resolve(std::move(Resolve)), Most(Most), WakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~TShared() {
        if (WakeFd >= 0) close(WakeFd);
    }
    const TResolve Resolve;
    const size_t Most;
    const int WakeFd;

    std::mutex Lock;
    std::condition_variable Work;
    std::deque<std::string> Queue;  // under Lock
    std::vector<TResult> Results;   // under Lock
    size_t Threads = 0;             // under Lock
    size_t Idle = 0;                // under Lock
    size_t Busy = 0;                // queued or running, under Lock
    bool Stopping = false;          // under Lock

    static void Run(std::shared_ptr<TShared> Shared) {
        std::unique_lock<std::mutex> Guard(Shared->Lock);
        for (;;) {
            ++Shared->Idle;
            Shared->Work.wait(Guard, [&] { return Shared->Stopping || !Shared->Queue.empty(); });
            --Shared->Idle;
            if (Shared->Stopping) return;
            std::string Host = std::move(Shared->Queue.front());
            Shared->Queue.pop_front();
            Guard.unlock();
            std::optional<TEndpoint> Address = Shared->Resolve(Host);
            Guard.lock();
            if (Shared->Stopping) return;
            Shared->Results.emplace_back(std::move(Host), Address);
            --Shared->Busy;
            const uint64_t One = 1;
            [[maybe_unused]] const ssize_t Written = write(Shared->WakeFd, &One, sizeof One);
        }
    }
};

TNameLookups::TNameLookups(TResolve Resolve, size_t Most)
    : FShared(std::make_shared<TShared>(std::move(Resolve), Most)) {}

TNameLookups::~TNameLookups() {
    std::lock_guard<std::mutex> Guard(FShared->Lock);
    FShared->Stopping = true;
    FShared->Work.notify_all();
}

size_t TNameLookups::Free() const {
    std::lock_guard<std::mutex> Guard(FShared->Lock);
    return FShared->Most > FShared->Busy ? FShared->Most - FShared->Busy : 0;
}

void TNameLookups::Submit(std::string Host) {
    std::lock_guard<std::mutex> Guard(FShared->Lock);
    FShared->Queue.push_back(std::move(Host));
    ++FShared->Busy;
    if (FShared->Idle < FShared->Queue.size() && FShared->Threads < FShared->Most) {
        // Detached: a thread stuck in a look-up must not hold up the end.
        std::thread(TShared::Run, FShared).detach();
        ++FShared->Threads;
    }
    FShared->Work.notify_one();
}

int TNameLookups::WakeFd() const {
    return FShared->WakeFd;
}

std::vector<TNameLookups::TResult> TNameLookups::TakeResults() {
    uint64_t Count = 0;
    [[maybe_unused]] const ssize_t Read = read(FShared->WakeFd, &Count, sizeof Count);
    std::lock_guard<std::mutex> Guard(FShared->Lock);
    return std::exchange(FShared->Results, {});
}

std::optional<TEndpoint> TNameLookups::SystemResolve(const std::string& Host) {
    // The first address of either family, as the host prefers them.
    in6_addr Address{};
    uint32_t ScopeId = 0;
    if (!winsock_resolve_address6(Host, AF_UNSPEC, Address, ScopeId)) return std::nullopt;
    return TEndpoint::V6(Address, 0, ScopeId);
}

}  // namespace ravelto
