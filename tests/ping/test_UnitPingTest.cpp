// SPDX-License-Identifier: MIT
// The ping thread on real loopback sockets. The product's socket calls go
// through a recording pass-through table, so a test can see what the thread
// sent, received and closed and in which order; where time matters the
// performance counter is a value the test sets.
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

#include "PingDataAccess.h"
#include "net/UnitWinsockStartStop_v2.h"
#include "ping/UnitPingData.h"
#include "ping/UnitPingTest.h"
#include "platform/PerformanceCounter.h"
#include "platform/SocketCalls.h"
#include "timing/UnitTiming_version_0_7.h"

namespace ravelto {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// An upper bound for waits, not an expected duration: the waiting helpers return as soon as their
// condition holds, so a passing test pays little of it. Checks that something does not happen pass
// their own short limits instead.
constexpr std::chrono::milliseconds Deadline = 3000ms;
// Stands for "nothing stored yet" in the shared round trip. Zero could not serve, because a reply
// whose stamp equals the clock's reading stores 0. Read as microseconds this value is about 1592
// seconds, far from the results the tests expect.
constexpr uint32_t Sentinel = 0x5EED5EEDu;
// Two to the 32nd, one more than the largest stamp a datagram can carry. It is 64 bits wide so
// that sums such as 3 * MicrosecondWrap + 7 keep their high part until the code under test cuts it
// off.
constexpr uint64_t MicrosecondWrap = 4294967296ull;

// Runs the predicate on the calling thread with 100 microseconds of sleep between tries. Whatever
// the predicate reads is being changed by another thread, so it has to be atomic or taken under a
// lock.
template <typename Predicate>
bool WaitUntil(Predicate predicate, std::chrono::milliseconds limit = Deadline) {
    const auto end = SteadyClock::now() + limit;
    while (!predicate()) {
        // The predicate is asked once more after the limit: this thread may have been off the
        // processor between the last try and the clock read, and a condition met in that gap still
        // counts.
        if (SteadyClock::now() >= end) return predicate();
        std::this_thread::sleep_for(100us);
    }
    return true;
}

// Builds the five-byte wire form, the kind followed by the stamp with its least significant byte
// first. Datagram(kind, 0x11223344) holds kind, 44, 33, 22, 11 in hexadecimal.
Bytes Datagram(uint8_t kind, uint32_t stamp) {
    return {kind, static_cast<uint8_t>(stamp), static_cast<uint8_t>(stamp >> 8),
            static_cast<uint8_t>(stamp >> 16), static_cast<uint8_t>(stamp >> 24)};
}

// The inverse of Datagram. The access through at() throws std::out_of_range for fewer than five
// bytes, so a test checks the size or goes through NextRequest first.
uint32_t StampOf(const Bytes& data) {
    // Each byte is widened to uint32_t before its shift. Left as uint8_t it would be promoted to
    // int, and a top byte of 0x80 or more shifted by 24 would reach the sign bit.
    return static_cast<uint32_t>(data.at(1)) | static_cast<uint32_t>(data.at(2)) << 8 |
           static_cast<uint32_t>(data.at(3)) << 16 | static_cast<uint32_t>(data.at(4)) << 24;
}

using test::ReadRoundTrip;
using test::StoreRoundTrip;

// Asks the kernel directly instead of through the SocketCalls table, so the log still gets its
// port numbers while a test makes the table's getsockname fail. Returns the port in host order, or
// 0 when it cannot be read.
uint16_t LocalPortOf(int fd) {
    sockaddr_in record{};
    socklen_t length = sizeof record;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&record), &length) != 0) return 0;
    return ntohs(record.sin_port);
}

// The performance counter as a nanosecond value the test sets.
std::atomic<int64_t> FakeNanoseconds{0};
// False makes FakeFrequency refuse, which plays a machine without a performance counter.
std::atomic<bool> FakeCounterPresent{true};
// Counts reads of the fake counter, so a test can show that the counter was not consulted at all.
std::atomic<uint64_t> FakeCounterReads{0};

// Reports a thousand million ticks per second, so that one count is one nanosecond and
// FakeNanoseconds can be handed out unscaled. Frequency is left untouched when the counter is
// absent.
bool FakeFrequency(int64_t& Frequency) {
    if (!FakeCounterPresent.load()) return false;
    Frequency = 1000000000;
    return true;
}

// Time stands still between two settings of FakeNanoseconds: however many passes the thread makes,
// it reads the same count until the test moves it.
bool FakeCounter(int64_t& Count) {
    FakeCounterReads.fetch_add(1);
    Count = FakeNanoseconds.load();
    return true;
}

// Puts the settable counter in place for its own lifetime. The value lives in namespace-level
// atomics, so two of these at once would share one time. The fixture holds it in an optional,
// whose emplace destroys the old clock before it builds the new one.
class FakeClock {
  public:
    explicit FakeClock(bool present = true) {
        // The three values are reset before the table is swapped, so the first reading through the
        // new table cannot see what an earlier test left behind.
        FakeCounterPresent = present;
        FakeNanoseconds = 0;
        FakeCounterReads = 0;
        FSwap.emplace(PerformanceCounter, TPerformanceCounter{FakeFrequency, FakeCounter});
        // Runs after the swap so that the timing unit is set up against the fake counter, with its
        // frequency and its presence or absence.
        UnitTiming_version_0_7::Initialize();
    }
    ~FakeClock() {
        // The swap is undone by hand here. Left to the member's own destruction it would end after
        // this body, and the Initialize below would still be set up against the fake table.
        FSwap.reset();
        UnitTiming_version_0_7::Initialize();
    }
    // Static, so that event handlers on the ping thread can move the clock without holding the
    // object. The largest values used, a little over 4294967296 ms, become about 4.3e15 ns, well
    // inside int64_t.
    static void SetMilliseconds(uint64_t ms) {
        FakeNanoseconds = static_cast<int64_t>(ms * 1000000ull);
    }
    static void SetMicroseconds(uint64_t us) {
        FakeNanoseconds = static_cast<int64_t>(us * 1000ull);
    }

  private:
    // Optional because the destructor has to end the swap before its last step.
    std::optional<TScopedPerformanceCounter> FSwap;
};

// What the product's socket calls did, in the order they did it.
struct TapEvent {
    enum What { Created, Sent, Received, Closed, Started, Stopped } what;
    // Stays -1 for Started and Stopped, which come from the thread's events and not from a socket
    // call.
    int fd = -1;
    uint16_t local = 0;  // the socket's own port
    uint16_t peer = 0;   // destination of a send, source of a receive
    uint64_t polls = 0;  // receive polls made before this event
    Bytes data;
    uint32_t address = 0;  // destination of a send, network order
    SteadyClock::time_point at = SteadyClock::now();
};

class Tap;
// The lambdas in Tap::Calls capture nothing, so this pointer is their way to the recording object.
// It is a plain pointer, which holds because the fixture creates its Tap before it launches a
// thread and stops the threads before the Tap goes.
Tap* ActiveTap = nullptr;

// Stands between the product and the real socket calls for as long as it lives. Calls builds a
// table whose entries first apply the failures or delays a test has switched on, then pass the
// call to RealSocketCalls, and write what happened into one log under a mutex. The switches and
// counters are atomics because the test sets and reads them while the ping thread runs.
class Tap {
  public:
    // ActiveTap is set in the body, after the mutex and the log exist. A socket call made between
    // the swap and this assignment finds a null pointer and goes straight to the real function.
    Tap() : FSwap(SocketCalls, Calls()) { ActiveTap = this; }
    // Cleared before the members are destroyed, so a late call through the table does not touch a
    // log that is going away.
    ~Tap() { ActiveTap = nullptr; }

    // Stamps the event with the poll count of this moment and overwrites what the caller passed.
    // With one ping thread running, two events with the same count therefore belong to the same
    // pass, which several tests rely on.
    void Log(TapEvent event) {
        event.polls = polls.load();
        std::lock_guard<std::mutex> guard(FMutex);
        FEvents.push_back(std::move(event));
    }
    // Returns a copy, so a test can walk the events without the lock while the ping thread goes on
    // logging.
    std::vector<TapEvent> Events() {
        std::lock_guard<std::mutex> guard(FMutex);
        return FEvents;
    }
    // The log only grows, so a size taken earlier stays a valid starting index. Tests that launch
    // several threads in turn use it to leave out what the earlier ones did.
    std::vector<TapEvent> EventsSince(size_t first) {
        std::lock_guard<std::mutex> guard(FMutex);
        return std::vector<TapEvent>(FEvents.begin() + static_cast<std::ptrdiff_t>(first),
                                     FEvents.end());
    }
    // Matches on the socket's own port. A Created event has port 0, as the socket is not bound at
    // that time, and has to be matched by its descriptor.
    std::vector<TapEvent> Of(TapEvent::What what, uint16_t local) {
        std::vector<TapEvent> found;
        for (auto& event : Events())
            if (event.what == what && event.local == local) found.push_back(event);
        return found;
    }
    // The meaning of peer follows the kind of event: Has(Received, a, b, kind) asks whether port a
    // got such a datagram from port b. Datagrams of other sizes do not match even if their first
    // byte does.
    bool Has(TapEvent::What what, uint16_t local, uint16_t peer, uint8_t kind) {
        for (auto& event : Events())
            if (event.what == what && event.local == local && event.peer == peer &&
                event.data.size() == 5 && event.data[0] == kind)
                return true;
        return false;
    }
    // A thread late to take the datagram it has just received.
    void Hold() const {
        // Runs after the real receive has taken the datagram out of the kernel's queue but before
        // the product sees it, so the delay falls between arrival and handling.
        if (const int hold = holdReceiveMs.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(hold));
    }
    // Waits until the thread has polled at least count more times.
    bool WaitForPolls(uint64_t count) {
        // The counter rises as a receive begins. With one thread, a rise of one shows that the
        // pass before it has ended, and a rise of two that a complete pass has gone by since this
        // call.
        const uint64_t target = polls.load() + count;
        return WaitUntil([&] { return polls.load() >= target; });
    }

