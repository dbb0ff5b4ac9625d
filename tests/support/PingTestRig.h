// SPDX-License-Identifier: MIT
// The rig of the ping thread's tests on real loopback sockets. The product's
// socket calls go through a recording pass-through table, so a test can see
// what the thread sent, received and closed and in which order; where time
// matters the performance counter is a value the test sets.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/UnitWinsockStartStop_v2.h"
#include "ping/UnitPingData.h"
#include "ping/UnitPingTest.h"
#include "platform/PerformanceCounter.h"
#include "platform/SocketCalls.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/PingDataAccess.h"
#include "timing/UnitTiming_version_0_7.h"

namespace ravelto::test {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Runs real ping threads against loopback sockets and records what they do. The fixture launches a
// thread, waits for its start callback and joins it in TearDown; meanwhile the Tap, swapped into
// the socket call table, logs the thread's calls and can fail, delay or alter them. UdpPeer is the
// other end of the conversation, FakeClock replaces the performance counter, and Observed collects
// the thread's own reports. Ping thread and test thread share this state, so it is held in atomics
// or behind a mutex, and the threads must end before the clock and the tap are taken away.
constexpr std::chrono::milliseconds Deadline = 3000ms;
// Stored as the round trip before each test, so that a test can tell a result the thread wrote
// from one it never touched.
constexpr uint32_t Sentinel = 0x5EED5EEDu;
// Two to the 32nd: where a 32-bit microsecond count starts again at 0, after about 71.6 minutes.
constexpr uint64_t MicrosecondWrap = 4294967296ull;

template <typename Predicate>
inline bool WaitUntil(Predicate predicate, std::chrono::milliseconds limit = Deadline) {
    const auto end = SteadyClock::now() + limit;
    while (!predicate()) {
        // Asks once more after the deadline, so a condition that came true while this thread was
        // off the processor still counts.
        if (SteadyClock::now() >= end) return predicate();
        std::this_thread::sleep_for(100us);
    }
    return true;
}

// Five bytes, the kind and then the stamp with its lowest byte first: 0x01020304 goes out as 04 03
// 02 01.
inline Bytes Datagram(uint8_t kind, uint32_t stamp) {
    return {kind, static_cast<uint8_t>(stamp), static_cast<uint8_t>(stamp >> 8),
            static_cast<uint8_t>(stamp >> 16), static_cast<uint8_t>(stamp >> 24)};
}

// Reverses Datagram. Each byte is widened before its shift, since 0x80 or more moved up by 24
// would not fit a signed int. Data shorter than five bytes throws.
inline uint32_t StampOf(const Bytes& data) {
    return static_cast<uint32_t>(data.at(1)) | static_cast<uint32_t>(data.at(2)) << 8 |
           static_cast<uint32_t>(data.at(3)) << 16 | static_cast<uint32_t>(data.at(4)) << 24;
}

// The performance counter as a nanosecond value the test sets.
inline std::atomic<int64_t> FakeNanoseconds{0};
// When false, FakeFrequency reports failure, which plays a host without a performance counter.
inline std::atomic<bool> FakeCounterPresent{true};
inline std::atomic<uint64_t> FakeCounterReads{0};

inline bool FakeFrequency(int64_t& Frequency) {
    if (!FakeCounterPresent.load()) return false;
    // A billion counts a second make one count one nanosecond, the unit of FakeNanoseconds.
    Frequency = 1000000000;
    return true;
}

inline bool FakeCounter(int64_t& Count) {
    FakeCounterReads.fetch_add(1);
    Count = FakeNanoseconds.load();
    return true;
}

// Keeps its state in globals, because the counter table takes plain functions; use one at a time.
// Time stands still until a setter moves it.
class FakeClock {
  public:
    explicit FakeClock(bool present = true) {
        FakeCounterPresent = present;
        FakeNanoseconds = 0;
        FakeCounterReads = 0;
        FSwap.emplace(PerformanceCounter, TPerformanceCounter{FakeFrequency, FakeCounter});
        // Comes after the swap, so that the timing unit sets itself up against the fake.
        UnitTiming_version_0_7::Initialize();
    }
    ~FakeClock() {
        // Reset by hand, because members are destroyed only after this body and Initialize would
        // otherwise still meet the fake.
        FSwap.reset();
        UnitTiming_version_0_7::Initialize();
    }
    static void SetMilliseconds(uint64_t ms) {
        FakeNanoseconds = static_cast<int64_t>(ms * 1000000ull);
    }
    // Sets an absolute time, not a step. MicrosecondWrap becomes 4,294,967,296,000 counts, well
    // within the signed 64-bit range.
    static void SetMicroseconds(uint64_t us) {
        FakeNanoseconds = static_cast<int64_t>(us * 1000ull);
    }

