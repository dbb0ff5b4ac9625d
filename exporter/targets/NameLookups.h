// SPDX-License-Identifier: MIT
// Host-name look-ups on threads of their own, a bounded number at once, so
// that a name server that never answers holds up neither the measurement
// nor the run loop. A look-up cannot be called off: at the end the threads
// are left to finish or to go with the process, and what they share lives
// as long as the last of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/Endpoint.h"

namespace ravelto {

class TNameLookups {
  public:
    // Blocking; called on the look-up threads, several at once.
    // The address's port is not looked at.
    using TResolve = std::function<std::optional<TEndpoint>(const std::string& Host)>;
    using TResult = std::pair<std::string, std::optional<TEndpoint>>;

    TNameLookups(TResolve Resolve, size_t Most);
    // Returns at once, whatever the look-ups still running do.
    ~TNameLookups();
    TNameLookups(const TNameLookups&) = delete;
    TNameLookups& operator=(const TNameLookups&) = delete;

    // Look-ups that may be submitted now without waiting for a thread.
    size_t Free() const;
    void Submit(std::string Host);
    // Readable while results wait to be taken.
    int WakeFd() const;
    std::vector<TResult> TakeResults();

    // The system's resolver: a dotted quad as it is, else the first IPv4
    // address of the name.
    static std::optional<TEndpoint> SystemResolve(const std::string& Host);

  private:
    struct TShared;
    std::shared_ptr<TShared> FShared;
};

}  // namespace ravelto