    std::atomic<uint64_t> polls{0};
    // Switches off the Sent and Received entries alone. Created, Closed, Started and Stopped are
    // still written, so a test can drop the bulk and keep the lifetime of the socket.
    std::atomic<bool> logging{true};
    std::atomic<bool> failBlocking{false};
    // A thread to be asked to terminate from inside its next recvfrom. The entry takes the pointer
    // out with an exchange, so the request is made once.
    std::atomic<TThread*> terminateOnPoll{nullptr};
    // The number of the poll in which that request was made. If polls still equals it after the
    // thread has finished, no pass followed.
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
    // Counts sends that a full path would have held up, which is how a test learns that the
    // product let itself be blocked.
    std::atomic<int> blockedSends{0};

  private:
    static TSocketCalls Calls() {
        // Starts from a copy of the real table, so entries not replaced below, setsockopt among
        // them, keep their real behaviour.
        TSocketCalls calls = RealSocketCalls;
        calls.socket = [](int domain, int type, int protocol) {
            const int fd = RealSocketCalls.socket(domain, type, protocol);
            if (fd >= 0 && ActiveTap) ActiveTap->Log({TapEvent::Created, fd, 0, 0, 0, {}});
            return fd;
        };
        calls.ioctl_fionbio = [](int fd, int* argument) {
            // Refuses non-blocking mode without touching the socket, to reach the product's
            // clean-up for a socket that was created but cannot be used.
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
                // Being logged ahead of the call, a Sent event records an attempt. A send that is
                // refused below, or by the kernel, is in the log as well.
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
                // A send may block only when the socket is in blocking mode and the call does not
                // carry MSG_DONTWAIT. Either one is enough to get the immediate EAGAIN below.
                if ((::fcntl(fd, F_GETFL) & O_NONBLOCK) == 0 && (flags & MSG_DONTWAIT) == 0) {
                    ActiveTap->blockedSends.fetch_add(1);
                    // Takes its time and then reports full success, as a blocking send does once
                    // there is room. Nothing is passed on, so the peer on the full path does not
                    // get the datagram.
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
                // The result of fetch_add is the old value, so adding one gives this poll its own
                // number, counted from 1.
                const uint64_t poll = ActiveTap->polls.fetch_add(1) + 1;
                // Terminate is called before the real receive, so the request arrives while the
                // pass is under way and the rest of that pass still runs.
                if (TThread* thread = ActiveTap->terminateOnPoll.exchange(nullptr)) {
                    thread->Terminate();
                    ActiveTap->pollAtTerminate = poll;
                }
            }
            const ssize_t result =
                RealSocketCalls.recvfrom(fd, buffer, length, flags, address, address_length);
            // An empty datagram gives a result of 0 and is a received datagram like the others. A
            // negative result, such as the one for an empty queue, is neither delayed nor logged.
            if (result >= 0 && ActiveTap) ActiveTap->Hold();
            if (result >= 0 && ActiveTap && ActiveTap->logging.load()) {
                const auto* bytes = static_cast<const uint8_t*>(buffer);
                const auto* source = reinterpret_cast<const sockaddr_in*>(address);
                // With a flag such as MSG_TRUNC the result can be the datagram's full length
                // rather than the bytes stored, so the copy is held to the size of the buffer.
                const size_t kept = std::min(static_cast<size_t>(result), length);
                ActiveTap->Log({TapEvent::Received, fd, LocalPortOf(fd), ntohs(source->sin_port), 0,
                                Bytes(bytes, bytes + kept)});
            }
            return result;
        };
        calls.close = [](int fd) {
            // Logged before the close because the port can be read only while the descriptor is
            // open. Afterwards the number may also belong to another socket.
            if (ActiveTap) ActiveTap->Log({TapEvent::Closed, fd, LocalPortOf(fd), 0, 0, {}});
            return RealSocketCalls.close(fd);
        };
        calls.recvmsg = [](int fd, msghdr* message, int flags) {
            // Counts as a poll just as recvfrom does, so pass numbers mean the same whichever of
            // the two receive calls the thread's options lead to.
            if (ActiveTap) ActiveTap->polls.fetch_add(1);
            const ssize_t result = RealSocketCalls.recvmsg(fd, message, flags);
            if (result < 0 || !ActiveTap) return result;
            ActiveTap->Hold();
            // Walks the control messages for the kernel's arrival stamp and changes it in place,
            // before the product reads it. Other control messages, such as the one with the
            // arrival address, are left alone.
            for (cmsghdr* entry = CMSG_FIRSTHDR(message); entry != nullptr;
                 entry = CMSG_NXTHDR(message, entry)) {
                if (entry->cmsg_level != SOL_SOCKET || entry->cmsg_type != SCM_TIMESTAMPNS)
                    continue;
                // Gives the entry a type that does not match SCM_TIMESTAMPNS. The message keeps
                // its length and layout, so the product meets an intact control buffer in which
                // the stamp is simply absent.
                if (ActiveTap->removeStamp.load()) entry->cmsg_type = SCM_TIMESTAMP + 1000;
                timespec stamp{};
                // Copied out and back with memcpy because CMSG_DATA does not promise the alignment
                // a timespec needs.
                std::memcpy(&stamp, CMSG_DATA(entry), sizeof stamp);
                // Seconds and nanoseconds are joined into one number before the shift, so that the
                // borrow or carry comes out right when they are split again: 10 s and 200 ns moved
                // by -500 ns becomes 9999999700 ns, that is 9 s and 999999700 ns.
                const int64_t ns = int64_t{stamp.tv_sec} * 1000000000 + stamp.tv_nsec +
                                   ActiveTap->shiftStampNs.load();
                stamp.tv_sec = static_cast<time_t>(ns / 1000000000);
                stamp.tv_nsec = static_cast<long>(ns % 1000000000);
                std::memcpy(CMSG_DATA(entry), &stamp, sizeof stamp);
            }
            if (ActiveTap->logging.load()) {
                // Takes the first buffer of the message as the whole datagram and msg_name as its
                // sender, so the log relies on the product receiving into a single buffer with
                // room for the address.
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
            if (ActiveTap && ActiveTap->logging.load()) {
                const auto* bytes = static_cast<const uint8_t*>(message->msg_iov[0].iov_base);
                const auto* target = static_cast<const sockaddr_in*>(message->msg_name);
                // Logged ahead of the send for the same reason as in sendto. The address field
                // keeps its default of 0 here; the port and the bytes are filled in.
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
                // Counted before the failure switch is looked at, so a wait that is made to fail
                // counts as a wait too.
                ActiveTap->waits.fetch_add(1);
                if (ActiveTap->failWait.load()) {
                    // An error other than EINTR, so it cannot pass for an interrupted wait that
                    // merely needs repeating.
                    errno = ENOMEM;
                    return -1;
                }
            }
            return RealSocketCalls.ppoll(fds, count, timeout, mask);
        };
        return calls;
    }

    // Declared first and so destroyed last. By then the destructor has cleared ActiveTap, and
    // calls through the table go straight to the real functions.
    TScopedSocketCalls FSwap;
    std::mutex FMutex;
    std::vector<TapEvent> FEvents;
};

// A plain socket of the test's own, outside the product's call table.
class UdpPeer {
  public:
    // The address is in host order, and port 0 lets the kernel choose. A failed bind is not fatal
    // here: it shows in Bound(), which a test checks when it asked for a particular port.
    explicit UdpPeer(uint16_t port = 0, uint32_t address = INADDR_LOOPBACK) {
        FFd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in record{};
        record.sin_family = AF_INET;
        record.sin_addr.s_addr = htonl(address);
        record.sin_port = htons(port);
        FBound = ::bind(FFd, reinterpret_cast<sockaddr*>(&record), sizeof record) == 0;
        FPort = LocalPortOf(FFd);
    }
    ~UdpPeer() { ::close(FFd); }
    // The destructor closes the descriptor, so a copy would close it a second time, perhaps after
    // the number had gone to another socket.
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
    // Waits against a fixed end time, so repeated wake-ups do not stretch the limit. The clock is
    // checked after the poll, which means that even a limit of zero takes one look at the queue.
    std::optional<Received> Receive(std::chrono::milliseconds limit = Deadline) const {
        const auto end = SteadyClock::now() + limit;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now());
            pollfd entry{FFd, POLLIN, 0};
            // The remaining time is held at zero or above, because poll takes a negative timeout
            // as a wait without end.
            if (::poll(&entry, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) > 0) {
                // Larger than the biggest UDP payload, so the size a test sees is the size that
                // was sent and not a cut one.
                std::vector<uint8_t> buffer(65536);
                sockaddr_in source{};
                socklen_t length = sizeof source;
                // MSG_DONTWAIT keeps a wake-up that turns out to have no datagram from blocking
                // past the limit; the loop then goes back to poll.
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

// A port that was free a moment ago.
uint16_t FreePort() {
    // The temporary socket is closed before the caller gets the number, so the port can be bound
    // again. Two calls in a row may return the same port, which is why a test that needs two
    // different ones holds both sockets open together.
    return UdpPeer().Port();
}

// A ping thread with what its start and stop events reported. The counts and the port are atomics
// because the event handlers write them while the test reads them.
struct Runner {
    std::unique_ptr<TpingTest> thread = std::make_unique<TpingTest>();
    std::atomic<int> started{0};
    std::atomic<int> stopped{0};
    std::atomic<uint16_t> port{0};
};

// Runs ping threads against the recording call table. SetUp prepares the shared round trip and the
// timing and socket units, Launch configures and starts a thread, and TearDown stops whatever is
// still running. The threads use the tap, the clock and the global record, so those have to
// outlive them.
class PingTestThread : public ::testing::Test {
  protected:
    void SetUp() override {
        // The record is created only if it is missing, and the flag makes TearDown destroy it only
        // in that case.
        if (PingData == nullptr) {
            UnitPingData::Initialize();
            FCreatedPingData = true;
        }
        UnitTiming_version_0_7::Initialize();
        WinsockStart();
        StoreRoundTrip(Sentinel);
    }
    void TearDown() override {
        // Threads are stopped and destroyed before the clock, the socket unit and the global
        // record go, since a running thread uses all of these. A test may have stopped a runner
        // already; Stop accepts that.
        for (auto& runner : FRunners) Stop(*runner);
        FRunners.clear();
        FClock.reset();
        WinsockStop();
        if (FCreatedPingData) UnitPingData::Finalize();
    }

    // Starts a thread aimed at 127.0.0.1. A receive port of "0" leaves the choice to the kernel,
    // and the real number is in runner.port once the thread has started. With waitForStart false
    // the port may still be 0 on return.
    Runner& Launch(const std::string& destPort, const std::string& receivePort = "0",
                   bool waitForStart = true,
                   const std::function<void(TpingTest&)>& configure = {}) {
        // Each runner has its own heap allocation because the handlers below keep a reference to
        // it, and the vector moves its elements when it grows.
        FRunners.push_back(std::make_unique<Runner>());
        Runner& runner = *FRunners.back();
        runner.thread->OnTestStarted = [this, &runner](TObject*) {
            // The port is stored before the event is logged and before the count goes up, so a
            // test that has seen started reach 1 reads the final port.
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
        // Runs after the defaults above and before Resume, so a test can replace the handlers or
        // the socket settings without racing the thread.
        if (configure) configure(*runner.thread);
        runner.thread->Resume();
        if (waitForStart) {
            EXPECT_TRUE(WaitUntil([&] { return runner.started.load() == 1; }));
        }
        return runner;
    }

    static bool WaitForFinish(Runner& runner) {
        return WaitUntil([&] { return runner.thread->Finished(); });
    }

    // Can be called again for a thread that has finished, and does nothing for a runner whose
    // thread was destroyed. TearDown depends on both, as it stops each runner whatever the test
    // did with it.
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
        // The expectations record what was wrong with the datagram, while the empty result lets
        // the caller end the test with an ASSERT instead of reading a stamp that is not there.
        auto got = peer.Receive();
        if (!got) return std::nullopt;
        EXPECT_TRUE(tap.WaitForPolls(2));
        EXPECT_EQ(got->from, from);
        EXPECT_EQ(got->data.size(), 5u);
        if (got->data.size() != 5 || got->data[0] != PingRequest) return std::nullopt;
        return got->data;
    }

    // Declared ahead of the runners and so destroyed after them: the event handlers log into it
    // until their thread has ended.
    Tap tap;
    std::optional<FakeClock> FClock;
    std::vector<std::unique_ptr<Runner>> FRunners;
    bool FCreatedPingData = false;
};

TEST_F(PingTestThread, PointedAtItsOwnReceivePortMeasuresItsLoopbackPath) {
    const uint16_t port = FreePort();
    const std::string text = std::to_string(port);
    Launch(text, text);

    // Storing the round trip is the end of the exchange, so once the value has changed, the four
    // steps checked below are already in the log.
    ASSERT_TRUE(WaitUntil([] { return ReadRoundTrip() != Sentinel; }));
    EXPECT_LT(ReadRoundTrip(), 1000000u);  // far below the one-second cadence
    EXPECT_TRUE(tap.Has(TapEvent::Sent, port, port, PingRequest));
    EXPECT_TRUE(tap.Has(TapEvent::Received, port, port, PingRequest));
    EXPECT_TRUE(tap.Has(TapEvent::Sent, port, port, PingReply));
    EXPECT_TRUE(tap.Has(TapEvent::Received, port, port, PingReply));
}

TEST_F(PingTestThread, TwoInstancesPointedAtEachOtherMeasureAndAnswerEachOther) {
    uint16_t a = 0, b = 0;
    {
        UdpPeer first, second;  // held together, so the two ports differ
        a = first.Port();
        b = second.Port();
    }
    Launch(std::to_string(b), std::to_string(a));
    Launch(std::to_string(a), std::to_string(b));

    // Both threads store into the one global record, so its value cannot tell who measured what.
    // The log can: the request goes out and arrives, then the answer goes back and arrives.
    const auto measuredBy = [&](uint16_t self, uint16_t other) {
        return tap.Has(TapEvent::Sent, self, other, PingRequest) &&
               tap.Has(TapEvent::Received, other, self, PingRequest) &&
               tap.Has(TapEvent::Sent, other, self, PingReply) &&
               tap.Has(TapEvent::Received, self, other, PingReply);
    };
    EXPECT_TRUE(WaitUntil([&] { return measuredBy(a, b); }));
    EXPECT_TRUE(WaitUntil([&] { return measuredBy(b, a); }));
    EXPECT_NE(ReadRoundTrip(), Sentinel);
    EXPECT_LT(ReadRoundTrip(), 1000000u);
}

TEST_F(PingTestThread, AnswersAThirdSocketThereAndKeepsSendingItsRequestsToItsDestination) {
    FClock.emplace();
    FakeClock::SetMilliseconds(5000);
    // The third sits on another address than the destination's 127.0.0.1, and a
    // decoy on 127.0.0.1 holds the third's port: only the source address tells them apart.
    UdpPeer destination, third(0, INADDR_LOOPBACK + 1);
    UdpPeer decoy(third.Port());
    ASSERT_TRUE(third.Bound() && decoy.Bound());
    Runner& runner = Launch(destination.PortText());
    ASSERT_TRUE(NextRequest(destination, runner.port));

    third.SendTo(runner.port, Datagram(PingRequest, 0x11223344u));
    auto answer = third.Receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->from, runner.port);
    EXPECT_EQ(answer->data, Datagram(PingReply, 0x11223344u));  // the stamp goes back untouched
    EXPECT_FALSE(decoy.Receive(20ms)) << "the answer went to the destination's address";

    // The clock has stood at 5000 ms so far, so this is the first moment at which another request
    // is due. It shows that answering the third socket did not change the destination.
    FakeClock::SetMilliseconds(6000);
    auto second = NextRequest(destination, runner.port);
    ASSERT_TRUE(second);
    EXPECT_EQ(StampOf(*second), 6000000u);
    EXPECT_FALSE(third.Receive(20ms)) << "a request went to the last requester";
}

TEST_F(PingTestThread, AReplyFromAnySenderStoresNowMinusItsStamp) {
    FClock.emplace();
    UdpPeer destination, stranger;
    Runner& runner = Launch(destination.PortText());

    struct Row {
        uint64_t nowMicroseconds;
        uint32_t stamp;
        bool fromDestination;
        uint32_t expected;
    };
    // Expected values follow unsigned 32-bit subtraction. Now 100 with stamp 110 gives -10, which
    // is 4294967286. Now wrap + 50 keeps 50 in its low 32 bits, and 50 minus 4294967196 wraps
    // round to 150. In the last row 7 minus 4294967295 gives 8.
    const Row rows[] = {
        {1000000, 999000, false, 1000},
        {1000000, 999000, true, 1000},
        {5000000, 5000000, false, 0},
        {100, 110, false, 4294967286u},  // a stamp ahead of the clock is stored as it comes
        {MicrosecondWrap + 50, 4294967196u, true, 150},
        {3 * MicrosecondWrap + 7, 4294967295u, false, 8},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "now " << row.nowMicroseconds << " stamp " << row.stamp);
        // Needed for each row: the second one expects the same 1000 as the first and would
        // otherwise pass on the value left behind.
        StoreRoundTrip(Sentinel);
        FakeClock::SetMicroseconds(row.nowMicroseconds);
        const UdpPeer& sender = row.fromDestination ? destination : stranger;
        sender.SendTo(runner.port, Datagram(PingReply, row.stamp));
        EXPECT_TRUE(WaitUntil([&] { return ReadRoundTrip() == row.expected; }))
            << "stored " << ReadRoundTrip();
    }
}

TEST_F(PingTestThread, StampsLeastSignificantByteFirstAndALateReplyYieldsItsOwnRoundTrip) {
    FClock.emplace();
    // The four bytes all differ, so a wrong byte order cannot pass unnoticed.
    const uint32_t firstStamp = 0x0A0B0C0Du;
    FakeClock::SetMicroseconds(firstStamp);
    UdpPeer destination;
    Runner& runner = Launch(destination.PortText());

    auto first = NextRequest(destination, runner.port);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (Bytes{PingRequest, 0x0D, 0x0C, 0x0B, 0x0A}));

