// SPDX-License-Identifier: MIT
// A worker thread object: created suspended, resumed once, asked to stop
// through a flag its body polls, waited for and freed by its owner.
#pragma once

#include <atomic>
#include <thread>

#include "Classes.h"

namespace ravelto {

class TThread : public TObject {
  public:
    TThread();  // always suspended: nothing runs before Resume
    // Never leaves a running thread behind. A derived class whose Execute uses
    // its own members must stop the thread in its own destructor, before those
    // members go; this one is the last line of defence.
    ~TThread() override;

    void Resume();  // starts Execute on a new thread; later calls do nothing
    void Terminate() { FTerminated.store(true, std::memory_order_release); }
    bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }
    void WaitFor();  // returns once Execute has returned (at once if never resumed)
    bool Finished() const { return FFinished.load(std::memory_order_acquire); }

  protected:
    virtual void Execute() = 0;

  private:
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FFinished{false};
    std::thread FThread;
};

}  // namespace ravelto
