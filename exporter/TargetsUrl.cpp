// SPDX-License-Identifier: MIT
#include "TargetsUrl.h"

#include <curl/curl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "probe/Destination.h"

namespace ravelto {
namespace {

// Polls a URL for a target list on a thread of its own and hands over each good list. Run fetches
// the body, has ParseServiceDiscovery read it as JSON, stores the result in the shared state and
// then writes to an eventfd; the owner waits until WakeFd is readable and calls TakeList. The
// state belongs jointly to the object and the thread, so the object can go while a fetch is still
// under way. Start is to be called once, as each call begins another thread on the same state.
struct TBody {
    std::string Text;
    bool TooLong = false;
};

size_t Append(char* Data, size_t Size, size_t Count, void* Into) {
    auto& Body = *static_cast<TBody*>(Into);
    // Checked before the append, so Text never grows past LongestBody; a body of exactly that size
    // still passes.
    if (Body.Text.size() + Size * Count > TTargetsUrl::LongestBody) {
        Body.TooLong = true;
        return 0;  // curl gives up
    }
    Body.Text.append(Data, Size * Count);
    return Size * Count;
}

// Gives curl 1 to abort the transfer once Stop is set, and 0 to go on. It runs without the lock,
// which is why Stop is atomic.
int Progress(void* Stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(Stop)->load() ? 1 : 0;
}

}  // namespace

TTargetsUrl::TTargetsUrl(std::string Url, std::chrono::milliseconds Interval,
                         prometheus::Counter& Failures, TLog& Log)
    : FUrl(std::move(Url)),
      FInterval(Interval),
      FFailures(Failures),
      FLog(Log),
      FWakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Before any thread: curl's global set-up is not for two threads at once.
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

TTargetsUrl::~TTargetsUrl() {
    {
        std::lock_guard<std::mutex> Guard(FLock);
        FStop = true;
        FWake.notify_all();
    }
    if (FThread.joinable()) FThread.join();
    if (FWakeFd >= 0) close(FWakeFd);
}

void TTargetsUrl::Start() {
    FThread = std::thread([this] { Run(); });
}

std::optional<std::vector<TTargetEntry>> TTargetsUrl::TakeList() {
    uint64_t Count = 0;
    [[maybe_unused]] const ssize_t Read = read(FWakeFd, &Count, sizeof Count);
    std::lock_guard<std::mutex> Guard(FLock);
    return std::exchange(FList, std::nullopt);
}

std::optional<std::string> TTargetsUrl::Fetch(const std::string& Url,
                                              std::chrono::milliseconds Limit,
                                              const std::atomic<bool>& Stop, std::string& Error) {
    CURL* Curl = curl_easy_init();
    if (Curl == nullptr) {
        Error = "cannot start a transfer";
        return std::nullopt;
    }
    TBody Body;
    char Message[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(Curl, CURLOPT_URL, Url.c_str());
    curl_easy_setopt(Curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are held to the same two schemes, so a server cannot send the fetch on to a local
    // file.
    curl_easy_setopt(Curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(Curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(Curl, CURLOPT_MAXREDIRS, 3L);
    // Keeps curl from using signals for its timeouts, which would disturb a program with several
    // threads.
    curl_easy_setopt(Curl, CURLOPT_NOSIGNAL, 1L);
    // Limit must be above 0, since curl takes 0 as no limit at all.
    curl_easy_setopt(Curl, CURLOPT_TIMEOUT_MS, static_cast<long>(Limit.count()));
    curl_easy_setopt(Curl, CURLOPT_USERAGENT, "ravelto-exporter/" RAVELTO_VERSION);
    curl_easy_setopt(Curl, CURLOPT_WRITEFUNCTION, Append);
    curl_easy_setopt(Curl, CURLOPT_WRITEDATA, &Body);
    // Without this curl never calls Progress, and Stop would go unnoticed during a transfer.
    curl_easy_setopt(Curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(Curl, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(Curl, CURLOPT_XFERINFODATA, &Stop);
    curl_easy_setopt(Curl, CURLOPT_ERRORBUFFER, Message);
    const CURLcode Result = curl_easy_perform(Curl);
    long Status = 0;
    curl_easy_getinfo(Curl, CURLINFO_RESPONSE_CODE, &Status);
    curl_easy_cleanup(Curl);
    // Comes before Result: when Append returns 0, curl reports only a general write error, and
    // this gives the real reason.
    if (Body.TooLong) {
        Error = "the answer is longer than 64 MiB";
        return std::nullopt;
    }
    if (Result != CURLE_OK) {
        Error = *Message != '\0' ? Message : curl_easy_strerror(Result);
        return std::nullopt;
    }
    // To curl an answer such as 404 is a successful transfer, so the status needs its own test.
    if (Status != 200) {
        Error = "HTTP status " + std::to_string(Status);
        return std::nullopt;
    }
    return std::move(Body.Text);
}

void TTargetsUrl::Run() {
    // No fetch may outlast the interval, and none a minute.
    const auto Limit = std::min<std::chrono::milliseconds>(FInterval, std::chrono::minutes(1));
    for (;;) {
        std::string Error;
        std::optional<std::vector<TTargetEntry>> List;
        if (const auto Body = Fetch(FUrl, Limit, FStop, Error)) {
            std::string Why;
            List = ParseServiceDiscovery(*Body, false, Why, LocalBroadcastAddresses());
            if (!List) Error = Why;
        }
        if (FStop) return;
        if (List) {
            std::lock_guard<std::mutex> Guard(FLock);
            FList = std::move(List);
            const uint64_t One = 1;
            [[maybe_unused]] const ssize_t Written = write(FWakeFd, &One, sizeof One);
        } else {
            FFailures.Increment();
            FLog.Warn("cannot read the targets URL; its last good list stays",
                      {{"url", FUrl}, {"err", Error}});
        }
        std::unique_lock<std::mutex> Guard(FLock);
        if (FWake.wait_for(Guard, FInterval, [this] { return FStop.load(); })) return;
    }
}

}  // namespace ravelto