  private:
    std::optional<TScopedPerformanceCounter> FSwap;
};

// What the product's socket calls did, in the order they did it.
struct TapEvent {
    // The first four come from socket calls; Started and Stopped come from the fixture's callbacks
    // and carry no descriptor.
    enum What { Created, Sent, Received, Closed, Started, Stopped } what;
    int fd = -1;
    uint16_t local = 0;  // the socket's own port
    uint16_t peer = 0;   // destination of a send, source of a receive
    uint64_t polls = 0;  // receive polls made before this event
    Bytes data;
    // Filled by the sendto entry alone; a Sent event from sendmsg leaves it 0.
    uint32_t address = 0;  // destination of a send, network order
    SteadyClock::time_point at = SteadyClock::now();
};

class Tap;
// The table entries are lambdas without captures and find their tap here. While it is null they
// pass calls straight through, so only one Tap may exist at a time.
inline Tap* ActiveTap = nullptr;

class Tap {
  public:
    Tap() : FSwap(SocketCalls, Calls()) { ActiveTap = this; }
    // Runs before the members go. The log and its mutex are destroyed ahead of FSwap, so the
    // entries must lose sight of the tap while the table still points at them.
    ~Tap() { ActiveTap = nullptr; }

    void Log(TapEvent event) {
        // Replaces whatever the caller put there. A Received event includes its own poll, since
        // the count rises before the real receive.
        event.polls = polls.load();
        std::lock_guard<std::mutex> guard(FMutex);
        FEvents.push_back(std::move(event));
    }
    // Returns a copy, so a test can walk it while the thread goes on logging.
    std::vector<TapEvent> Events() {
        std::lock_guard<std::mutex> guard(FMutex);
        return FEvents;
    }
    // The log only grows, so a size taken earlier remains a valid start. First must not exceed the
    // present size.
    std::vector<TapEvent> EventsSince(size_t first) {
        std::lock_guard<std::mutex> guard(FMutex);
        return std::vector<TapEvent>(FEvents.begin() + static_cast<std::ptrdiff_t>(first),
                                     FEvents.end());
    }
    std::vector<TapEvent> Of(TapEvent::What what, uint16_t local) {
        std::vector<TapEvent> found;
        for (auto& event : Events())
            if (event.what == what && event.local == local) found.push_back(event);
        return found;
    }
    // Matches complete five-byte ping datagrams only; for a send, peer is the destination port,
    // for a receive the source port.
    bool Has(TapEvent::What what, uint16_t local, uint16_t peer, uint8_t kind) {
        for (auto& event : Events())
            if (event.what == what && event.local == local && event.peer == peer &&
                event.data.size() == 5 && event.data[0] == kind)
                return true;
        return false;
    }
    // A thread late to take the datagram it has just received.
    void Hold() const {
        if (const int hold = holdReceiveMs.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(hold));
    }
    // Waits until the thread has polled at least count more times.
    bool WaitForPolls(uint64_t count) {
        const uint64_t target = polls.load() + count;
        return WaitUntil([&] { return polls.load() >= target; });
    }

