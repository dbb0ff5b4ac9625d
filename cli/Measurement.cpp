// SPDX-License-Identifier: MIT
#include "Measurement.h"

#include <algorithm>
#include <limits>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "IdleWait.h"
#include "ReplyMatcher.h"
#include "Report.h"
#include "ping/UnitPingTest.h"
#include "net/UnitWinsockStartStop_v2.h"

namespace ravelto {

namespace {

constexpr int GraceMilliseconds = 1000;
constexpr int StartPollMilliseconds = 20;

using Clock = std::chrono::steady_clock;

// SIGINT and SIGTERM arrive as readable data instead of interrupting anything.
class TSignals {
public:
    TSignals() {
        sigemptyset(&FSet);
        sigaddset(&FSet, SIGINT);
        sigaddset(&FSet, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &FSet, &FOld);
        FFd = signalfd(-1, &FSet, SFD_CLOEXEC | SFD_NONBLOCK);
    }
    ~TSignals() {
        // A signal still pending would end the process once unblocked.
        while (Take()) {
        }
        if (FFd >= 0) close(FFd);
        pthread_sigmask(SIG_SETMASK, &FOld, nullptr);
    }
    TSignals(const TSignals&) = delete;
    TSignals& operator=(const TSignals&) = delete;
    int Fd() const { return FFd; }
    bool Take() {
        signalfd_siginfo Info;
        return FFd >= 0 && read(FFd, &Info, sizeof Info) == static_cast<ssize_t>(sizeof Info);
    }

private:
    sigset_t FSet;
    sigset_t FOld;
    int FFd = -1;
};

// Lets the ping thread wake the waiting thread, without a lock held across the wait.
class TWakeup {
public:
    TWakeup() : FFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~TWakeup() {
        if (FFd >= 0) close(FFd);
    }
    TWakeup(const TWakeup&) = delete;
    TWakeup& operator=(const TWakeup&) = delete;
    int Fd() const { return FFd; }
    void Raise() {
        const uint64_t One = 1;
        [[maybe_unused]] const ssize_t Written = write(FFd, &One, sizeof One);
    }
    void Clear() {
        uint64_t Value;
        [[maybe_unused]] const ssize_t Read = read(FFd, &Value, sizeof Value);
    }

private:
    int FFd;
};

enum class TWake { Signal, Wakeup, Timeout };

TWake Wait(TSignals& Signals, TWakeup& Wakeup, int TimeoutMilliseconds) {
    pollfd Fds[2] = {{Signals.Fd(), POLLIN, 0}, {Wakeup.Fd(), POLLIN, 0}};
    if (poll(Fds, 2, TimeoutMilliseconds) <= 0) return TWake::Timeout;
    if ((Fds[0].revents & POLLIN) != 0 && Signals.Take()) return TWake::Signal;
    if ((Fds[1].revents & POLLIN) != 0) {
        Wakeup.Clear();
        return TWake::Wakeup;
    }
    return TWake::Timeout;
}

int MillisecondsUntil(Clock::time_point End) {
    const auto Left = std::chrono::ceil<std::chrono::milliseconds>(End - Clock::now()).count();
    // poll takes an int; a longer wait comes back early and waits again.
    return static_cast<int>(std::clamp<int64_t>(Left, 0, std::numeric_limits<int>::max()));
}

// The engine reports only that its bind failed; a bind of our own beforehand,
// with the same address and options, gives the system's reason.
std::string WhyPortIsHeld(uint16_t Port) {
    if (Port == 0) return {};
    const int Fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (Fd < 0) return std::strerror(errno);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(Port);
    Address.sin_addr.s_addr = htonl(INADDR_ANY);
    const int Result = bind(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address);
    const int Error = errno;
    close(Fd);
    return Result == 0 ? std::string() : std::strerror(Error);
}

// What the ping thread and the waiting thread share, under one lock.
struct TShared {
    std::mutex Lock;
    std::ostream* Out = nullptr;
    bool Quiet = false;
    bool RespondOnly = false;
    uint64_t Count = 0;
    std::optional<TReport> Report;
    TReplyMatcher Matcher;
    bool Started = false;
    bool CountReached = false;
    bool Closing = false;
    uint16_t BoundPort = 0;
    uint64_t Answered = 0;
    uint64_t AnswerErrors = 0;
    std::string SocketError;
    TWakeup Wakeup;

