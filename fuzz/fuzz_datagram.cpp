// SPDX-License-Identifier: MIT
// Feeds arbitrary datagrams from arbitrary senders through the receive path of
// a running test, over a fake socket table and a clock that moves only when the
// input says so. Only a 5-byte datagram of kind 0 may be answered (the same
// bytes as kind 1, to its sender, unless that is 0.0.0.0), only a 5-byte
// datagram of kind 1 may change the round-trip time, and the test's own
// requests follow the clock.
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ping/EngineModules.h"
#include "ping/UnitPingData.h"
#include "ping/UnitPingTest.h"
#include "platform/PerformanceCounter.h"
#include "platform/SocketCalls.h"
#include "timing/UnitTiming_version_0_7.h"

namespace ravelto {
namespace {

// Replays one decoded input against a real ping test and checks the outcome afterwards. The fuzz
// entry fills Events before the ping thread starts; FakeRecvfrom then hands them out one per call,
// moves Counter, and logs on entry the number of sends and the round-trip time so far. Once
// Drained is set, the entry stops and joins the thread, and Check works out from the same events
// what each should have caused. The globals carry no lock, so the fuzz entry touches them only
// before Resume or after WaitFor, apart from the two atomics.
constexpr int FakeFd = 913;
constexpr size_t MaxDatagram = 65507;
constexpr uint32_t DestAddress = 0x0100007Fu;  // 127.0.0.1, network order
constexpr uint16_t DestPort = 40001;

struct Event {
    int64_t Counter;  // clock in force from this receive on
    bool Failure;     // the receive fails instead of handing out a datagram
    uint32_t SenderAddress;
    uint16_t SenderPort;
    std::vector<uint8_t> Bytes;
};

struct Sent {
    uint32_t Address;
    uint16_t Port;
    std::vector<uint8_t> Bytes;
};

// Written by the ping thread only; read after it has been waited for.
std::vector<Event> Events;
std::vector<Sent> Sends;
// Entry n is the size of Sends when receive call n began, so the sends that followed call n are
// those between entries n and n + 1. Its length also serves as the call number.
std::vector<size_t> SendsAtCall;
std::vector<uint32_t> RoundTripAtCall;
int SocketsOpened = 0;
int SocketsClosed = 0;
std::atomic<int64_t> Counter{0};
std::atomic<bool> Drained{false};

[[noreturn]] void Fail(const char* what, size_t index) {
    std::fprintf(stderr, "datagram fuzz: %s (event %zu)\n", what, index);
    std::abort();
}

bool FakeFrequency(int64_t& Frequency) {
    // One count is a nanosecond, so the steps of 1000000 in the fuzz entry are milliseconds.
    Frequency = 1000000000;
    return true;
}

bool FakeCounter(int64_t& Count) {
    Count = Counter.load(std::memory_order_relaxed);
    return true;
}

int FakeSocket(int, int, int) {
    ++SocketsOpened;
    return FakeFd;
}
int FakeBind(int, const sockaddr*, socklen_t) {
    return 0;
}
int FakeGetsockname(int, sockaddr* address, socklen_t* length) {
    sockaddr_in record{};
    record.sin_family = AF_INET;
    record.sin_port = htons(40000);
    std::memcpy(address, &record, std::min<size_t>(*length, sizeof record));
    *length = sizeof record;
    return 0;
}
int FakeIoctl(int, int*) {
    return 0;
}
int FakeSetsockopt(int, int, int, const void*, socklen_t) {
    return 0;
}
int FakeGetsockopt(int, int, int, void* value, socklen_t* length) {
    std::memset(value, 0, *length);
    return 0;
}
int FakeClose(int fd) {
    if (fd != FakeFd) Fail("closed a descriptor it does not hold", 0);
    ++SocketsClosed;
    return 0;
}
bool FakeLookup(const char*, uint32_t&) {
    return false;
}

ssize_t FakeSendto(int fd, const void* buffer, size_t length, int, const sockaddr* address,
                   socklen_t address_length) {
    if (fd != FakeFd || address_length != sizeof(sockaddr_in)) Fail("bad sendto", 0);
    sockaddr_in record;
    std::memcpy(&record, address, sizeof record);
    if (record.sin_family != AF_INET) Fail("sent to another family", 0);
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    Sends.push_back({record.sin_addr.s_addr, ntohs(record.sin_port), {bytes, bytes + length}});
    return static_cast<ssize_t>(length);
}

// Call 0 finds nothing, so the first request leaves before any datagram; call
// n hands out event n - 1; the call after the last event marks the input done.
ssize_t FakeRecvfrom(int fd, void* buffer, size_t length, int flags, sockaddr* address,
                     socklen_t* address_length) {
    if (fd != FakeFd) Fail("bad recvfrom", 0);
    // The log stops growing at Events.size() + 2 entries, so polls after the input is done all get
    // the same number, fail with EAGAIN and leave no trace.
    const size_t call = SendsAtCall.size();
    if (call <= Events.size() + 1) {
        PingData->FLock.Enter();
        RoundTripAtCall.push_back(PingData->RoundTripTime);
        PingData->FLock.Leave();
        SendsAtCall.push_back(Sends.size());
    }
    if (call == 0 || call > Events.size()) {
        if (call == Events.size() + 1) Drained.store(true, std::memory_order_release);
        errno = EAGAIN;
        return -1;
    }
    const Event& event = Events[call - 1];
    // Moved before the failure test, so that a failed receive also lets time pass and can make a
    // request due.
    Counter.store(event.Counter, std::memory_order_relaxed);
    if (event.Failure) {
        errno = ECONNREFUSED;
        return -1;
    }
    const size_t copied = std::min(length, event.Bytes.size());
    if (copied > 0) std::memcpy(buffer, event.Bytes.data(), copied);
    sockaddr_in record{};
    record.sin_family = AF_INET;
    record.sin_port = htons(event.SenderPort);
    record.sin_addr.s_addr = event.SenderAddress;
    std::memcpy(address, &record, std::min<size_t>(*address_length, sizeof record));
    *address_length = sizeof record;
    // With MSG_TRUNC the full length comes back, as on Linux: 7 bytes into a 5-byte buffer give 7,
    // not 5, so the receiver can tell a longer datagram from one of 5 bytes.
    return static_cast<ssize_t>((flags & MSG_TRUNC) ? event.Bytes.size() : copied);
}

// The original calls only: the ones added since are not on the default path.
const TSocketCalls FakeCalls{{FakeSocket, FakeBind, FakeGetsockname, FakeIoctl, FakeSetsockopt,
                              FakeGetsockopt, FakeSendto, FakeRecvfrom, FakeClose, ::inet_addr,
                              FakeLookup}};

// Reads bytes 1 to 4, lowest first: 78 56 34 12 gives 0x12345678. The caller must have checked
// that there are 5 bytes. The casts keep a top byte of 0x80 or more from being shifted into the
// sign of an int.
uint32_t Stamp(const std::vector<uint8_t>& bytes) {
    return static_cast<uint32_t>(bytes[1]) | static_cast<uint32_t>(bytes[2]) << 8 |
           static_cast<uint32_t>(bytes[3]) << 16 | static_cast<uint32_t>(bytes[4]) << 24;
}

struct Reading {
    uint32_t Micro;
    uint32_t Milli;
};

// Takes the expected stamps from the program's own timing functions, so rounding and 32-bit wrap
// match the ping thread's. It moves the shared clock, so that thread must have been joined.
Reading ReadAt(int64_t count) {
    Counter.store(count);
    return {TimingMicroseconds(), TimingMilliseconds()};
}

void ExpectRequest(const Sent& sent, uint32_t micro, size_t index) {
    if (sent.Address != DestAddress || sent.Port != DestPort) Fail("request went astray", index);
    if (sent.Bytes.size() != 5 || sent.Bytes[0] != PingRequest) Fail("malformed request", index);
    if (Stamp(sent.Bytes) != micro) Fail("request stamp is not the clock", index);
}

void Check(int64_t startCount, uint32_t initialRoundTrip) {
    const size_t calls = Events.size() + 2;
    if (SendsAtCall.size() != calls) Fail("receive path not polled to the end", 0);
    if (SocketsOpened != 1 || SocketsClosed != 1) Fail("socket not opened and closed once", 0);

    // The first pass: nothing received, then the first request.
    const Reading start = ReadAt(startCount);
    if (SendsAtCall[1] - SendsAtCall[0] != 1 || SendsAtCall[0] != 0)
        Fail("first pass did not send exactly the first request", 0);
    ExpectRequest(Sends[0], start.Micro, 0);
    if (RoundTripAtCall[1] != initialRoundTrip) Fail("round trip changed with nothing received", 0);
    uint32_t lastSendMilli = start.Milli;

    for (size_t i = 0; i < Events.size(); ++i) {
        const Event& event = Events[i];
        const Reading now = ReadAt(event.Counter);
        size_t first = SendsAtCall[i + 1];
        const size_t end = SendsAtCall[i + 2];
        // Event i is handed out by call i + 1, so entry i + 1 was logged before it and entry i + 2
        // after it took effect: for event 0 these are entries 1 and 2.
        const uint32_t before = RoundTripAtCall[i + 1];
        const uint32_t after = RoundTripAtCall[i + 2];
        const bool ping = !event.Failure && event.Bytes.size() == 5;

        // 0.0.0.0 is no address to answer: Linux would deliver the answer to this
        // host, so the socket call layer refuses it before any call.
        if (ping && event.Bytes[0] == PingRequest && event.SenderAddress != 0) {
            if (first == end) Fail("request not answered", i);
            const Sent& answer = Sends[first++];
            if (answer.Address != event.SenderAddress || answer.Port != event.SenderPort)
                Fail("answer not sent to the request's sender", i);
            std::vector<uint8_t> expected = event.Bytes;
            expected[0] = PingReply;
            if (answer.Bytes != expected) Fail("answer is not the request marked as reply", i);
        }
        if (ping && event.Bytes[0] == PingReply) {
            // Unsigned subtraction survives the wrap of the microsecond clock: now 5 and stamp
            // 0xFFFFFFFB give 10. The sender plays no part here.
            if (after != static_cast<uint32_t>(now.Micro - Stamp(event.Bytes)))
                Fail("reply did not store now minus its stamp", i);
        } else if (after != before) {
            Fail("round trip changed by a datagram that is not a reply", i);
        }

        // Time counts from the last request, and a long jump gives one request, not several: 2000
        // ms later one is due, and the next a full second after that. An answer to the same event
        // must come before it, as the cursor has already moved past the answer.
        if (static_cast<uint32_t>(now.Milli - lastSendMilli) >= 1000) {
            if (first == end) Fail("request not sent after a second", i);
            ExpectRequest(Sends[first++], now.Micro, i);
            lastSendMilli = now.Milli;
        }
        if (first != end) Fail("something else was sent", i);
    }
    if (Sends.size() != SendsAtCall.back()) Fail("sent after the input was done", Events.size());
}

}  // namespace
}  // namespace ravelto