    // Raised by recvfrom and recvmsg alike, whether or not a datagram was there.
    std::atomic<uint64_t> polls{0};
    // Switches off Sent and Received events only; the others are logged regardless.
    std::atomic<bool> logging{true};
    std::atomic<bool> failBlocking{false};
    // The thread to terminate at the next recvfrom; cleared as it is taken, so it fires once.
    std::atomic<TThread*> terminateOnPoll{nullptr};
    std::atomic<uint64_t> pollAtTerminate{0};
    std::atomic<bool> failGetsockname{false};
    std::atomic<uint64_t> waits{0};  // idle waits in the kernel
    std::atomic<bool> failWait{false};
    // Holds a receive that found a datagram, as a thread that is late to read it.
    std::atomic<int> holdReceiveMs{0};
    // Rewrites the arrival stamp of received datagrams: 0 keeps it, else moves it
    // by this many nanoseconds; removeStamp drops it.
    std::atomic<int64_t> shiftStampNs{0};
    std::atomic<bool> removeStamp{false};
    // A send that would block: the socket is in blocking mode and the path full.
    std::atomic<uint16_t> fullPathPort{0};
    std::atomic<int> blockedSends{0};

  private:
    static TSocketCalls Calls() {
        // Starts from the real calls, so entries not replaced below go directly to the system.
        TSocketCalls calls = RealSocketCalls;
        calls.socket = [](int domain, int type, int protocol) {
            const int fd = RealSocketCalls.socket(domain, type, protocol);
            if (fd >= 0 && ActiveTap) ActiveTap->Log({TapEvent::Created, fd, 0, 0, 0, {}});
            return fd;
        };
        calls.ioctl_fionbio = [](int fd, int* argument) {
            if (ActiveTap && ActiveTap->failBlocking.load()) {
                errno = EINVAL;
                return -1;
            }
            return RealSocketCalls.ioctl_fionbio(fd, argument);
        };
        calls.sendto = [](int fd, const void* buffer, size_t length, int flags,
                          const sockaddr* address, socklen_t address_length) -> ssize_t {
            const auto* target = reinterpret_cast<const sockaddr_in*>(address);
            // Logged first: the receiver may look at the log as soon as the datagram lands.
            if (ActiveTap && ActiveTap->logging.load()) {
                const auto* bytes = static_cast<const uint8_t*>(buffer);
                // LocalPortOf asks the system itself, so failGetsockname does not disturb the log.
                TapEvent event{TapEvent::Sent,          fd, LocalPortOf(fd),
                               ntohs(target->sin_port), 0,  Bytes(bytes, bytes + length)};
                event.address = target->sin_addr.s_addr;
                ActiveTap->Log(std::move(event));
            }
            // Nothing a test does may leave the host.
            if ((ntohl(target->sin_addr.s_addr) >> 24) != 127) {
                errno = ENETUNREACH;
                return -1;
            }
            // Loopback never fills: a datagram for a full receive queue is dropped
            // there. What a slow link does to a blocking send is played here.
            if (ActiveTap && ActiveTap->fullPathPort.load() == ntohs(target->sin_port)) {
                // Either the descriptor's mode or the flag of this one call makes the send
                // non-blocking. With neither, the send sleeps 300 ms and reports success, though
                // nothing is sent.
                if ((::fcntl(fd, F_GETFL) & O_NONBLOCK) == 0 && (flags & MSG_DONTWAIT) == 0) {
                    ActiveTap->blockedSends.fetch_add(1);
                    std::this_thread::sleep_for(300ms);
                    return static_cast<ssize_t>(length);
                }
                errno = EAGAIN;
                return -1;
            }
            return RealSocketCalls.sendto(fd, buffer, length, flags, address, address_length);
        };
        calls.recvfrom = [](int fd, void* buffer, size_t length, int flags, sockaddr* address,
                            socklen_t* address_length) {
            if (ActiveTap) {
                // Numbers polls from 1, as fetch_add returns the count before this one.
                const uint64_t poll = ActiveTap->polls.fetch_add(1) + 1;
                if (TThread* thread = ActiveTap->terminateOnPoll.exchange(nullptr)) {
                    // Called before the real receive, so this very poll may still deliver a
                    // datagram. With pollAtTerminate a test can count the polls made afterwards.
                    thread->Terminate();
                    ActiveTap->pollAtTerminate = poll;
                }
            }
            const ssize_t result =
                RealSocketCalls.recvfrom(fd, buffer, length, flags, address, address_length);
            // Sleeps before logging, so the Received event too appears only after the delay.
            if (result >= 0 && ActiveTap) ActiveTap->Hold();
            if (result >= 0 && ActiveTap && ActiveTap->logging.load()) {
                const auto* bytes = static_cast<const uint8_t*>(buffer);
                const auto* source = reinterpret_cast<const sockaddr_in*>(address);
                // With MSG_TRUNC the result is the datagram's true size and may exceed the buffer;
                // only the bytes that are there are copied.
                const size_t kept = std::min(static_cast<size_t>(result), length);
                ActiveTap->Log({TapEvent::Received, fd, LocalPortOf(fd), ntohs(source->sin_port), 0,
                                Bytes(bytes, bytes + kept)});
            }
            return result;
        };
        calls.close = [](int fd) {
            // Logged before closing: afterwards the port can no longer be read, and the number may
            // already belong to a new descriptor.
            if (ActiveTap) ActiveTap->Log({TapEvent::Closed, fd, LocalPortOf(fd), 0, 0, {}});
            return RealSocketCalls.close(fd);
        };
        calls.recvmsg = [](int fd, msghdr* message, int flags) {
            if (ActiveTap) ActiveTap->polls.fetch_add(1);
            const ssize_t result = RealSocketCalls.recvmsg(fd, message, flags);
            if (result < 0 || !ActiveTap) return result;
            ActiveTap->Hold();
            for (cmsghdr* entry = CMSG_FIRSTHDR(message); entry != nullptr;
                 entry = CMSG_NXTHDR(message, entry)) {
                if (entry->cmsg_level != SOL_SOCKET || entry->cmsg_type != SCM_TIMESTAMPNS)
                    continue;
                // Changes the type instead of cutting the record out, so the reader no longer
                // recognises the stamp while the records behind it keep their places.
                if (ActiveTap->removeStamp.load()) entry->cmsg_type = SCM_TIMESTAMP + 1000;
                timespec stamp{};
                std::memcpy(&stamp, CMSG_DATA(entry), sizeof stamp);
                // Works on one nanosecond total so that the shift carries into the seconds: 10 s
                // and 0 ns moved by -1 becomes 9 s and 999,999,999 ns.
                const int64_t ns = int64_t{stamp.tv_sec} * 1000000000 + stamp.tv_nsec +
                                   ActiveTap->shiftStampNs.load();
                stamp.tv_sec = static_cast<time_t>(ns / 1000000000);
                stamp.tv_nsec = static_cast<long>(ns % 1000000000);
                std::memcpy(CMSG_DATA(entry), &stamp, sizeof stamp);
            }
            if (ActiveTap->logging.load()) {
                const auto* bytes = static_cast<const uint8_t*>(message->msg_iov[0].iov_base);
                const auto* source = static_cast<const sockaddr_in*>(message->msg_name);
                const size_t kept =
                    std::min(static_cast<size_t>(result), message->msg_iov[0].iov_len);
                ActiveTap->Log({TapEvent::Received, fd, LocalPortOf(fd), ntohs(source->sin_port), 0,
                                Bytes(bytes, bytes + kept)});
            }
            return result;
        };
        calls.sendmsg = [](int fd, const msghdr* message, int flags) {
            // Logged ahead of the send for the same reason as in sendto.
            if (ActiveTap && ActiveTap->logging.load()) {
                const auto* bytes = static_cast<const uint8_t*>(message->msg_iov[0].iov_base);
                const auto* target = static_cast<const sockaddr_in*>(message->msg_name);
                ActiveTap->Log({TapEvent::Sent, fd, LocalPortOf(fd), ntohs(target->sin_port), 0,
                                Bytes(bytes, bytes + message->msg_iov[0].iov_len)});
            }
            return RealSocketCalls.sendmsg(fd, message, flags);
        };
        calls.getsockname = [](int fd, sockaddr* address, socklen_t* length) {
            if (ActiveTap && ActiveTap->failGetsockname.load()) {
                errno = ENOBUFS;
                return -1;
            }
            return RealSocketCalls.getsockname(fd, address, length);
        };
        calls.ppoll = [](pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask) {
            if (ActiveTap) {
                // Counts the wait even when it is made to fail.
                ActiveTap->waits.fetch_add(1);
                if (ActiveTap->failWait.load()) {
                    errno = ENOMEM;
                    return -1;
                }
            }
            return RealSocketCalls.ppoll(fds, count, timeout, mask);
        };
        return calls;
    }