    FakeClock::SetMicroseconds(firstStamp + 1000000ull);
    auto second = NextRequest(destination, runner.port);
    ASSERT_TRUE(second);
    EXPECT_EQ(StampOf(*second), firstStamp + 1000000u);

    FakeClock::SetMicroseconds(firstStamp + 1000250ull);
    // The first request is answered after the second has gone out. The result is 1000250, measured
    // from the stamp in the reply; a thread that remembered its last send would have stored 250.
    destination.SendTo(runner.port, Datagram(PingReply, StampOf(*first)));
    EXPECT_TRUE(WaitUntil([] { return ReadRoundTrip() == 1000250u; })) << ReadRoundTrip();
    destination.SendTo(runner.port, Datagram(PingReply, StampOf(*second)));
    EXPECT_TRUE(WaitUntil([] { return ReadRoundTrip() == 250u; })) << ReadRoundTrip();
}

TEST_F(PingTestThread, OtherKindsAndOtherSizesAreNeitherAnsweredNorCounted) {
    FClock.emplace();
    FakeClock::SetMicroseconds(10000000);
    UdpPeer destination, sender;
    Runner& runner = Launch(destination.PortText());
    ASSERT_TRUE(NextRequest(destination, runner.port));

    // A short datagram leaves the bytes of the previous one in the buffer, which
    // is a reply here; that would be counted (or, after a request, answered).
    std::vector<Bytes> rows;
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    // Kinds 0 and 1 are left out as they are the request and the reply.
    for (int kind = 2; kind <= 255; ++kind)
        rows.push_back(Datagram(static_cast<uint8_t>(kind), 1234));
    rows.push_back({});
    for (uint8_t kind : {PingRequest, PingReply}) {
        // The neighbours of the valid size 5 come first. 1472 is the largest payload in a
        // 1500-byte Ethernet packet after 28 bytes of IP and UDP headers, and 65507 the largest
        // that UDP over IPv4 can carry.
        for (size_t size : {1, 2, 3, 4, 6, 7, 64, 1472, 65507}) {
            Bytes row(size, 0x42);
            row[0] = kind;
            rows.push_back(row);
        }
    }

    // Raised for each row, so the answer to an earlier marker cannot be taken for the current one.
    uint32_t marker = 0xC0FFEE00u;
    for (const Bytes& junk : rows) {
        SCOPED_TRACE(testing::Message()
                     << "size " << junk.size() << " kind " << (junk.empty() ? -1 : junk[0]));
        StoreRoundTrip(Sentinel);
        sender.SendTo(runner.port, junk);
        // Datagrams are handled in order, so the answer to this marker comes
        // after anything the junk would have caused.
        sender.SendTo(runner.port, Datagram(PingRequest, ++marker));
        auto answer = sender.Receive();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->data, Datagram(PingReply, marker));
        EXPECT_EQ(ReadRoundTrip(), Sentinel);
    }
}

