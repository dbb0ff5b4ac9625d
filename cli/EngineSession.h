// SPDX-License-Identifier: MIT
// One test's engine for the length of a run: the network library started and a
// suspended test made together, the test stopped and freed and the library
// stopped together, whichever way the run ends.
#pragma once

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
// the port is free (or 0).
std::string WhyPortIsHeld(uint16_t Port);

}  // namespace ravelto