    TScopedSocketCalls FSwap;
    std::mutex FMutex;
    std::vector<TapEvent> FEvents;
};

// A plain socket of the test's own, outside the product's call table.
class UdpPeer {
  public:
    // Port 0 lets the system choose. A port that cannot be bound leaves Bound() false instead of
    // failing the test, so the caller has to check.
    explicit UdpPeer(uint16_t port = 0, uint32_t address = INADDR_LOOPBACK) {
        FFd = BoundLoopbackSocket(SOCK_DGRAM, address, port);
        FBound = FFd >= 0;
        FPort = FBound ? LocalPortOf(FFd) : 0;
    }
    ~UdpPeer() { ::close(FFd); }
    // A copy would close the same descriptor a second time.
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    bool Bound() const { return FBound; }
    uint16_t Port() const { return FPort; }
    std::string PortText() const { return std::to_string(FPort); }

    void SendTo(uint16_t port, const Bytes& data) const {
        sockaddr_in record{};
        record.sin_family = AF_INET;
        record.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        record.sin_port = htons(port);
        ::sendto(FFd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&record),
                 sizeof record);
    }

    struct Received {
        Bytes data;
        uint16_t from;
    };
    std::optional<Received> Receive(std::chrono::milliseconds limit = Deadline) const {
        const auto end = SteadyClock::now() + limit;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now());
            pollfd entry{FFd, POLLIN, 0};
            // Never negative, since poll would then wait without end. With a limit of 0 a datagram
            // already waiting is still picked up.
            if (::poll(&entry, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) > 0) {
                // Larger than any IPv4 UDP payload, which ends at 65,507 bytes, so nothing is cut.
                std::vector<uint8_t> buffer(65536);
                sockaddr_in source{};
                socklen_t length = sizeof source;
                // Poll can report a datagram that is gone by the time it is read; a blocking read
                // would then outlast the limit. Here the loop simply goes round again.
                const ssize_t count = ::recvfrom(FFd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                                 reinterpret_cast<sockaddr*>(&source), &length);
                if (count >= 0) {
                    buffer.resize(static_cast<size_t>(count));
                    return Received{buffer, ntohs(source.sin_port)};
                }
            }
            if (SteadyClock::now() >= end) return std::nullopt;
        }
    }

  private:
    int FFd = -1;
    bool FBound = false;
    uint16_t FPort = 0;
};