TEST_F(PingTestThread, SendsTheFirstRequestAtOnceAndTheNextAfterAThousandMilliseconds) {
    FClock.emplace();
    UdpPeer destination;
    // Chosen around the point where a 32-bit count of milliseconds wraps. From wrap - 300 the next
    // request is due at 700 past the wrap, from wrap - 1000 exactly on it, and the last start is
    // the highest value before it.
    const uint64_t starts[] = {5000, 4294967296ull - 300, 4294967296ull - 1000, 4294967295ull};
    for (const uint64_t start : starts) {
        SCOPED_TRACE(testing::Message() << "start " << start << " ms");
        FakeClock::SetMilliseconds(start);
        const size_t before = tap.Events().size();
        Runner& runner = Launch(destination.PortText());

        auto first = NextRequest(destination, runner.port);
        ASSERT_TRUE(first);
        // The stamp is the low 32 bits of the microseconds. 5000 ms gives 5000000, while
        // 4294967295 ms times 1000 is cut to 4294966296.
        EXPECT_EQ(StampOf(*first), static_cast<uint32_t>(start * 1000));
        std::vector<TapEvent> started, sent;
        for (const TapEvent& event : tap.EventsSince(before)) {
            if (event.local != runner.port) continue;
            if (event.what == TapEvent::Started) started.push_back(event);
            if (event.what == TapEvent::Sent) sent.push_back(event);
        }
        ASSERT_EQ(started.size(), 1u);
        ASSERT_FALSE(sent.empty());
        // The Started event carries the number of polls before the loop. The first pass adds one
        // poll and then sends, so a difference of exactly one means that no pass went by without
        // the request.
        EXPECT_EQ(sent.front().polls, started.front().polls + 1) << "not on the first pass";

        for (const uint64_t last : {start, start + 1000}) {
            // One millisecond short of due. The thousand polls that follow give the thread ample
            // passes in which a request sent too early would show.
            FakeClock::SetMilliseconds(last + 999);
            ASSERT_TRUE(tap.WaitForPolls(1000));
            EXPECT_FALSE(destination.Receive(5ms)) << "sent before 1000 ms had passed";
            FakeClock::SetMilliseconds(last + 1000);
            auto next = NextRequest(destination, runner.port);
            ASSERT_TRUE(next);
            EXPECT_EQ(StampOf(*next), static_cast<uint32_t>((last + 1000) * 1000));
        }
        // Stopped before the clock jumps to the next start, or this thread would send to the same
        // destination as the next one.
        Stop(runner);
    }
}

// The next request is timed from the reading after the last send, not on a
// fixed grid, which would send again at once after a late request.
TEST_F(PingTestThread, ALateRequestPutsTheNextOneAThousandMillisecondsAfterIt) {
    FClock.emplace();
    FakeClock::SetMilliseconds(5000);
    UdpPeer destination;
    Runner& runner = Launch(destination.PortText());
    ASSERT_TRUE(NextRequest(destination, runner.port));

    FakeClock::SetMilliseconds(7500);
    auto late = NextRequest(destination, runner.port);
    ASSERT_TRUE(late);
    EXPECT_EQ(StampOf(*late), 7500000u);
    // On a fixed grid of 6000, 7000 and 8000 ms a request would have gone out by now. Counted from
    // the late one at 7500, the next is due at 8500.
    FakeClock::SetMilliseconds(8499);
    ASSERT_TRUE(tap.WaitForPolls(1000));
    EXPECT_FALSE(destination.Receive(5ms)) << "sent before 1000 ms had passed since 7500 ms";
    FakeClock::SetMilliseconds(8500);
    auto next = NextRequest(destination, runner.port);
    ASSERT_TRUE(next);
    EXPECT_EQ(StampOf(*next), 8500000u);
}

// A pass that handled a datagram still sends the request that has come due: the
// second is up while the pass answers a request (then stores a reply), so the
// request leaves on that very pass, not on a later one without a datagram.
TEST_F(PingTestThread, APassThatHandledADatagramStillSendsTheRequestThatIsDue) {
    FClock.emplace();
    FakeClock::SetMilliseconds(5000);
    UdpPeer destination, requester;
    // The handlers move the clock from inside the pass, after its receive and ahead of its check
    // for a due request. The test thread could not hit that point reliably from outside.
    Runner& runner = Launch(destination.PortText(), "0", true, [](TpingTest& thread) {
        thread.OnRequestAnswered = [](TpingTest*, const TEndpoint&, bool) {
            FakeClock::SetMilliseconds(6000);
        };
        thread.OnReplyMeasured = [](TpingTest*, uint32_t, uint32_t, const TEndpoint&) {
            FakeClock::SetMilliseconds(7000);
        };
    });
    ASSERT_TRUE(NextRequest(destination, runner.port));
    for (const uint8_t kind : {PingRequest, PingReply}) {
        SCOPED_TRACE(kind == PingRequest ? "answered a request" : "stored a reply");
        const size_t before = tap.Events().size();
        requester.SendTo(runner.port, Datagram(kind, 1));
        auto next = NextRequest(destination, runner.port);
        ASSERT_TRUE(next);
        EXPECT_EQ(StampOf(*next), kind == PingRequest ? 6000000u : 7000000u);
        std::optional<uint64_t> handledOn, sentOn;
        for (const TapEvent& event : tap.EventsSince(before)) {
            if (event.local != runner.port) continue;
            if (event.what == TapEvent::Received && event.peer == requester.Port())
                handledOn = event.polls;
            if (event.what == TapEvent::Sent && event.peer == destination.Port())
                sentOn = event.polls;
        }
        ASSERT_TRUE(handledOn && sentOn);
        EXPECT_EQ(*sentOn, *handledOn) << "the request waited for a pass without a datagram";
    }
}

TEST_F(PingTestThread, AStampJustBeforeTheMicrosecondWrapYieldsTheRightRoundTrip) {
    FClock.emplace();
    FakeClock::SetMicroseconds(MicrosecondWrap - 100);
    UdpPeer destination;
    Runner& runner = Launch(destination.PortText());
    auto request = NextRequest(destination, runner.port);
    ASSERT_TRUE(request);
    EXPECT_EQ(StampOf(*request), MicrosecondWrap - 100);

    FakeClock::SetMicroseconds(MicrosecondWrap + 50);
    // The thread's own request is sent back, with the kind changed to a reply. The stamp is thus
    // the one it wrote before the wrap: 100 microseconds up to the wrap and 50 after it make 150.
    Bytes reply = *request;
    reply[0] = PingReply;
    destination.SendTo(runner.port, reply);
    EXPECT_TRUE(WaitUntil([] { return ReadRoundTrip() == 150u; })) << ReadRoundTrip();
}

TEST_F(PingTestThread, WithoutACounterOnlyTheFirstRequestIsSent) {
    FClock.emplace(false);
    FakeNanoseconds = 7000000000;  // would be read, were the counter used
    UdpPeer destination;
    Runner& runner = Launch(destination.PortText());
    auto request = NextRequest(destination, runner.port);
    ASSERT_TRUE(request);
    EXPECT_EQ(StampOf(*request), 0u);

    // Without a counter the clock reads 0 on each pass, so a thousand milliseconds never go by and
    // no second request falls due.
    ASSERT_TRUE(tap.WaitForPolls(20000));
    EXPECT_FALSE(destination.Receive(5ms));
    Bytes reply = *request;
    reply[0] = PingReply;
    destination.SendTo(runner.port, reply);
    // 0 minus a stamp of 0 is stored as 0. This can be told from "nothing stored" only because the
    // sentinel is not zero.
    EXPECT_TRUE(WaitUntil([] { return ReadRoundTrip() == 0u; })) << ReadRoundTrip();
    EXPECT_EQ(FakeCounterReads.load(), 0u);
}

TEST_F(PingTestThread, StartedComesBeforeAnySendAndStoppedBeforeTheSocketCloses) {
    UdpPeer destination;
    Runner& runner = Launch(destination.PortText());
    ASSERT_TRUE(NextRequest(destination, runner.port));
    Stop(runner);

    EXPECT_EQ(runner.started.load(), 1);
    EXPECT_EQ(runner.stopped.load(), 1);
    const auto events = tap.Events();
    // Gives the position of the first such event of this socket, or the size of the log if there
    // is none.
    auto index = [&](TapEvent::What what) {
        for (size_t i = 0; i < events.size(); ++i)
            if (events[i].what == what && events[i].local == runner.port) return i;
        return events.size();
    };
    // Without this check a missing Sent event would have the log's size as its position, and the
    // comparison with Started would pass for nothing.
    ASSERT_LT(index(TapEvent::Sent), events.size());
    EXPECT_LT(index(TapEvent::Started), index(TapEvent::Sent));
    ASSERT_EQ(tap.Of(TapEvent::Closed, runner.port).size(), 1u);
    EXPECT_LT(index(TapEvent::Stopped), index(TapEvent::Closed));
}

