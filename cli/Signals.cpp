// SPDX-License-Identifier: MIT
#include "Signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <initializer_list>

namespace ravelto {

TSignals::TSignals() {
    sigemptyset(&FSet);
    for (const int Signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&FSet, Signal);
    pthread_sigmask(SIG_BLOCK, &FSet, &FOld);
    FFd = signalfd(-1, &FSet, SFD_CLOEXEC | SFD_NONBLOCK);
}

TSignals::~TSignals() {
    // A signal still pending would end the process once unblocked.
    while (Take() != 0) {
    }
    if (FFd >= 0) close(FFd);
    pthread_sigmask(SIG_SETMASK, &FOld, nullptr);
}

int TSignals::Take() {
    signalfd_siginfo Info;
    if (FFd < 0 || read(FFd, &Info, sizeof Info) != static_cast<ssize_t>(sizeof Info)) return 0;
    FLast = static_cast<int>(Info.ssi_signo);
    return FLast;
}

TWakeup::TWakeup() : FFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TWakeup::~TWakeup() {
    if (FFd >= 0) close(FFd);
}

void TWakeup::Raise() {
    const uint64_t One = 1;
    [[maybe_unused]] const ssize_t Written = write(FFd, &One, sizeof One);
}

void TWakeup::Clear() {
    uint64_t Value;
    [[maybe_unused]] const ssize_t Read = read(FFd, &Value, sizeof Value);
}

namespace {

TWake FromSignal(int Signal) {
    if (Signal == SIGQUIT) return TWake::Statistics;
    if (Signal == SIGPIPE) return TWake::OutputClosed;
    return TWake::End;
}

}  // namespace

TWake Wait(TSignals& Signals, TWakeup& Wakeup, int OutputFd, bool WantWrite,
           int TimeoutMilliseconds) {
    // Watched even with nothing to write: a pipe whose reader has gone reports
    // an error at once, so the run need not wait for its next line to find out.
    const short Output = WantWrite ? POLLOUT : 0;
    pollfd Fds[3] = {{Signals.Fd(), POLLIN, 0}, {Wakeup.Fd(), POLLIN, 0}, {OutputFd, Output, 0}};
    if (poll(Fds, OutputFd >= 0 ? 3 : 2, TimeoutMilliseconds) <= 0) return TWake::Timeout;
    if ((Fds[0].revents & POLLIN) != 0)
        if (const int Signal = Signals.Take(); Signal != 0) return FromSignal(Signal);
    if ((Fds[1].revents & POLLIN) != 0) {
        Wakeup.Clear();
        return TWake::Wakeup;
    }
    if ((Fds[2].revents & POLLERR) != 0) return TWake::OutputClosed;
    if ((Fds[2].revents & (POLLOUT | POLLHUP)) != 0) return TWake::Writable;
    return TWake::Timeout;
}

}  // namespace ravelto