    void Print(const std::string& Text) { *Out << Text << std::flush; }
};

}  // namespace

int RunMeasurement(const TCliOptions& Options, std::ostream& Out, std::ostream& Err) {
    const uint16_t ReceivePort = PortNumber(Options.ReceivePort).value_or(0);
    if (const std::string Reason = WhyPortIsHeld(ReceivePort); !Reason.empty()) {
        Err << "ravelto-cli: receive port " << ReceivePort << " cannot be bound: " << Reason << "\n";
        return 2;
    }

    TSignals Signals;
    TShared Shared;
    Shared.Out = &Out;
    Shared.Quiet = Options.Quiet;
    Shared.RespondOnly = Options.RespondOnly;
    Shared.Count = Options.Count;

    WinsockStart();
    auto* Test = new TpingTest;
    Test->OnTestStarted = [&Shared, Test](TObject*) {
        const uint16_t Port = PortNumber(Test->UDPSocket().InterfacePort()).value_or(0);
        std::lock_guard Guard(Shared.Lock);
        Shared.BoundPort = Port;
        Shared.Started = true;
        Shared.Print(Shared.RespondOnly ? Shared.Report->RespondingStart(Port)
                                        : Shared.Report->Start(Port));
        Shared.Wakeup.Raise();
    };
    Test->OnRequestSent = [&Shared](TpingTest*, uint32_t Stamp, bool Sent) {
        std::lock_guard Guard(Shared.Lock);
        Shared.Matcher.RequestSent(Stamp, Sent);
    };
    Test->OnReplyMeasured = [&Shared](TpingTest*, uint32_t Stamp, uint32_t RoundTrip,
                                      uint32_t Address, uint16_t Port) {
        std::lock_guard Guard(Shared.Lock);
        if (Shared.RespondOnly) return;  // asked nothing, so a reply is nobody's business
        const TReplyKind Kind = Shared.Matcher.ReplyReceived(Stamp, RoundTrip);
        if (Kind == TReplyKind::AfterEnd) return;
        if (!Shared.Quiet) Shared.Print(Shared.Report->Reply(Kind, Stamp, RoundTrip, Address, Port));
        if (Shared.Count > 0 && !Shared.CountReached && Shared.Matcher.Received() >= Shared.Count) {
            Shared.CountReached = true;
            Shared.Wakeup.Raise();
        }
        if (Shared.Closing && Shared.Matcher.Outstanding() == 0) Shared.Wakeup.Raise();
    };
    Test->OnRequestAnswered = [&Shared](TpingTest*, uint32_t Address, uint16_t Port, bool Sent) {
        std::lock_guard Guard(Shared.Lock);
        ++(Sent ? Shared.Answered : Shared.AnswerErrors);
        if (Shared.RespondOnly && !Shared.Quiet) Shared.Print(Shared.Report->Answer(Address, Port, Sent));
    };
    // Only errors: hints come on every empty receive and would cost each pass.
    Test->UDPSocket().SetOnError([&Shared](TObject*, const std::string& Message) {
        std::lock_guard Guard(Shared.Lock);
        if (Shared.SocketError.empty()) Shared.SocketError = Message;
    });

    const auto Abandon = [&](const std::string& Message) {
        delete Test;
        WinsockStop();
        Err << "ravelto-cli: " << Message << "\n";
        return 2;
    };

    if (!Options.RespondOnly) {
        Test->UDPSocket().SetDestAddress(Options.Destination);
        if (!Shared.SocketError.empty())
            return Abandon("destination \"" + Options.Destination +
                           "\" does not resolve to an IPv4 address");
        if (Test->UDPSocket().DestAddress_uint32() == htonl(INADDR_ANY))
            return Abandon("destination \"" + Options.Destination + "\" is 0.0.0.0, which cannot be sent to");
        Test->UDPSocket().SetDestPort(Options.DestPort);
    }
    Test->UDPSocket().SetInterfacePort(Options.ReceivePort);
    TpingOptions EngineOptions;
    EngineOptions.RespondOnly = Options.RespondOnly;
    EngineOptions.IdleWaitMs = Options.IdleWait ? IdleWaitMilliseconds : 0;
    EngineOptions.WarmPaths = Options.Warm;
    Test->SetOptions(EngineOptions);
    Shared.Report.emplace(Options.Json, Options.Destination, Test->UDPSocket().DestAddress_uint32(),
                          PortNumber(Options.DestPort).value_or(0));

    Test->Resume();

    bool Signalled = false;
    const auto Started = [&Shared] {
        std::lock_guard Guard(Shared.Lock);
        return Shared.Started;
    };
    while (!Started() && !Test->Finished()) {
        if (Wait(Signals, Shared.Wakeup, StartPollMilliseconds) == TWake::Signal) {
            Signalled = true;
            break;
        }
    }
    if (!Signalled && !Started()) {
        Test->WaitFor();
        std::string Reason;
        {
            std::lock_guard Guard(Shared.Lock);
            Reason = Shared.SocketError.empty() ? "the socket did not open" : Shared.SocketError;
        }
        return Abandon("receive port " + std::to_string(ReceivePort) + " cannot be opened: " + Reason);
    }

    const std::optional<Clock::time_point> Deadline =
        Options.Deadline > 0 ? std::optional(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                                std::chrono::duration<double>(Options.Deadline)))
                             : std::nullopt;
    // The state is tested before each wait: the wake-up that a count sets may
    // already have been taken while waiting for the start.
    while (!Signalled) {
        {
            std::lock_guard Guard(Shared.Lock);
            if (Shared.CountReached) break;
        }
        if (Deadline && Clock::now() >= *Deadline) break;
        const TWake Woken = Wait(Signals, Shared.Wakeup, Deadline ? MillisecondsUntil(*Deadline) : -1);
        if (Woken == TWake::Signal) Signalled = true;
    }

    // Replies still on their way get a grace; another signal cuts it short.
    if (!Options.RespondOnly) {
        bool Waiting;
        {
            std::lock_guard Guard(Shared.Lock);
            Shared.Matcher.Close();
            Shared.Closing = true;
            Waiting = Shared.Matcher.Outstanding() > 0;
        }
        const Clock::time_point GraceEnd = Clock::now() + std::chrono::milliseconds(GraceMilliseconds);
        while (Waiting) {
            const TWake Woken = Wait(Signals, Shared.Wakeup, MillisecondsUntil(GraceEnd));
            std::lock_guard Guard(Shared.Lock);
            Waiting = Woken != TWake::Signal && Clock::now() < GraceEnd &&
                      Shared.Matcher.Outstanding() > 0;
        }
    }

    Test->Terminate();
    Test->WaitFor();
    delete Test;
    WinsockStop();

    if (Options.RespondOnly) {
        Out << Shared.Report->RespondingSummary(Shared.BoundPort, Shared.Answered, Shared.AnswerErrors)
            << std::flush;
        return 0;
    }
    const TRunSummary Summary = Shared.Matcher.Summary();
    Out << Shared.Report->Summary(Summary) << std::flush;
    return Summary.Received > 0 ? 0 : 1;
}

}  // namespace ravelto