TEST_F(PingTestThread, ATerminationRequestEndsTheLoopWithinOnePass) {
    UdpPeer destination;
    Runner& runner = Launch(destination.PortText());
    ASSERT_TRUE(NextRequest(destination, runner.port));

    // Asked during a pass, in the middle of its receive poll: no further poll follows.
    tap.terminateOnPoll = runner.thread.get();
    ASSERT_TRUE(WaitForFinish(runner));
    EXPECT_EQ(tap.polls.load(), tap.pollAtTerminate.load());
    EXPECT_EQ(runner.stopped.load(), 1);
}

TEST_F(PingTestThread, ASocketThatFailsToOpenRaisesNoEventSendsNothingAndIsNotLeaked) {
    // Bound to every local address, so the port is taken whichever interface address the ping
    // socket tries to bind.
    UdpPeer holder(0, INADDR_ANY);
    ASSERT_TRUE(holder.Bound());
    struct Row {
        const char* cause;
        bool failBlocking;
        std::string receivePort;
        bool failArrivalAddress = false;
    };
    const Row rows[] = {
        {"port held by another socket", false, holder.PortText()},
        {"non-blocking mode refused", true, "0"},
        {"arrival address refused", false, "0", true},
    };
    UdpPeer destination;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.cause);
        tap.failBlocking = row.failBlocking;
        // Copied from the table in use, which is the tap's, so the log goes on working while the
        // request for the arrival address is refused.
        TSocketCalls refusing = SocketCalls;
        refusing.setsockopt = [](int fd, int level, int name, const void* value, socklen_t length) {
            if (level == IPPROTO_IP && name == IP_PKTINFO) return -1;
            return RealSocketCalls.setsockopt(fd, level, name, value, length);
        };
        std::optional<TScopedSocketCalls> refuse;
        if (row.failArrivalAddress) refuse.emplace(SocketCalls, refusing);
        const size_t before = tap.Events().size();
        // Does not wait for the start, because a socket that fails to open raises no start event
        // and the wait would run into its deadline.
        Runner& runner = Launch(destination.PortText(), row.receivePort, false, [&](TpingTest& t) {
            if (row.failArrivalAddress) t.SetOptions({.AnswerOnlyUnicast = true});
        });
        ASSERT_TRUE(WaitForFinish(runner));
        EXPECT_EQ(runner.started.load(), 0);
        EXPECT_EQ(runner.stopped.load(), 0);
        EXPECT_FALSE(destination.Receive(20ms));

        const auto events = tap.EventsSince(before);
        std::vector<int> created, closed;
        for (const TapEvent& event : events) {
            EXPECT_NE(event.what, TapEvent::Sent);
            EXPECT_NE(event.what, TapEvent::Received);
            // Compared by descriptor and not by port, since a socket that failed before or in its
            // bind has no port to be found by.
            if (event.what == TapEvent::Created) created.push_back(event.fd);
            if (event.what == TapEvent::Closed) closed.push_back(event.fd);
        }
        ASSERT_EQ(created.size(), 1u);
        EXPECT_EQ(closed, created) << "the created socket is closed exactly once";
        tap.failBlocking = false;
    }
    EXPECT_EQ(tap.polls.load(), 0u);
}

TEST_F(PingTestThread, AnIdleWaitBlocksInTheKernelYetAnswersAndSendsOnTime) {
    FClock.emplace();
    FakeClock::SetMilliseconds(5000);
    UdpPeer destination, requester;
    Runner& runner = Launch(destination.PortText(), "0", true,
                            [](TpingTest& thread) { thread.SetOptions({.IdleWaitMs = 5}); });
    ASSERT_TRUE(NextRequest(destination, runner.port));

    // A polling loop makes many thousands of receive calls in this time.
    const uint64_t polls = tap.polls.load();
    // Real time passes while the fake clock stands still, so nothing falls due. With waits of 5 ms
    // there is room for about 40 in this period.
    std::this_thread::sleep_for(200ms);
    EXPECT_LT(tap.polls.load() - polls, 200u) << "an idle test still polls";

    requester.SendTo(runner.port, Datagram(PingRequest, 9));
    auto answer = requester.Receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->data, Datagram(PingReply, 9));
    FakeClock::SetMilliseconds(6000);
    auto next = NextRequest(destination, runner.port);
    ASSERT_TRUE(next);
    EXPECT_EQ(StampOf(*next), 6000000u);
}

TEST_F(PingTestThread, DestroyingARunningTestStopsItAndClosesItsSocket) {
    UdpPeer destination;
    Runner& runner = Launch(destination.PortText());
    ASSERT_TRUE(NextRequest(destination, runner.port));

    std::atomic<bool> destroyed{false};
    // The destruction runs on a thread of its own, so that one that hangs can be reported by the
    // test instead of hanging it too. The Runner itself stays alive, so the stop handler still has
    // its counters.
    std::thread destroyer([&] {
        runner.thread.reset();
        destroyed = true;
    });
    if (!WaitUntil([&] { return destroyed.load(); })) {
        std::fprintf(stderr, "destroying a running test did not return\n");
        std::abort();
    }
    destroyer.join();
    EXPECT_EQ(runner.stopped.load(), 1);
    EXPECT_EQ(tap.Of(TapEvent::Closed, runner.port).size(), 1u);
}

TEST_F(PingTestThread, AFloodOfEveryKindAndSizeFromManySendersDoesNotStopIt) {
    UdpPeer destination;
    Runner& runner = Launch(destination.PortText());
    // The flood would otherwise copy a great many datagrams into the log, and the copying would
    // slow the thread under test.
    tap.logging = false;

    std::vector<std::thread> senders;
    for (int s = 0; s < 4; ++s) {
        senders.emplace_back([port = runner.port.load(), s] {
            // A fixed seed per sender makes the contents repeatable, though not the order in which
            // the senders' datagrams arrive.
            std::mt19937 random(static_cast<uint32_t>(s));
            std::vector<std::unique_ptr<UdpPeer>> sockets;
            for (int i = 0; i < 8; ++i) sockets.push_back(std::make_unique<UdpPeer>());
            const auto end = SteadyClock::now() + 300ms;
            while (SteadyClock::now() < end) {
                // A quarter of the datagrams are given the valid size of 5, the others a size from
                // 0 to 1599. Together with the kinds forced to 0 or 1 below, this gets some of
                // them past the checks and into the handling code.
                const size_t size = random() % 4 == 0 ? 5 : random() % 1600;
                Bytes data(size);
                for (auto& byte : data) byte = static_cast<uint8_t>(random());
                if (size > 0 && random() % 2 == 0) data[0] = static_cast<uint8_t>(random() % 2);
                sockets[random() % sockets.size()]->SendTo(port, data);
            }
        });
    }
    for (auto& sender : senders) sender.join();
    EXPECT_FALSE(runner.thread->Finished());

    UdpPeer probe;
    bool answered = false;
    const auto end = SteadyClock::now() + Deadline;
    while (!answered && SteadyClock::now() < end) {
        // Sent again on each round because the receive queue may still be full from the flood, and
        // loopback drops what does not fit.
        probe.SendTo(runner.port, Datagram(PingRequest, 77));
        auto got = probe.Receive(50ms);
        answered = got && got->data == Datagram(PingReply, 77);
    }
    EXPECT_TRUE(answered);
    runner.thread->Terminate();
    EXPECT_TRUE(WaitForFinish(runner));
}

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
        // The handlers share ownership of this object, so it lives as long as the thread keeps
        // them. This requires the object to be held by a shared_ptr already.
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

TEST_F(PingTestThread, ObserversSeeEachRequestReplyAndAnswerWithItsStampAndSender) {
    FClock.emplace();
    FakeClock::SetMilliseconds(5000);
    UdpPeer destination;
    auto observed = std::make_shared<Observed>();
    Runner& runner = Launch(destination.PortText(), "0", true,
                            [&](TpingTest& thread) { observed->Attach(thread); });
    auto request = NextRequest(destination, runner.port);
    ASSERT_TRUE(request);

    FakeClock::SetMicroseconds(5000250);
    Bytes reply = *request;
    reply[0] = PingReply;
    destination.SendTo(runner.port, reply);
    // Waits until the reply has been handled before sending the request, so that the order of the
    // observed events is fixed and can be compared as a whole.
    ASSERT_TRUE(WaitUntil([] { return ReadRoundTrip() == 250u; })) << ReadRoundTrip();
    destination.SendTo(runner.port, Datagram(PingRequest, 0xABCDu));
    ASSERT_TRUE(destination.Receive());
    EXPECT_TRUE(WaitUntil([&] { return observed->Get().size() >= 3; }));

    const std::string peer =
        std::to_string(INADDR_LOOPBACK) + ":" + std::to_string(destination.Port());
    EXPECT_EQ(observed->Get(),
              (std::vector<std::string>{"sent 5000000", "reply 5000000 250 from " + peer,
                                        "answered " + peer}));
}

TEST_F(PingTestThread, RespondOnlyAnswersEveryRequestAndSendsNoneOfItsOwn) {
    FClock.emplace();
    FakeClock::SetMilliseconds(5000);
    UdpPeer destination, requester;
    auto observed = std::make_shared<Observed>();
    Runner& runner = Launch(destination.PortText(), "0", true, [&](TpingTest& thread) {
        thread.SetOptions({.RespondOnly = true});
        observed->Attach(thread);
    });
    for (const uint64_t ms : {5000, 6000, 9000}) {
        // Walks over two moments at which a request would be due, 6000 and 9000 ms, besides the
        // one that otherwise goes out at the start.
        FakeClock::SetMilliseconds(ms);
        ASSERT_TRUE(tap.WaitForPolls(1000));
    }
    EXPECT_FALSE(destination.Receive(20ms)) << "a respond-only test sent a request";

    requester.SendTo(runner.port, Datagram(PingRequest, 42));
    auto answer = requester.Receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->data, Datagram(PingReply, 42));
    EXPECT_EQ(tap.Of(TapEvent::Sent, runner.port).size(), 1u);
    // The observer runs after the answer's send, so it may trail the answer.
    EXPECT_TRUE(WaitUntil([&] { return !observed->Get().empty(); }));
    EXPECT_EQ(observed->Get(),
              (std::vector<std::string>{"answered " + std::to_string(INADDR_LOOPBACK) + ":" +
                                        std::to_string(requester.Port())}));
}