// The callbacks write the atomics on one thread while the test reads them on another. The ping
// thread does not run until Launch resumes it.
struct Runner {
    std::unique_ptr<TpingTest> thread = std::make_unique<TpingTest>();
    std::atomic<int> started{0};
    std::atomic<int> stopped{0};
    std::atomic<uint16_t> port{0};
};

class PingTestThread : public ::testing::Test {
  protected:
    void SetUp() override {
        // Creates the shared ping data only when nobody has, and remembers it, so that TearDown
        // removes only what this test made.
        if (PingData == nullptr) {
            UnitPingData::Initialize();
            FCreatedPingData = true;
        }
        UnitTiming_version_0_7::Initialize();
        WinsockStart();
        StoreRoundTrip(Sentinel);
    }
    void TearDown() override {
        // Threads are joined first, because they use the clock and the sockets that the next lines
        // take down.
        for (auto& runner : FRunners) Stop(*runner);
        FRunners.clear();
        FClock.reset();
        WinsockStop();
        if (FCreatedPingData) UnitPingData::Finalize();
    }

    Runner& Launch(const std::string& destPort, const std::string& receivePort = "0",
                   bool waitForStart = true,
                   const std::function<void(TpingTest&)>& configure = {}) {
        // Held by pointer, so the reference returned and those inside the callbacks stay valid
        // when a later Launch makes the vector grow.
        FRunners.push_back(std::make_unique<Runner>());
        Runner& runner = *FRunners.back();
        runner.thread->OnTestStarted = [this, &runner](TObject*) {
            // Stored before started is raised, so a test that has seen the start can rely on the
            // port.
            runner.port =
                static_cast<uint16_t>(std::stoi(runner.thread->UDPSocket().InterfacePort()));
            tap.Log({TapEvent::Started, -1, runner.port, 0, 0, {}});
            ++runner.started;
        };
        runner.thread->OnTestStopped = [this, &runner](TObject*) {
            tap.Log({TapEvent::Stopped, -1, runner.port, 0, 0, {}});
            ++runner.stopped;
        };
        runner.thread->UDPSocket().SetDestAddress("127.0.0.1");
        runner.thread->UDPSocket().SetDestPort(destPort);
        runner.thread->UDPSocket().SetInterfacePort(receivePort);
        // Runs before Resume, so observers and settings are in place before the thread's first
        // step.
        if (configure) configure(*runner.thread);
        runner.thread->Resume();
        if (waitForStart) {
            // A start that never comes fails the test but still returns the runner, so TearDown
            // can stop it.
            EXPECT_TRUE(WaitUntil([&] { return runner.started.load() == 1; }));
        }
        return runner;
    }

