// SPDX-License-Identifier: MIT
// One test's engine for the length of a run: the network library started and a
// suspended test made together, the test stopped and freed and the library
// stopped together, whichever way the run ends.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>

#include "ping/UnitPingTest.h"

namespace ravelto {

class TEngineSession {
  public:
    TEngineSession();
    ~TEngineSession();
    TEngineSession(const TEngineSession&) = delete;
    TEngineSession& operator=(const TEngineSession&) = delete;

    TpingTest& Test() { return *FTest; }
    // Ends the test's thread and waits for it; again is harmless.
    void Stop();

  private:
    std::unique_ptr<TpingTest> FTest;
};

// The engine reports only that its bind failed; a bind of our own beforehand,
// with the same address and options, gives the system's reason. Empty when
// the port is free (or 0). AF_INET6 with DualStack: free for both families.
std::string WhyPortIsHeld(uint16_t Port, int Family = AF_INET, bool DualStack = false);
// Whether this host can open an IPv6 socket at all (a kernel without IPv6 cannot).
bool Ipv6Available();

}  // namespace ravelto