// Warm off and on alike: the same requests at the same times, the same answers and
// round trips; with warm on, empty datagrams go to the test's own socket only, the
// one before each request in the request's own pass, and are dropped on receipt.
TEST_F(PingTestThread, WarmPathsKeepsItsDatagramsToItselfAndChangesNothingOnTheWire) {
    for (const bool warm : {false, true}) {
        SCOPED_TRACE(warm ? "warm" : "cold");
        FClock.emplace();
        FakeClock::SetMilliseconds(5000);
        StoreRoundTrip(Sentinel);
        UdpPeer destination, requester;
        auto observed = std::make_shared<Observed>();
        const size_t before = tap.Events().size();
        Runner& runner = Launch(destination.PortText(), "0", true, [&](TpingTest& thread) {
            thread.SetOptions({.WarmPaths = warm});
            observed->Attach(thread);
        });
        auto first = NextRequest(destination, runner.port);
        ASSERT_TRUE(first);
        // Each step is a pass or more with a millisecond gone: a warming datagram is due.
        for (const uint64_t ms : {5001, 5002, 5500, 5999}) {
            FakeClock::SetMilliseconds(ms);
            ASSERT_TRUE(tap.WaitForPolls(50));
        }
        EXPECT_FALSE(destination.Receive(5ms)) << "a request before 1000 ms had passed";
        requester.SendTo(runner.port, Datagram(PingRequest, 31));
        auto answer = requester.Receive();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->data, Datagram(PingReply, 31));
        // A reply to the first request, stamped 5000000, stores 999250 here. The step is a quarter
        // of a millisecond after 5999 ms, so neither a request nor another warming datagram falls
        // due, which keeps the expected count at six.
        FakeClock::SetMicroseconds(5999250);
        Bytes reply = *first;
        reply[0] = PingReply;
        destination.SendTo(runner.port, reply);
        ASSERT_TRUE(WaitUntil([] { return ReadRoundTrip() == 999250u; })) << ReadRoundTrip();
        FakeClock::SetMilliseconds(6000);
        auto second = NextRequest(destination, runner.port);
        ASSERT_TRUE(second);
        EXPECT_EQ(StampOf(*second), 6000000u);
        // Gives the warming datagram sent along with the second request time to come back, as sent
        // and received ones are compared by number below.
        ASSERT_TRUE(tap.WaitForPolls(50));
        Stop(runner);
        EXPECT_FALSE(destination.Receive(5ms)) << "the destination got more than requests";
        EXPECT_FALSE(requester.Receive(5ms)) << "the requester got more than its answer";

        const std::string fromRequester =
            std::to_string(INADDR_LOOPBACK) + ":" + std::to_string(requester.Port());
        const std::string fromDestination =
            std::to_string(INADDR_LOOPBACK) + ":" + std::to_string(destination.Port());
        EXPECT_EQ(observed->Get(),
                  (std::vector<std::string>{"sent 5000000", "answered " + fromRequester,
                                            "reply 5000000 999250 from " + fromDestination,
                                            "sent 6000000"}));

        std::vector<uint64_t> requestPasses, warmPasses;
        size_t warmReceived = 0;
        for (const TapEvent& event : tap.EventsSince(before)) {
            if (event.local != runner.port) continue;
            // A warming datagram is one byte long, which tells it from the five-byte requests and
            // replies.
            if (event.what == TapEvent::Received && event.data.size() == 1) {
                EXPECT_EQ(event.peer, runner.port);
                ++warmReceived;
            }
            if (event.what != TapEvent::Sent) continue;
            if (event.data.size() == 5) {
                const bool request = event.data[0] == PingRequest;
                EXPECT_EQ(event.peer, request ? destination.Port() : requester.Port());
                if (request) requestPasses.push_back(event.polls);
            } else {
                EXPECT_EQ(event.data.size(), 1u);
                EXPECT_EQ(event.peer, runner.port) << "a warming datagram left the test";
                warmPasses.push_back(event.polls);
            }
        }
        ASSERT_EQ(requestPasses.size(), 2u);
        EXPECT_EQ(warmReceived, warmPasses.size()) << "every warming datagram came back to it";
        if (!warm) {
            EXPECT_TRUE(warmPasses.empty());
        } else {
            // Two before the requests, one for each millisecond step, none more.
            EXPECT_EQ(warmPasses.size(), 2u + 4u);
            for (const uint64_t pass : requestPasses)
                EXPECT_TRUE(std::find(warmPasses.begin(), warmPasses.end(), pass) !=
                            warmPasses.end())
                    << "no warming datagram in the pass of the request at poll " << pass;
        }
        // Same order as in TearDown: the thread goes before the clock it reads.
        FRunners.clear();
        FClock.reset();
    }
}

// A plain socket of the test's own that can broadcast on loopback and says
// which address an answer came from.
class AddressedPeer {
  public:
    AddressedPeer() {
        FFd = ::socket(AF_INET, SOCK_DGRAM, 0);
        // Without SO_BROADCAST the kernel refuses a send to a broadcast address.
        const int on = 1;
        ::setsockopt(FFd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        sockaddr_in record{};
        record.sin_family = AF_INET;
        record.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(FFd, reinterpret_cast<sockaddr*>(&record), sizeof record);
    }
    ~AddressedPeer() { ::close(FFd); }
    AddressedPeer(const AddressedPeer&) = delete;
    AddressedPeer& operator=(const AddressedPeer&) = delete;

    void SendTo(uint32_t address, uint16_t port, const Bytes& data) const {
        sockaddr_in record{};
        record.sin_family = AF_INET;
        record.sin_addr.s_addr = htonl(address);
        record.sin_port = htons(port);
        ::sendto(FFd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&record),
                 sizeof record);
    }
    struct Answer {
        Bytes data;
        uint32_t from;  // host order
    };
    // Makes a single poll, so a wake-up without a datagram ends it early with an empty result. The
    // small buffer is enough for the five-byte answers.
    std::optional<Answer> Receive(std::chrono::milliseconds limit = Deadline) const {
        pollfd entry{FFd, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
        uint8_t buffer[64];
        sockaddr_in source{};
        socklen_t length = sizeof source;
        const ssize_t count = ::recvfrom(FFd, buffer, sizeof buffer, MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&source), &length);
        if (count < 0) return std::nullopt;
        return Answer{Bytes(buffer, buffer + count), ntohl(source.sin_addr.s_addr)};
    }

  private:
    int FFd = -1;
};

// What a self-changing event saw.
struct SelfChange {
    std::atomic<int> firstCalls{0};
    std::atomic<int> replacementCalls{0};
};

// The handler clears or replaces its own event, then reads its own capture, which
// is on the heap: a handler called in place would read freed memory here.
template <auto Event>
void AttachSelfChanging(TpingTest& thread, const std::shared_ptr<SelfChange>& state, bool replace) {
    (thread.*Event) = [&thread, state, replace, padding = std::string(256, 'p')](auto&&...) {
        // Assigning to the event destroys the handler it holds. Unless the thread calls a copy of
        // its own, the closure that is running, with its captures, is gone from here on.
        if (replace) {
            (thread.*Event) = [state](auto&&...) { ++state->replacementCalls; };
        } else {
            (thread.*Event) = nullptr;
        }
        // The text is too long for a string's inline storage, so it sits on the heap. A damaged
        // capture adds 1000 instead of 1, which the check for exactly one call then reports.
        state->firstCalls += padding.size() == 256 ? 1 : 1000;
    };
}

TEST_F(PingTestThread,
       AnEventThatClearsOrReplacesItselfFinishesItsCallAndTheNextCallSeesTheChange) {
    struct Row {
        const char* name;
        // A plain function pointer, so that the template's instances for events with different
        // signatures fit into one table.
        void (*attach)(TpingTest&, const std::shared_ptr<SelfChange>&, bool);
        int replacementCalls;  // raised this many more times after the first
    };
    const Row rows[] = {
        {"OnTestStarted", AttachSelfChanging<&TpingTest::OnTestStarted>, 0},
        {"OnTestStopped", AttachSelfChanging<&TpingTest::OnTestStopped>, 0},
        {"OnRequestSent", AttachSelfChanging<&TpingTest::OnRequestSent>, 2},  // three requests
        {"OnReplyMeasured", AttachSelfChanging<&TpingTest::OnReplyMeasured>, 1},
        {"OnRequestAnswered", AttachSelfChanging<&TpingTest::OnRequestAnswered>, 1},
    };
    for (const Row& row : rows) {
        for (const bool replace : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (replace ? ", replaced" : ", cleared"));
            FClock.emplace();
            FakeClock::SetMilliseconds(5000);
            UdpPeer destination, requester;
            auto state = std::make_shared<SelfChange>();
            const bool ownsStart = std::string(row.name) == "OnTestStarted";
            const bool ownsStop = std::string(row.name) == "OnTestStopped";
            // In the OnTestStarted row the test's handler takes the place of the one that counts
            // starts, so waiting for the count would run into the deadline. For the same reason
            // the port is taken from the first datagram below.
            Runner& runner = Launch(destination.PortText(), "0", !ownsStart,
                                    [&](TpingTest& thread) { row.attach(thread, state, replace); });
            auto first = destination.Receive();
            ASSERT_TRUE(first);
            ASSERT_TRUE(tap.WaitForPolls(2));  // its readings after the send are taken
            const uint16_t port = first->from;
            // Two rounds make three requests in all, two replies and two answers. The first event
            // of each kind goes to the original handler, which leaves the 2, 1 and 1 calls of the
            // table for the replacement.
            for (int round = 0; round < 2; ++round) {
                FakeClock::SetMilliseconds(5000 + 1000 * (round + 1));
                ASSERT_TRUE(destination.Receive()) << "request " << round + 2;
                ASSERT_TRUE(tap.WaitForPolls(2));
                Bytes reply = first->data;
                reply[0] = PingReply;
                destination.SendTo(port, reply);
                requester.SendTo(port, Datagram(PingRequest, 7));
                ASSERT_TRUE(requester.Receive()) << "answer " << round + 1;
                ASSERT_TRUE(tap.WaitForPolls(4));
            }
            Stop(runner);
            // In the OnTestStopped row the test's handler has replaced the one that counts stops,
            // so 0 is the right number there.
            EXPECT_EQ(runner.stopped.load(), ownsStop ? 0 : 1);
            EXPECT_EQ(state->firstCalls.load(), 1) << "called once, and its capture was intact";
            EXPECT_EQ(state->replacementCalls.load(), replace ? row.replacementCalls : 0);
            FRunners.clear();
            FClock.reset();
        }
    }
}

