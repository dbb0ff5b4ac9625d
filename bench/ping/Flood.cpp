// SPDX-License-Identifier: MIT
// Responder throughput under a flood from two senders, and the memory meanwhile.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Loops.h"
#include "Modes.h"

namespace ravelto::bench {
namespace {

// Measures how many requests a second a responder answers while two threads flood it, and how far
// the process's peak memory rises meanwhile. For each pair, ResponderThroughput builds a bare and
// an engine responder one after the other and hands each one's port to MeasureFlood, which runs
// two FloodSender threads until a common end time. The senders add their counts to one atomic sum,
// complete once both are joined. Responder and senders live in this process, so the peak read from
// /proc/self/status covers them all.
long ProcStatusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t length = std::strlen(field);
    // The field name includes its colon. For "VmHWM:" the length is 6, so parsing starts at offset
    // 7, past the tab; atol skips the padding and stops before "kB".
    while (std::getline(status, line))
        if (line.compare(0, length, field) == 0) return std::atol(line.c_str() + length + 1);
    return -1;
}

// Floods the target with batched requests from one socket and counts the replies.
void FloodSender(int cpu, uint16_t target, int64_t end, std::atomic<uint64_t>& replies) {
    Pin(cpu);
    uint16_t port = 0;
    const int fd = OpenSocket(port);
    constexpr int Batch = 32;
    sockaddr_in record = Loopback(target);
    uint8_t requests[Batch][5] = {};
    iovec sendVectors[Batch];
    mmsghdr sendMessages[Batch] = {};
    uint8_t answers[Batch][8];
    iovec receiveVectors[Batch];
    mmsghdr receiveMessages[Batch] = {};
    for (int i = 0; i < Batch; ++i) {
        sendVectors[i] = {requests[i], 5};
        sendMessages[i].msg_hdr.msg_iov = &sendVectors[i];
        sendMessages[i].msg_hdr.msg_iovlen = 1;
        sendMessages[i].msg_hdr.msg_name = &record;
        sendMessages[i].msg_hdr.msg_namelen = sizeof record;
        receiveVectors[i] = {answers[i], sizeof answers[i]};
        receiveMessages[i].msg_hdr.msg_iov = &receiveVectors[i];
        receiveMessages[i].msg_hdr.msg_iovlen = 1;
    }
    uint64_t counted = 0;
    while (NowNs() < end) {
        ::sendmmsg(fd, sendMessages, Batch, 0);
        // Empties the socket without waiting before the next batch goes out; the end time is
        // checked between batches.
        for (;;) {
            const int got = ::recvmmsg(fd, receiveMessages, Batch, MSG_DONTWAIT, nullptr);
            if (got <= 0) break;
            for (int i = 0; i < got; ++i)
                if (receiveMessages[i].msg_len == 5 && answers[i][0] == PingReply) ++counted;
        }
    }
    // Counted locally and added once, so the two senders do not contend for the shared counter
    // during the flood.
    replies += counted;
    ::close(fd);
}

struct Flood {
    double repliesPerSecond = 0;
    long peakAfterFirstSecondKb = 0;
    long peakAtEndKb = 0;
};

Flood MeasureFlood(uint16_t target, double seconds) {
    std::atomic<uint64_t> replies{0};
    const int64_t start = NowNs();
    const int64_t end = start + static_cast<int64_t>(seconds * 1e9);
    std::thread first(FloodSender, Roles.floodA, target, end, std::ref(replies));
    std::thread second(FloodSender, Roles.floodB, target, end, std::ref(replies));
    Flood result;
    // The sleep is a full second even when the flood is shorter, so the 0.2 s warm-up call also
    // takes at least a second.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    result.peakAfterFirstSecondKb = ProcStatusKb("VmHWM:");
    first.join();
    second.join();
    result.peakAtEndKb = ProcStatusKb("VmHWM:");
    // Read after both joins, since each sender adds its count just before it ends.
    result.repliesPerSecond = static_cast<double>(replies.load()) / seconds;
    return result;
}
}  // namespace

void ResponderThroughput(const Settings& settings) {
    std::printf("\n(2) Responder throughput: two senders flood for %.1f s (batches of 32)\n",
                settings.floodSeconds);
    std::printf(
        "    and (5) memory: peak RSS (VmHWM) of this process after the first second and"
        " at the end of each engine flood\n");
    std::printf("  pair  bare replies/s  engine replies/s  ratio | engine flood peak RSS\n");
    std::vector<double> ratios;
    long worstGrowth = 0;
    for (int pair = 0; pair < settings.floodPairs; ++pair) {
        Flood bare, mine;
        for (int step = 0; step < 2; ++step) {
            // When BareFirst(pair) is true, step 0 is bare and step 1 the engine; when false, the
            // order is reversed.
            const bool doBare = (step == 0) == BareFirst(pair);
            // Lives for one step, so the first responder is gone before the second starts on the
            // same CPU.
            auto responder =
                MakeResponder(doBare ? ResponderKind::BarePoll : ResponderKind::EngineSpin);
            MeasureFlood(responder->Port(), 0.2);  // the same warm-up for each
            (doBare ? bare : mine) = MeasureFlood(responder->Port(), settings.floodSeconds);
        }
        ratios.push_back(mine.repliesPerSecond / bare.repliesPerSecond);
        // VmHWM is a high-water mark that does not fall when memory is freed, so the difference
        // shows new peaks, not current use.
        const long growth = mine.peakAtEndKb - mine.peakAfterFirstSecondKb;
        worstGrowth = std::max(worstGrowth, growth);
        std::printf("  %4d  %14.0f  %16.0f  %5.3f | %ld kB -> %ld kB (%+ld kB)\n", pair + 1,
                    bare.repliesPerSecond, mine.repliesPerSecond, ratios.back(),
                    mine.peakAfterFirstSecondKb, mine.peakAtEndKb, growth);
    }
    std::printf("  median of pairwise ratios: %.3fx (aim >= 0.9x)\n", Median(ratios));
    std::printf("  largest peak RSS growth over an engine flood's later seconds: %ld kB (aim 0)\n",
                worstGrowth);
}

}  // namespace ravelto::bench
