// SPDX-License-Identifier: MIT
// Critical section: a plain, non-recursive mutual-exclusion lock.
#pragma once

#include <mutex>

#include "Classes.h"

namespace ravelto {

class TCriticalSection : public TObject {
  public:
    void Enter() { FMutex.lock(); }
    void Leave() { FMutex.unlock(); }

  private:
    std::mutex FMutex;
};

}  // namespace ravelto
