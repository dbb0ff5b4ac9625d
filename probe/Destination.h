// SPDX-License-Identifier: MIT
// The one grammar of where to measure, for every front end: a destination is a
// dotted quad of four decimal parts (a leading zero is still decimal), an IPv6
// address, or a host name. A text whose last dot-separated part is all digits
// is an address or nothing: no top-level domain is all digits, so "1.2.3" or
// "0x7f.0.0.1" is refused rather than looked up. A literal address that would
// fan out or cannot be sent to is refused as well; a name is checked once it
// has resolved.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/Endpoint.h"

namespace ravelto {

struct THost {
    // An address in its plain form ("10.0.0.1", "2001:db8::1"), or the host name as given.
    std::string Text;
    // Set for an address, with port 0; empty for a host name.
    std::optional<TEndpoint> Address;
    friend bool operator==(const THost&, const THost&) = default;
};

// The grammar alone: whatever address it is.
std::optional<THost> ParseHost(std::string_view Text);

// Why a resolved address cannot be measured: the unspecified address, or one
// that fans out (limited broadcast, the broadcast address of a local network,
// an IPv4 or IPv6 multicast group); empty when it can be.
std::string WhyNotMeasurable(const TEndpoint& Address,
                             const std::vector<uint32_t>& LocalBroadcasts);
// The broadcast addresses of this host's IPv4 networks, in network byte order.
// When the interfaces cannot be listed at all, 0.0.0.0 alone: WhyNotMeasurable
// then refuses every IPv4 address but loopback, rather than let a broadcast one by.
std::vector<uint32_t> LocalBroadcastAddresses();

// A host to measure. Why completes a line that begins with the quoted text:
// "is neither a dotted quad, ..." or "is a broadcast address: ...".
std::optional<THost> ParseDestination(std::string_view Text,
                                      const std::vector<uint32_t>& LocalBroadcasts,
                                      std::string& Why);
// The same, with this host's broadcast addresses looked up when the text is an
// IPv4 address.
std::optional<THost> ParseDestination(std::string_view Text, std::string& Why);

struct THostPort {
    THost Host;
    uint16_t Port = 0;  // 1 to 65535
};

// HOST:PORT, an IPv6 address in brackets ("[2001:db8::1]:7000"), the port a
// whole number from 1 to 65535. Why as for ParseDestination.
std::optional<THostPort> ParseHostPort(std::string_view Text,
                                       const std::vector<uint32_t>& LocalBroadcasts,
                                       std::string& Why);

}  // namespace ravelto