    static bool WaitForFinish(Runner& runner) {
        return WaitUntil([&] { return runner.thread->Finished(); });
    }

    static void Stop(Runner& runner) {
        if (!runner.thread) return;
        runner.thread->Terminate();
        if (!WaitForFinish(runner)) {
            // The join below would never return; fail loudly instead of hanging.
            std::fprintf(stderr, "ping thread did not finish after Terminate\n");
            std::abort();
        }
        runner.thread->WaitFor();
    }

    // Receives the next datagram and checks that it is one of the thread's requests.
    // Returns once the thread has begun a later pass, so it has taken its readings
    // after the send before the test moves the clock.
    std::optional<Bytes> NextRequest(const UdpPeer& peer, uint16_t from) {
        auto got = peer.Receive();
        if (!got) return std::nullopt;
        // One poll may belong to the pass that sent the request; a second shows that the thread
        // has moved on.
        EXPECT_TRUE(tap.WaitForPolls(2));
        EXPECT_EQ(got->from, from);
        EXPECT_EQ(got->data.size(), 5u);
        // Returns nothing for a malformed request, which keeps callers from handing short data to
        // StampOf.
        if (got->data.size() != 5 || got->data[0] != PingRequest) return std::nullopt;
        return got->data;
    }

    // Declared before FRunners and so destroyed after them, which keeps it there for whatever a
    // runner still calls.
    Tap tap;
    std::optional<FakeClock> FClock;
    std::vector<std::unique_ptr<Runner>> FRunners;
    bool FCreatedPingData = false;
};

// What the per-datagram observers saw, in order. Shared with the observers, which
// may still run after a failed assertion has left the test body.
struct Observed : std::enable_shared_from_this<Observed> {
    std::mutex mutex;
    std::vector<std::string> events;
    void Add(std::string event) {
        std::lock_guard<std::mutex> guard(mutex);
        events.push_back(std::move(event));
    }
    std::vector<std::string> Get() {
        std::lock_guard<std::mutex> guard(mutex);
        return events;
    }
    void Attach(TpingTest& thread) {
        // The callbacks own a share of this object and keep it alive as long as they exist. It
        // must already be held by a shared_ptr, or this call throws.
        auto self = shared_from_this();
        thread.OnRequestSent = [self](TpingTest*, uint32_t stamp, bool sent) {
            self->Add("sent " + std::to_string(stamp) + (sent ? "" : " failed"));
        };
        thread.OnReplyMeasured = [self](TpingTest*, uint32_t stamp, uint32_t roundTrip,
                                        const TEndpoint& source) {
            self->Add("reply " + std::to_string(stamp) + " " + std::to_string(roundTrip) +
                      " from " + std::to_string(ntohl(source.Address_uint32())) + ":" +
                      std::to_string(source.Port()));
        };
        thread.OnRequestAnswered = [self](TpingTest*, const TEndpoint& source, bool sent) {
            self->Add("answered " + std::to_string(ntohl(source.Address_uint32())) + ":" +
                      std::to_string(source.Port()) + (sent ? "" : " failed"));
        };
    }
};

}  // namespace ravelto::test
