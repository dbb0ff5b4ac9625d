// SPDX-License-Identifier: MIT
// Host lookups that ask no name server: "localhost" still comes from the hosts
// file through the real lookup; every other name is unknown, at once, as a name
// under ".invalid" is meant to be. Swapped in for one scope.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/SocketCalls.h"

namespace ravelto::test {

class TFakeHostLookup {
  public:
    TFakeHostLookup() : FSwap(SocketCalls, WithFakeLookup()) {}

  private:
    static TSocketCalls WithFakeLookup() {
        TSocketCalls Calls = SocketCalls;
        Calls.lookup_ipv4_host = Lookup;
        Calls.lookup_host = LookupEither;
        return Calls;
    }
    static bool Lookup(const char* Name, uint32_t& Address) {
        return std::string_view(Name) == "localhost" &&
               RealSocketCalls.lookup_ipv4_host(Name, Address);
    }
    static bool LookupEither(const char* Name, int Family, sockaddr_in6& Address) {
        return std::string_view(Name) == "localhost" &&
               RealSocketCalls.lookup_host(Name, Family, Address);
    }
    TScopedSocketCalls FSwap;
};

}  // namespace ravelto::test
