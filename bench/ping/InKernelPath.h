// SPDX-License-Identifier: MIT
// A network namespace of the bench's own, its lo up and the in-kernel responder
// attached there: the host's own lo is never touched. Work run in it sees that
// lo as 127.0.0.1.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "bpf/InKernelResponder.h"

namespace ravelto::bench {

class InKernelPath {
  public:
    InKernelPath();
    ~InKernelPath();
    InKernelPath(const InKernelPath&) = delete;
    InKernelPath& operator=(const InKernelPath&) = delete;

    bool Ready() const { return FNamespace >= 0 && FWhy.empty(); }
    const std::string& Why() const { return FWhy; }
    // Where the kernel answers on the namespace's 127.0.0.1.
    static constexpr uint16_t Port = 7300;
    // Runs work on a thread of its own in the namespace, pinned to cpu, and waits.
    void Run(int cpu, const std::function<void()>& work);
    TInKernelCounts Counts() const { return FResponder.Counts(); }

  private:
    int FNamespace = -1;
    std::string FWhy;
    TInKernelResponder FResponder;
};

}  // namespace ravelto::bench