TEST_F(PingTestThread,
       AnEventThatThrowsStopsTheTestWhichSaysWhyRaisesStoppedOnceAndClosesItsSocket) {
    struct Row {
        const char* event;
        bool standard;  // a std::exception with a text, or anything else
    };
    const char* const events[] = {"OnTestStarted", "OnRequestSent", "OnReplyMeasured",
                                  "OnRequestAnswered", "OnTestStopped"};
    for (const char* event : events) {
        for (const bool standard : {true, false}) {
            const std::string name = event;
            SCOPED_TRACE(name + (standard ? ", std::runtime_error" : ", an int"));
            UdpPeer destination, requester;
            std::atomic<int> stopped{0};
            const size_t before = tap.Events().size();
            const auto fail = [standard] {
                if (standard) throw std::runtime_error("observer broke");
                throw 7;
            };
            // Does not wait for a start: a handler that throws there ends the test before the
            // first request.
            Runner& runner = Launch(destination.PortText(), "0", false, [&](TpingTest& thread) {
                thread.OnTestStopped = [&, fail, name](TObject*) {
                    ++stopped;
                    if (name == "OnTestStopped") fail();
                };
                if (name == "OnTestStarted") thread.OnTestStarted = [fail](TObject*) { fail(); };
                if (name == "OnRequestSent")
                    thread.OnRequestSent = [fail](TpingTest*, uint32_t, bool) { fail(); };
                if (name == "OnReplyMeasured")
                    thread.OnReplyMeasured = [fail](TpingTest*, uint32_t, uint32_t,
                                                    const TEndpoint&) { fail(); };
                if (name == "OnRequestAnswered")
                    thread.OnRequestAnswered = [fail](TpingTest*, const TEndpoint&, bool) {
                        fail();
                    };
            });
            TpingTest& thread = *runner.thread;
            // A test that fails in its start event sends nothing, so that row waits only briefly.
            // The other rows need the first request to learn the thread's port.
            auto first = destination.Receive(name == "OnTestStarted" ? 100ms : Deadline);
            if (name == "OnReplyMeasured" && first) {
                Bytes reply = first->data;
                reply[0] = PingReply;
                destination.SendTo(first->from, reply);
            }
            if (name == "OnRequestAnswered" && first)
                requester.SendTo(first->from, Datagram(PingRequest, 3));
            // This event comes only at the end of a test, so the thread has to be asked to stop
            // before the handler can throw. Until then it must not count as failed.
            if (name == "OnTestStopped") {
                ASSERT_TRUE(first);
                EXPECT_FALSE(thread.Failed());
                thread.Terminate();
            }
            // Everything but a throwing OnTestStopped ends the test by itself.
            ASSERT_TRUE(WaitForFinish(runner));
            EXPECT_TRUE(thread.Failed());
            // The text of a std::exception is added after the fixed part. A thrown int has no text
            // to give, so the message ends there.
            EXPECT_EQ(thread.FailureText(),
                      standard ? "the test stopped: an event handler failed: observer broke"
                               : "the test stopped: an event handler failed");
            // The stop event is raised after a failure too, and it is not raised again when its
            // own handler is what threw.
            EXPECT_EQ(stopped.load(), 1);
            std::vector<int> created, closed;
            for (const TapEvent& tapped : tap.EventsSince(before)) {
                if (tapped.what == TapEvent::Created) created.push_back(tapped.fd);
                if (tapped.what == TapEvent::Closed) closed.push_back(tapped.fd);
            }
            ASSERT_EQ(created.size(), 1u);
            EXPECT_EQ(closed, created) << "the socket is closed once";
            FRunners.clear();
        }
    }
}

TEST_F(PingTestThread, WarmingGoesOnlyToAnAddressOfThisHostThatReachesOnlyItsOwnSocket) {
    struct Row {
        const char* bound;
        const char* warmedAt;  // nullptr: no warming at all
    };
    const Row rows[] = {
        {"0.0.0.0", "127.0.0.1"},   {"127.0.0.1", "127.0.0.1"},   {"127.0.0.9", "127.0.0.9"},
        {"239.255.42.99", nullptr},  // a receiver bound to its multicast group
        {"224.0.0.251", nullptr},   {"127.255.255.255", nullptr},  // loopback's broadcast reaches
                                                                   // every socket on the port
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bound);
        UdpPeer destination;
        const size_t before = tap.Events().size();
        Runner& runner = Launch(destination.PortText(), "0", true, [&](TpingTest& thread) {
            thread.SetOptions({.WarmPaths = true});
            thread.UDPSocket().SetInterfaceAddress(row.bound);
        });
        ASSERT_EQ(runner.started.load(), 1) << "could not bind";
        ASSERT_TRUE(tap.WaitForPolls(2000));
        Stop(runner);
        // inet_addr gives network order, as do the logged address and WarmAddress_uint32. The
        // value 0 stands for no warming.
        const uint32_t expected = row.warmedAt ? ::inet_addr(row.warmedAt) : 0;
        EXPECT_EQ(runner.thread->WarmAddress_uint32(), expected);
        EXPECT_EQ(runner.thread->WarmPort_uint16(), row.warmedAt ? runner.port.load() : 0);
        size_t warmed = 0;
        for (const TapEvent& event : tap.EventsSince(before)) {
            // Anything that is not five bytes long must be a warming datagram, since requests and
            // replies have exactly that size.
            if (event.what != TapEvent::Sent || event.data.size() == 5) continue;
            ++warmed;
            EXPECT_EQ(event.address, expected)
                << "a warming datagram went to " << ntohl(event.address);
            EXPECT_EQ(event.peer, runner.port.load());
        }
        if (row.warmedAt) {
            EXPECT_GT(warmed, 0u);
        } else {
            EXPECT_EQ(warmed, 0u);
        }
        FRunners.clear();
    }
}

// The bound address is read through the socket call table like every other
// call: where it cannot be read, the test runs cold instead of guessing.
TEST_F(PingTestThread, WithoutItsBoundAddressAWarmTestRunsColdAndStillSendsItsRequests) {
    UdpPeer destination;
    tap.failGetsockname = true;
    const size_t before = tap.Events().size();
    Runner& runner = Launch(destination.PortText(), "0", true,
                            [](TpingTest& thread) { thread.SetOptions({.WarmPaths = true}); });
    ASSERT_TRUE(destination.Receive()) << "no request";
    ASSERT_TRUE(tap.WaitForPolls(2000));
    // The thread is stopped before the failure is switched off, so it cannot read its address late
    // and begin warming.
    Stop(runner);
    tap.failGetsockname = false;
    EXPECT_EQ(runner.thread->WarmPort_uint16(), 0);
    for (const TapEvent& event : tap.EventsSince(before))
        EXPECT_FALSE(event.what == TapEvent::Sent && event.data.size() != 5)
            << "a warming datagram";
}

struct Gaps {
    std::vector<int64_t> us;
    // Sorts a copy, so the gaps keep their order. For an even number it takes the upper of the two
    // middle values, and without any gap it returns 0.
    int64_t Median() const {
        std::vector<int64_t> sorted = us;
        std::sort(sorted.begin(), sorted.end());
        return sorted.empty() ? 0 : sorted[sorted.size() / 2];
    }
};

// Collects count requests at the destination and the gaps between their stamps.
std::optional<Gaps> RequestGaps(const UdpPeer& destination, int count) {
    Gaps gaps;
    std::optional<uint32_t> last;
    for (int i = 0; i < count; ++i) {
        auto got = destination.Receive(3000ms);
        if (!got || got->data.size() != 5 || got->data[0] != PingRequest) return std::nullopt;
        const uint32_t stamp = StampOf(got->data);
        if (last) gaps.us.push_back(TimingDifference(*last, stamp));
        last = stamp;
    }
    return gaps;
}

// On the real clock: the idle wait ends when the next request, or warming
// datagram, is due, so the cadence is that of a polling test. A wait in whole
// receive timeouts drifts, as the kernel rounds them up to its tick.
TEST_F(PingTestThread, AnIdleWaitKeepsTheRequestCadenceAndTheWarmingPeriod) {
    for (const bool warm : {false, true}) {
        SCOPED_TRACE(warm ? "warm" : "cold");
        UdpPeer destination;
        const size_t before = tap.Events().size();
        Runner& runner = Launch(destination.PortText(), "0", true, [&](TpingTest& thread) {
            thread.SetOptions({.IdleWaitMs = 10, .WarmPaths = warm});
        });
        // The tap's counters run on through both rounds, so each round is judged by what it adds.
        const uint64_t waitsBefore = tap.waits.load();
        const uint64_t pollsBefore = tap.polls.load();
        const auto start = SteadyClock::now();
        const auto gaps = RequestGaps(destination, 4);
        const auto elapsedMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start)
                .count();
        ASSERT_TRUE(gaps);
        Stop(runner);
        // Single gaps get a wide upper limit of 100 ms, because one late wake-up on a busy machine
        // is no fault of the wait. The median below is held to 2.5 ms over the second, which a
        // regular drift would exceed.
        for (const int64_t gap : gaps->us) {
            EXPECT_GE(gap, 999000) << "a request before its second";
            EXPECT_LE(gap, 1100000);
        }
        EXPECT_GE(gaps->Median(), 999500);
        EXPECT_LE(gaps->Median(), 1002500) << "the idle wait holds requests back";
        EXPECT_GT(tap.waits.load() - waitsBefore, 10u) << "it did not wait in the kernel";
        // Polling makes thousands of receive calls a millisecond's worth apart.
        EXPECT_LT(tap.polls.load() - pollsBefore, static_cast<uint64_t>(8 * elapsedMs + 100));
        if (warm) {
            size_t warmed = 0;
            for (const TapEvent& event : tap.EventsSince(before))
                if (event.what == TapEvent::Sent && event.data.size() == 1) ++warmed;
            // One each millisecond, give or take a loaded machine's wake-ups.
            EXPECT_GE(warmed, static_cast<size_t>(elapsedMs / 2));
            // For about 3000 ms of collecting, the two limits come to roughly 1500 and 3050
            // datagrams.
            EXPECT_LE(warmed, static_cast<size_t>(elapsedMs + 50));
        }
        FRunners.clear();
    }
}