using namespace ravelto;

// The fakes go in before the modules are initialised, so that a clock or socket call made through
// these tables during start-up already meets them. They stay in place for every input of the
// process.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    PerformanceCounter = {FakeFrequency, FakeCounter};
    SocketCalls = FakeCalls;
    InitializeModules(EngineModules);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    // The real counter is nanoseconds since boot: never negative.
    const int64_t startCount = input.ConsumeIntegralInRange<int64_t>(0, INT64_MAX / 2);
    const uint32_t initialRoundTrip = input.ConsumeIntegral<uint32_t>();

    Events.clear();
    int64_t count = startCount;
    while (input.remaining_bytes() > 0) {
        Event event{};
        const uint8_t control = input.ConsumeIntegral<uint8_t>();
        // Low bits: how far the clock moves before this receive.
        switch (control & 3) {
            case 1:
                count += input.ConsumeIntegralInRange<int64_t>(0, 2000) * 1000000;
                break;
            case 2:
                count += input.ConsumeIntegral<uint32_t>();
                break;
            case 3:
                // Microseconds, up to about 71 minutes in one step, enough to carry a 32-bit
                // microsecond stamp past its wrap.
                count += static_cast<int64_t>(input.ConsumeIntegral<uint32_t>()) * 1000;
                break;
            default:
                break;
        }
        event.Counter = count;
        event.Failure = (control & 0x0C) == 0x0C;
        event.SenderAddress = input.ConsumeIntegral<uint32_t>();
        event.SenderPort = input.ConsumeIntegral<uint16_t>();
        const size_t length = (control & 0x10)
                                  ? input.ConsumeIntegralInRange<size_t>(0, MaxDatagram)
                                  : input.ConsumeIntegralInRange<size_t>(0, 7);
        event.Bytes = input.ConsumeBytes<uint8_t>(length);
        // Pads with the control byte when the input runs short, so a few input bytes can still
        // make a datagram of up to 65507.
        event.Bytes.resize(length, static_cast<uint8_t>(control));
        Events.push_back(std::move(event));
    }

    Sends.clear();
    SendsAtCall.clear();
    RoundTripAtCall.clear();
    SocketsOpened = 0;
    SocketsClosed = 0;
    Drained.store(false);
    Counter.store(startCount);
    // Written without the lock, as no ping thread runs at this point.
    PingData->RoundTripTime = initialRoundTrip;

    {
        // The inner block ends the test before Check runs, which wants the socket closed exactly
        // once. Addresses and ports are set before Resume lets the thread use them.
        TpingTest test;
        test.UDPSocket().SetDestAddress("127.0.0.1");
        test.UDPSocket().SetDestPort(std::to_string(DestPort));
        test.UDPSocket().SetInterfacePort("0");
        test.Resume();
        // libFuzzer's own -timeout ends a run whose thread never gets here.
        while (!Drained.load(std::memory_order_acquire)) std::this_thread::yield();
        test.Terminate();
        // Only after this wait may Check read the logs and move the clock.
        test.WaitFor();
    }
    Check(startCount, initialRoundTrip);
    return 0;
}
