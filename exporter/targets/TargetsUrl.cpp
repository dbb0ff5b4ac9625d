// SPDX-License-Identifier: MIT
#include "TargetsUrl.h"

#include <curl/curl.h>
#include <malloc.h>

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

// Each round a fetch, no longer than the interval nor a minute, then the
// interval's wait.
TListThread::TWork FetchRounds(std::string Url, std::chrono::milliseconds Interval,
                               prometheus::Counter& Failures, TLog& Log, TTargetLimits Limits) {
    const auto Limit = std::min<std::chrono::milliseconds>(Interval, std::chrono::minutes(1));
    return [=, &Failures, &Log](const std::atomic<bool>& Stop) {
        TListThread::TRound Round;
        Round.Wait = Interval;
        std::string Error;
        if (auto Body = TTargetsUrl::Fetch(Url, Limit, Limits.Bytes, Stop, Error)) {
            std::string Why;
            Round.List =
                ParseServiceDiscovery(*Body, false, Why, LocalBroadcastAddresses(), Limits);
            Body.reset();
            if (!Round.List) Error = Why;
        }
        if (!Round.List) {
            // What a refused answer took goes back to the system.
            malloc_trim(0);
            Round.Report = [&Failures, &Log, Url, Error] {
                Failures.Increment();
                Log.Warn("cannot read the targets URL; its last good list stays",
                         {{"url", Url}, {"err", Error}});
            };
        }
        return Round;
    };
}

}  // namespace

TTargetsUrl::TTargetsUrl(std::string Url, std::chrono::milliseconds Interval,
                         prometheus::Counter& Failures, TLog& Log, TTargetLimits Limits)
    : FThread(FetchRounds(std::move(Url), Interval, Failures, Log, Limits)) {
    // Before any thread: curl's global set-up is not for two threads at once.
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

TTargetsUrl::~TTargetsUrl() = default;

void TTargetsUrl::Start() {
    FThread.Start();
}

int TTargetsUrl::WakeFd() const {
    return FThread.WakeFd();
}

std::optional<std::vector<TTargetEntry>> TTargetsUrl::TakeList() {
    return FThread.TakeList();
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

}  // namespace ravelto