TEST_F(PingTestThread, AFailingIdleWaitStopsTheTestWhichSaysWhy) {
    UdpPeer destination;
    tap.failWait = true;
    // Does not wait for the start, as the thread may be finished almost as soon as it has begun.
    // That it did start is checked afterwards.
    Runner& runner = Launch(destination.PortText(), "0", false,
                            [](TpingTest& thread) { thread.SetOptions({.IdleWaitMs = 10}); });
    ASSERT_TRUE(WaitForFinish(runner)) << "a failing wait turned into polling";
    tap.failWait = false;
    EXPECT_TRUE(runner.thread->Failed());
    EXPECT_EQ(runner.thread->FailureText(), "the test stopped: the idle wait failed");
    EXPECT_EQ(runner.started.load(), 1);
    EXPECT_EQ(runner.stopped.load(), 1);
    EXPECT_EQ(tap.Of(TapEvent::Closed, runner.port.load()).size(), 1u);
}

// Loopback never holds a sender back (a datagram for a full receive queue is
// dropped there), so the tap plays a full path: a send on a blocking socket
// to that peer takes 300 ms, one on a non-blocking socket fails at once.
TEST_F(PingTestThread, WithAnIdleWaitASendToAFullPathNeverBlocksAndRequestsKeepTheirCadence) {
    UdpPeer destination, peer;
    // Affects the flooding peer alone. The destination's path stays open, so a late request there
    // can only come from the thread being held up by its answers.
    tap.fullPathPort = peer.Port();
    Runner& runner = Launch(destination.PortText(), "0", true,
                            [](TpingTest& thread) { thread.SetOptions({.IdleWaitMs = 10}); });
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        // The bound ends the flood after about 4 seconds even if the flag is not cleared. Three
        // requests take about 2 seconds, so the flood outlasts the measurement.
        for (int i = 0; flooding.load() && i < 400; ++i) {
            peer.SendTo(runner.port.load(), Datagram(PingRequest, static_cast<uint32_t>(i)));
            std::this_thread::sleep_for(10ms);
        }
    });
    const auto gaps = RequestGaps(destination, 3);
    const auto stopStart = SteadyClock::now();
    Stop(runner);
    const auto stopTook = SteadyClock::now() - stopStart;
    // The flood is ended and joined before the first ASSERT. Leaving the test body with the thread
    // still joinable would end the whole program through std::terminate.
    flooding = false;
    flood.join();
    tap.fullPathPort = 0;
    ASSERT_TRUE(gaps);
    for (const int64_t gap : gaps->us) EXPECT_LT(gap, 1100000) << "requests held back by answers";
    EXPECT_EQ(tap.blockedSends.load(), 0);
    // Below the 300 ms that a blocked send takes, so a stop that had to wait for a whole one would
    // go over it.
    EXPECT_LT(stopTook, 250ms) << "Stop waited for a blocked send";
}

TEST_F(PingTestThread, KernelArrivalTimeLeavesOutTheTimeTheThreadTookToReadTheReply) {
    // The kernel turns stamping on a moment after the first socket asks; until
    // then it stamps a datagram when it is read. One socket asks first here.
    const int stamping = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    ASSERT_EQ(::setsockopt(stamping, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on), 0);
    std::this_thread::sleep_for(50ms);
    // Each receive that finds a datagram is held for 200 ms. A clock read after the receive
    // includes that time, while a stamp set by the kernel on arrival does not, which is why the
    // limits below lie on either side of it.
    tap.holdReceiveMs = 200;
    for (const bool kernel : {false, true}) {
        SCOPED_TRACE(kernel ? "kernel arrival time" : "clock read");
        StoreRoundTrip(Sentinel);
        UdpPeer destination;
        Runner& runner = Launch(destination.PortText(), "0", true, [&](TpingTest& thread) {
            thread.SetOptions({.KernelArrivalTime = kernel});
        });
        auto request = destination.Receive();
        ASSERT_TRUE(request);
        Bytes reply = request->data;
        reply[0] = PingReply;
        destination.SendTo(request->from, reply);
        ASSERT_TRUE(WaitUntil([] { return ReadRoundTrip() != Sentinel; }));
        if (kernel) {
            EXPECT_LT(ReadRoundTrip(), 100000u) << "the held read counted";
        } else {
            EXPECT_GE(ReadRoundTrip(), 200000u);
        }
        EXPECT_EQ(runner.thread->ArrivalStampsMissing(), 0u);
        EXPECT_EQ(runner.thread->ArrivalStampsRejected(), 0u);
        Stop(runner);
        FRunners.clear();
    }
    tap.holdReceiveMs = 0;
    ::close(stamping);
}

// The round trip is never negative nor beyond the clock's reading: a stamp that
// disagrees with the clock, or none, leaves the clock read, and is counted.
TEST_F(PingTestThread, AMissingOrImplausibleArrivalStampFallsBackToTheClockReadAndIsCounted) {
    struct Row {
        const char* name;
        int64_t shiftNs;
        bool remove;
        uint64_t missing, rejected;
    };
    // The shift of an hour is far larger than any real delay, so the stamp clearly falls outside
    // the span between the request and the clock read. The missing stamp has a counter of its own.
    const Row rows[] = {
        {"stamp after the clock read (clock stepped back)", 3600 * 1000000000LL, false, 0, 1},
        {"stamp before the request (clock stepped forward)", -3600 * 1000000000LL, false, 0, 1},
        {"no stamp", 0, true, 1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FClock.emplace();
        FakeClock::SetMilliseconds(5000);
        StoreRoundTrip(Sentinel);
        tap.shiftStampNs = row.shiftNs;
        tap.removeStamp = row.remove;
        UdpPeer destination;
        Runner& runner = Launch(destination.PortText(), "0", true, [](TpingTest& thread) {
            thread.SetOptions({.KernelArrivalTime = true});
        });
        auto request = NextRequest(destination, runner.port);
        ASSERT_TRUE(request);
        FakeClock::SetMicroseconds(5000250);
        Bytes reply = *request;
        reply[0] = PingReply;
        destination.SendTo(runner.port, reply);
        ASSERT_TRUE(WaitUntil([] { return ReadRoundTrip() != Sentinel; }));
        // The same in each row: the clock read at 5000250 minus the stamp 5000000. An arrival
        // stamp that was believed would have changed it.
        EXPECT_EQ(ReadRoundTrip(), 250u);
        EXPECT_EQ(runner.thread->ArrivalStampsMissing(), row.missing);
        EXPECT_EQ(runner.thread->ArrivalStampsRejected(), row.rejected);
        Stop(runner);
        FRunners.clear();
        FClock.reset();
    }
    tap.shiftStampNs = 0;
    tap.removeStamp = false;
}

TEST_F(PingTestThread, AnswerOnlyUnicastLeavesARequestToLoopbacksBroadcastUnanswered) {
    for (const bool onlyUnicast : {false, true}) {
        SCOPED_TRACE(onlyUnicast ? "only unicast" : "every request");
        UdpPeer destination;
        AddressedPeer requester;
        Runner& runner = Launch(destination.PortText(), "0", true, [&](TpingTest& thread) {
            thread.SetOptions({.RespondOnly = true, .AnswerOnlyUnicast = onlyUnicast});
        });
        requester.SendTo(0x7FFFFFFFu, runner.port, Datagram(PingRequest, 1));  // 127.255.255.255
        requester.SendTo(INADDR_LOOPBACK, runner.port, Datagram(PingRequest, 2));
        std::vector<uint32_t> answered;
        // With the option on, the loop goes on listening for 300 ms after the one expected answer,
        // which shows that the broadcast request gets none later either. With it off, the loop
        // ends at the second answer.
        while (auto answer = requester.Receive(onlyUnicast ? 300ms : Deadline)) {
            answered.push_back(StampOf(answer->data));
            if (answered.size() == 2) break;
        }
        EXPECT_EQ(answered, (onlyUnicast ? std::vector<uint32_t>{2} : std::vector<uint32_t>{1, 2}));
        EXPECT_EQ(runner.thread->RequestsNotForThisHost(), onlyUnicast ? 1u : 0u);
        Stop(runner);
        FRunners.clear();
    }
}

TEST_F(PingTestThread, ReplyFromArrivalAddressAnswersFromTheAddressTheRequestWasSentTo) {
    for (const bool fromArrival : {false, true}) {
        SCOPED_TRACE(fromArrival ? "from the arrival address" : "the route's choice");
        UdpPeer destination;
        AddressedPeer requester;
        Runner& runner = Launch(destination.PortText(), "0", true, [&](TpingTest& thread) {
            thread.SetOptions({.RespondOnly = true, .ReplyFromArrivalAddress = fromArrival});
        });
        // The address doubles as the stamp, so the answer that comes back can be tied to the
        // address its request was sent to.
        for (const uint32_t to : {0x7F00002Au, 0x7F000001u}) {  // 127.0.0.42, 127.0.0.1
            requester.SendTo(to, runner.port, Datagram(PingRequest, to));
            auto answer = requester.Receive();
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->data, Datagram(PingReply, to));
            EXPECT_EQ(answer->from, fromArrival ? to : 0x7F000001u);
        }
        Stop(runner);
        FRunners.clear();
    }
}

}  // namespace
}  // namespace ravelto
