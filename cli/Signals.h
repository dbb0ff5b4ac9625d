// SPDX-License-Identifier: MIT
// The signals a run reacts to, taken from a descriptor instead of interrupting
// anything, and the wake-up by which the ping thread calls the waiting thread.
#pragma once

#include <signal.h>

#include <cstdint>

namespace ravelto {

// Blocks SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE in the calling thread
// (and so in every thread it starts afterwards) for its lifetime.
class TSignals {
  public:
    TSignals();
    ~TSignals();
    TSignals(const TSignals&) = delete;
    TSignals& operator=(const TSignals&) = delete;
    int Fd() const { return FFd; }
    // The next pending signal's number, 0 when none is.
    int Take();
    // The last signal taken, 0 before any.
    int Last() const { return FLast; }

  private:
    sigset_t FSet;
    sigset_t FOld;
    int FFd = -1;
    int FLast = 0;
};

// Raised from any thread, never blocks; cleared by the waiting thread.
class TWakeup {
  public:
    TWakeup();
    ~TWakeup();
    TWakeup(const TWakeup&) = delete;
    TWakeup& operator=(const TWakeup&) = delete;
    int Fd() const { return FFd; }
    void Raise();
    void Clear();

  private:
    int FFd;
};

enum class TWake {
    End,           // SIGINT, SIGTERM or SIGHUP
    Statistics,    // SIGQUIT: the figures so far, and go on
    OutputClosed,  // SIGPIPE: the reader of standard output went away
    Wakeup,
    Writable,  // the output descriptor takes more
    Timeout,
};

// Waits for a signal, the wake-up, the output's reader going away, or (with
// WantWrite) the output taking more, at most TimeoutMilliseconds (-1: no
// limit). OutputFd -1: no output to watch.
TWake Wait(TSignals& Signals, TWakeup& Wakeup, int OutputFd, bool WantWrite,
           int TimeoutMilliseconds);

}  // namespace ravelto
