// SPDX-License-Identifier: MIT
#include "TargetsUrl.h"

#include <curl/curl.h>
#include <malloc.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "probe/Destination.h"

namespace ravelto {
namespace {

struct TBody {
    std::string Text;
    size_t Longest = 0;
    bool TooLong = false;
};

size_t Append(char* Data, size_t Size, size_t Count, void* Into) {
    auto& Body = *static_cast<TBody*>(Into);
    if (Body.Text.size() + Size * Count > Body.Longest) {
        Body.TooLong = true;
        return 0;  // curl gives up
    }
    Body.Text.append(Data, Size * Count);
    return Size * Count;
}

int Progress(void* Stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(Stop)->load() ? 1 : 0;
}

}  // namespace

struct TTargetsUrl::TShared {
    TShared(std::string Url, std::chrono::milliseconds Interval, prometheus::Counter& Failures,
            TLog& Log, TTargetLimits Limits)
        : Url(std::move(Url)),
          Interval(Interval),
          Limits(Limits),
          Failures(Failures),
          Log(Log),
          WakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~TShared() {
        if (WakeFd >= 0) close(WakeFd);
    }
    const std::string Url;
    const std::chrono::milliseconds Interval;
    const TTargetLimits Limits;
    prometheus::Counter& Failures;  // under Lock, until Stop
    TLog& Log;                      // under Lock, until Stop
    const int WakeFd;
    std::atomic<bool> Stop{false};
    std::mutex Lock;
    std::condition_variable Wake;
    std::optional<std::vector<TTargetEntry>> List;  // under Lock
};

TTargetsUrl::TTargetsUrl(std::string Url, std::chrono::milliseconds Interval,
                         prometheus::Counter& Failures, TLog& Log, TTargetLimits Limits)
    : FShared(std::make_shared<TShared>(std::move(Url), Interval, Failures, Log, Limits)) {
    // Before any thread: curl's global set-up is not for two threads at once.
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

TTargetsUrl::~TTargetsUrl() {
    // Under the lock: once this returns, the thread touches neither the
    // counter nor the log.
    std::lock_guard<std::mutex> Guard(FShared->Lock);
    FShared->Stop = true;
    FShared->Wake.notify_all();
}

void TTargetsUrl::Start() {
    std::thread(Run, FShared).detach();
}

int TTargetsUrl::WakeFd() const {
    return FShared->WakeFd;
}

std::optional<std::vector<TTargetEntry>> TTargetsUrl::TakeList() {
    uint64_t Count = 0;
    [[maybe_unused]] const ssize_t Read = read(FShared->WakeFd, &Count, sizeof Count);
    std::lock_guard<std::mutex> Guard(FShared->Lock);
    return std::exchange(FShared->List, std::nullopt);
}

std::optional<std::string> TTargetsUrl::Fetch(const std::string& Url,
                                              std::chrono::milliseconds Limit, size_t Longest,
                                              const std::atomic<bool>& Stop, std::string& Error) {
    CURL* Curl = curl_easy_init();
    if (Curl == nullptr) {
        Error = "cannot start a transfer";
        return std::nullopt;
    }
    TBody Body;
    Body.Longest = Longest;
    char Message[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(Curl, CURLOPT_URL, Url.c_str());
    curl_easy_setopt(Curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(Curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(Curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(Curl, CURLOPT_MAXREDIRS, 3L);
    curl_easy_setopt(Curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(Curl, CURLOPT_TIMEOUT_MS, static_cast<long>(Limit.count()));
    curl_easy_setopt(Curl, CURLOPT_USERAGENT, "ravelto-exporter/" RAVELTO_VERSION);
    curl_easy_setopt(Curl, CURLOPT_WRITEFUNCTION, Append);
    curl_easy_setopt(Curl, CURLOPT_WRITEDATA, &Body);
    curl_easy_setopt(Curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(Curl, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(Curl, CURLOPT_XFERINFODATA, &Stop);
    curl_easy_setopt(Curl, CURLOPT_ERRORBUFFER, Message);
    const CURLcode Result = curl_easy_perform(Curl);
    long Status = 0;
    curl_easy_getinfo(Curl, CURLINFO_RESPONSE_CODE, &Status);
    curl_easy_cleanup(Curl);
    if (Body.TooLong) {
        Error =
            "the answer is longer than --targets.size-limit " + std::to_string(Longest) + " bytes";
        return std::nullopt;
    }
    if (Result != CURLE_OK) {
        Error = *Message != '\0' ? Message : curl_easy_strerror(Result);
        return std::nullopt;
    }
    if (Status != 200) {
        Error = "HTTP status " + std::to_string(Status);
        return std::nullopt;
    }
    return std::move(Body.Text);
}

void TTargetsUrl::Run(std::shared_ptr<TShared> Shared) {
    // No fetch may outlast the interval, and none a minute.
    const auto Limit =
        std::min<std::chrono::milliseconds>(Shared->Interval, std::chrono::minutes(1));
    for (;;) {
        std::string Error;
        std::optional<std::vector<TTargetEntry>> List;
        if (auto Body = Fetch(Shared->Url, Limit, Shared->Limits.Bytes, Shared->Stop, Error)) {
            std::string Why;
            List =
                ParseServiceDiscovery(*Body, false, Why, LocalBroadcastAddresses(), Shared->Limits);
            Body.reset();
            if (!List) Error = Why;
        }
        std::unique_lock<std::mutex> Guard(Shared->Lock);
        if (Shared->Stop) return;
        if (List) {
            Shared->List = std::move(List);
            const uint64_t One = 1;
            [[maybe_unused]] const ssize_t Written = write(Shared->WakeFd, &One, sizeof One);
        } else {
            // What a refused answer took goes back to the system.
            malloc_trim(0);
            Shared->Failures.Increment();
            Shared->Log.Warn("cannot read the targets URL; its last good list stays",
                             {{"url", Shared->Url}, {"err", Error}});
        }
        if (Shared->Wake.wait_for(Guard, Shared->Interval, [&] { return Shared->Stop.load(); }))
            return;
    }
}

}  // namespace ravelto
