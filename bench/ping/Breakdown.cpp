// SPDX-License-Identifier: MIT
// The breakdown: where a bare round trip's time goes, from the kernel's receive stamps.
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "Loops.h"
#include "Modes.h"

namespace ravelto::bench {
namespace {

// Splits a loopback round trip into legs by combining clock readings taken around each side's
// sends and receives with the kernel's receive stamps. BreakdownRun calls Breakdown once per table
// row; that starts a StampedEcho thread as responder and sends it one request at a time from the
// requester. The responder leaves its three times in plain fields and then raises FDone, and the
// requester must see that count move before it reads them. Leg times use the real-time clock,
// which the stamps are on, while deadlines and warming use NowNs.
struct LegTimes {
    double sendToStamp, stampToSendReturn, responderPoll, responderSendToStamp, requesterPoll,
        total;
};

// Where the warming datagrams of the breakdown go. Across, to the other side, is
// an experiment that the engine cannot make, since that would put them on the wire.
enum class WarmTo { Nowhere, Self, Across };

// The responder half: stamps of its receive and send for the latest request.
struct StampedEcho {
    // OpenSocket fills FPort before the thread starts, so the requester can read the port without
    // synchronisation once the constructor returns.
    explicit StampedEcho(WarmTo warm) : FWarm(warm) {
        FFd = OpenSocket(FPort);
        EnableReceiveStamps(FFd);
        FThread = std::thread([this] {
            Pin(Roles.responder);
            uint8_t buffer[5];
            sockaddr_in source{};
            int64_t lastWarm = NowNs();
            while (!FStop.load(std::memory_order_relaxed)) {
                ssize_t count = 0;
                const int64_t stamp = ReceiveStamped(FFd, buffer, sizeof buffer, &source, count);
                // The length test also drops the one-byte warming datagrams, which land in this
                // same queue when a side warms itself or the other.
                if (count == 5 && buffer[0] == PingRequest) {
                    const int64_t received = RealNs();
                    buffer[0] = PingReply;
                    const int64_t sending = RealNs();
                    // These are plain fields, published by the release increment of FDone below.
                    // They hold one request at a time, so the requester must collect them before
                    // it sends the next.
                    FStamp = stamp;
                    FReceived = received;
                    FSending = sending;
                    ::sendto(FFd, buffer, 5, 0, reinterpret_cast<sockaddr*>(&source),
                             sizeof source);
                    // Raised after sendto returns, so the reply can reach the requester before
                    // this count does; the requester waits for both.
                    FDone.fetch_add(1, std::memory_order_release);
                }
                const int64_t now = NowNs();
                if (FWarm != WarmTo::Nowhere && now - lastWarm >= WarmPeriodNs) {
                    SendWarm(FFd, Loopback(FWarm == WarmTo::Self ? FPort : FPeerPort.load()));
                    lastWarm = now;
                }
            }
        });
    }
    // The thread uses the descriptor until it ends, so the join has to come before the close.
    ~StampedEcho() {
        FStop = true;
        FThread.join();
        ::close(FFd);
    }
    WarmTo FWarm;
    int FFd = -1;
    uint16_t FPort = 0;
    // Atomic because the requester stores its port here while the responder thread is already
    // running.
    std::atomic<uint16_t> FPeerPort{0};
    std::atomic<bool> FStop{false};
    std::atomic<uint64_t> FDone{0};
    int64_t FStamp = 0, FReceived = 0, FSending = 0;
    std::thread FThread;
};

// One a second (gapNs 1e9) or back to back (gapNs 0); the requester polls between.
std::vector<LegTimes> Breakdown(WarmTo warmTo, int count, int64_t gapNs) {
    const bool warm = warmTo != WarmTo::Nowhere;
    StampedEcho echo(warmTo);
    std::vector<LegTimes> legs;
    OnCpu(Roles.requester, [&] {
        uint16_t port = 0;
        const int fd = OpenSocket(port);
        EnableReceiveStamps(fd);
        const sockaddr_in destination = Loopback(echo.FPort);
        // Despite its name, this is the responder's address when warming across; otherwise it is
        // the requester's own socket.
        const sockaddr_in self = warmTo == WarmTo::Across ? destination : Loopback(port);
        echo.FPeerPort = port;
        uint8_t packet[5] = {PingRequest, 0, 0, 0, 0};
        int64_t lastWarm = NowNs();
        // Runs count + 1 passes, because the pass with i == 0 is dropped: 5000 asked for gives
        // 5000 samples if no reply is lost.
        for (int i = 0; i <= count; ++i) {
            const int64_t due = NowNs() + gapNs;
            uint8_t answer[5];
            ssize_t got = 0;
            while (NowNs() < due) {
                // What arrives during the gap is thrown away, which clears warming datagrams and
                // late replies from the queue before the next request.
                ReceiveStamped(fd, answer, sizeof answer, nullptr, got);
                if (warm && NowNs() - lastWarm >= WarmPeriodNs) {
                    SendWarm(fd, self);
                    lastWarm = NowNs();
                }
            }
            // Warms once more right before the request, so a back-to-back run, whose gap loop has
            // nothing to wait for, is still warmed ahead of each send.
            if (warm) {
                SendWarm(fd, self);
                lastWarm = NowNs();
            }
            // Taken before the send; any later value means the responder has finished with a
            // request since.
            const uint64_t done = echo.FDone.load(std::memory_order_acquire);
            // The tag is the low byte of i, so pass 300 carries 44. It tells this reply from a
            // late one to the request before.
            packet[1] = static_cast<uint8_t>(i);
            const int64_t sendStart = RealNs();
            ::sendto(fd, packet, 5, 0, reinterpret_cast<const sockaddr*>(&destination),
                     sizeof destination);
            const int64_t sendReturn = RealNs();
            // One limit of 100 ms covers both the wait for the reply and the wait for the
            // responder's times.
            const int64_t limit = NowNs() + 100000000;
            int64_t replyStamp = 0, replyRead = 0;
            while (NowNs() < limit) {
                const int64_t stamp = ReceiveStamped(fd, answer, sizeof answer, nullptr, got);
                if (got == 5 && answer[0] == PingReply && answer[1] == packet[1]) {
                    replyRead = RealNs();
                    replyStamp = stamp;
                    break;
                }
            }
            // The acquire load pairs with the responder's release increment, so its three times
            // are visible once the count has changed.
            while (echo.FDone.load(std::memory_order_acquire) == done && NowNs() < limit) {
            }
            if (replyRead == 0 || i == 0) continue;  // the first follows no gap
            // With sendStart at 0 and, in ns, stamp 4000, sendReturn 6000, received 5500, sending
            // 5600, reply stamp 9000 and read 9800, the legs are 4.0, 2.0, 1.5, 3.4 and 0.8 us and
            // the total 9.8. They add up to more than the total because the rest of the
            // requester's sendto overlaps the responder's poll.
            legs.push_back({(echo.FStamp - sendStart) / 1e3, (sendReturn - echo.FStamp) / 1e3,
                            (echo.FReceived - echo.FStamp) / 1e3,
                            (replyStamp - echo.FSending) / 1e3, (replyRead - replyStamp) / 1e3,
                            (replyRead - sendStart) / 1e3});
        }
        ::close(fd);
    });
    return legs;
}
}  // namespace

void BreakdownRun(const Settings& settings) {
    std::printf(
        "Where a bare round trip's time goes, medians in us, from software receive stamps"
        " (SO_TIMESTAMPNS)\n(requester CPU %d, responder CPU %d; cold and warm as in the"
        " accuracy run)\n\n",
        Roles.requester, Roles.responder);
    std::printf("  %-22s %10s %10s %10s %10s %10s %8s\n", "", "A send to", "stamp to A", "B poll",
                "B send to", "A poll", "total");
    std::printf("  %-22s %10s %10s %10s %10s %10s %8s\n", "", "B's stamp", "send return", "",
                "A's stamp", "", "");
    struct Row {
        const char* name;
        WarmTo warm;
        int count;
        int64_t gapNs;
    };
    const int slow = settings.breakdownSamples;
    // A 1 Hz row waits a second before every request, the dropped first one included, so it takes
    // about slow + 1 seconds; three of the five rows do.
    const Row rows[] = {{"back to back, cold", WarmTo::Nowhere, 5000, 0},
                        {"1 Hz, cold", WarmTo::Nowhere, slow, 1000000000},
                        {"1 Hz, warmed", WarmTo::Self, slow, 1000000000},
                        {"back to back, warmed", WarmTo::Self, 5000, 0},
                        {"1 Hz, warmed across", WarmTo::Across, slow, 1000000000}};
    for (const Row& row : rows) {
        const std::vector<LegTimes> legs = Breakdown(row.warm, row.count, row.gapNs);
        // Each column gets its own median, so the medians in a row need not come from the same
        // round trip or add up to the total.
        const auto median = [&](double LegTimes::*field) {
            std::vector<double> values;
            for (const LegTimes& leg : legs) values.push_back(leg.*field);
            return Median(values);
        };
        // The number in brackets is how many round trips were kept; lost ones make it smaller than
        // row.count.
        std::printf("  %-22s %10.2f %10.2f %10.2f %10.2f %10.2f %8.2f  (%zu)\n", row.name,
                    median(&LegTimes::sendToStamp), median(&LegTimes::stampToSendReturn),
                    median(&LegTimes::responderPoll), median(&LegTimes::responderSendToStamp),
                    median(&LegTimes::requesterPoll), median(&LegTimes::total), legs.size());
        std::fflush(stdout);
    }
    std::printf(
        "\n  A send to B's stamp: the requester's sendto until the request is queued on loopback;"
        "\n  stamp to A send return: the rest of that sendto (loopback delivers within it);"
        "\n  B poll: from that stamp until the responder's receive returned with it;"
        "\n  B send to A's stamp: the responder's sendto until the reply is queued;"
        "\n  A poll: from that stamp until the requester's receive returned with it."
        "\n  Warmed across: each side's warming datagrams go to the other side instead of itself,"
        "\n  which the engine cannot do without putting them on the wire; it shows what"
        "\n  warming the own socket alone does not reach.\n");
}

}  // namespace ravelto::bench
