// SPDX-License-Identifier: MIT
#include "Destination.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "Numbers.h"
#include "Quoting.h"

namespace ravelto {
namespace {

// Turns the text of a destination into a THost, or explains why it cannot be used. ParseHost
// recognises the form and yields either an address or a checked name; ParseDestination then
// refuses addresses that cannot be sent to or that many hosts would answer. ParseHostPort splits
// off the port first and hands the host part to ParseDestination. Names are not resolved here, so
// they pass without the address check. Each reason left in Why is a clause that continues a
// sentence whose subject is the text given.
constexpr size_t LongestHostName = 253;
constexpr size_t LongestLabel = 63;

const char* const Malformed =
    "is neither a dotted quad (four numbers from 0 to 255), an IPv6 address nor a host name of "
    "letters, digits, hyphens and dots";

bool IsDigit(char C) {
    return C >= '0' && C <= '9';
}
bool IsHostNameCharacter(char C) {
    return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || IsDigit(C) || C == '-' || C == '.';
}

// Four decimal parts, read as decimal here: the resolver would read a part
// with a leading zero as octal.
std::optional<THost> DottedQuad(std::string_view Text) {
    uint8_t Bytes[4] = {};
    std::string_view Rest = Text;
    for (int Part = 0; Part < 4; ++Part) {
        // The first three parts end at a dot and the fourth takes all that is left, so 1.2.3.4.5
        // offers 4.5 as its last part, which is no whole number.
        const size_t Dot = Part < 3 ? Rest.find('.') : Rest.size();
        if (Dot == std::string_view::npos) return std::nullopt;
        const auto Value = WholeNumber(Rest.substr(0, Dot), 0, 255);
        if (!Value) return std::nullopt;
        Bytes[Part] = static_cast<uint8_t>(*Value);
        // No dot follows the last part, so Dot + 1 would step past the end there; min stops at the
        // end of the text.
        Rest.remove_prefix(std::min(Dot + 1, Rest.size()));
    }
    uint32_t Address = 0;
    // The bytes lie in the order they were written, which is network order whatever the
    // processor's own byte order.
    std::memcpy(&Address, Bytes, sizeof Address);
    const TEndpoint Endpoint = TEndpoint::V4(Address, 0);
    return THost{Endpoint.AddressText(), Endpoint};
}

// An IPv6 address, with a zone (an interface's name or index) after % for a
// link-local one.
std::optional<THost> Ipv6Address(std::string_view Text) {
    const size_t Percent = Text.find('%');
    const std::string Address(Text.substr(0, Percent));
    in6_addr Parsed{};
    if (Address.find(':') == std::string::npos ||
        inet_pton(AF_INET6, Address.c_str(), &Parsed) != 1)
        return std::nullopt;
    uint32_t Scope = 0;
    if (Percent != std::string_view::npos) {
        const std::string_view Zone = Text.substr(Percent + 1);
        if (const auto Index = WholeNumber(Zone, 1, UINT32_MAX)) {
            // An index no interface has would send nowhere.
            char Name[IF_NAMESIZE] = {};
            if (if_indextoname(static_cast<unsigned>(*Index), Name) == nullptr) return std::nullopt;
            Scope = static_cast<uint32_t>(*Index);
        } else {
            if (Zone.empty() || Zone.size() >= IF_NAMESIZE ||
                !std::all_of(Zone.begin(), Zone.end(), IsHostNameCharacter))
                return std::nullopt;
            Scope = if_nametoindex(std::string(Zone).c_str());
            if (Scope == 0) return std::nullopt;
        }
    }
    const TEndpoint Endpoint = TEndpoint::V6(Parsed, 0, Scope);
    return THost{Endpoint.AddressText(), Endpoint};
}

// Judges the form only and keeps the text as given, a final dot included; the THost it returns has
// no address.
std::optional<THost> HostName(std::string_view Text) {
    if (Text.empty() || !std::all_of(Text.begin(), Text.end(), IsHostNameCharacter))
        return std::nullopt;
    // One dot at the end names the root; any other empty part is no name.
    std::string_view Labels = Text.back() == '.' ? Text.substr(0, Text.size() - 1) : Text;
    if (Labels.size() > LongestHostName) return std::nullopt;
    std::string_view Last;
    // Leaves the final label in Last for the test below. An empty label ends the walk with a
    // refusal, as in a..b or a lone dot.
    while (true) {
        const size_t Dot = Labels.find('.');
        Last = Labels.substr(0, Dot);
        if (Last.empty() || Last.size() > LongestLabel) return std::nullopt;
        if (Dot == std::string_view::npos) break;
        Labels.remove_prefix(Dot + 1);
    }
    if (AllDigits(Last)) return std::nullopt;
    // The resolver also reads forms such as 0x7f000001 as an address; those
    // are no host name, and not the dotted quad that they look like.
    in_addr Address{};
    if (inet_aton(std::string(Text).c_str(), &Address) != 0) return std::nullopt;
    return THost{std::string(Text), std::nullopt};
}

bool IsMulticast6(const in6_addr& Address) {
    return Address.s6_addr[0] == 0xff;
}

// fe80::1%9999 or fe80::1%nosuch: an address whose zone names no interface here.
bool HasUnknownZone(std::string_view Text) {
    const size_t Percent = Text.find('%');
    if (Percent == std::string_view::npos || Percent + 1 == Text.size()) return false;
    return Ipv6Address(Text.substr(0, Percent)).has_value();
}

const char* const AddZone = "add %IFACE, the interface it is reached through, as in fe80::1%eth0";

}  // namespace

// Neither a dotted quad nor a host name can contain a colon, so text with one is not tried as
// anything else when it fails as IPv6.
std::optional<THost> ParseHost(std::string_view Text) {
    if (Text.find(':') != std::string_view::npos) return Ipv6Address(Text);
    if (auto Quad = DottedQuad(Text)) return Quad;
    return HostName(Text);
}

std::string WhyNotMeasurable(const TEndpoint& Address,
                             const std::vector<uint32_t>& LocalBroadcasts) {
    if (Address.IsV6()) {
        const in6_addr Six = Address.Address6();
        if (IN6_IS_ADDR_UNSPECIFIED(&Six)) return "::, which cannot be sent to";
        if (IsMulticast6(Six)) return "a multicast group: every member would answer one request";
        // Without its interface a link-local address is on every link at once:
        // the kernel picks one, and the reply comes back as another address.
        if (IN6_IS_ADDR_LINKLOCAL(&Six) && Address.ScopeId() == 0)
            return std::string("a link-local address without its interface: ") + AddZone;
        return {};
    }
    if (!Address.IsV4()) return "no address";
    const uint32_t Network = Address.Address_uint32();
    const uint32_t Host = ntohl(Network);
    if (Host == INADDR_ANY) return "0.0.0.0, which cannot be sent to";
    if (Host == INADDR_BROADCAST ||
        std::find(LocalBroadcasts.begin(), LocalBroadcasts.end(), Network) != LocalBroadcasts.end())
        return "a broadcast address: every host on the network would answer one request";
    if ((Host >> 24) != IN_LOOPBACKNET && std::find(LocalBroadcasts.begin(), LocalBroadcasts.end(),
                                                    htonl(INADDR_ANY)) != LocalBroadcasts.end())
        return "perhaps a broadcast address: this host's interfaces cannot be listed to tell";
    if (IN_MULTICAST(Host)) return "a multicast group: every member would answer one request";
    return {};
}

namespace {

// The interfaces as the older ioctl lists them, over an IPv4 socket: where
// netlink is not allowed (a unit's RestrictAddressFamilies), this still is. It
// sees each interface's first address, not the further ones "ip" adds.
std::optional<std::vector<uint32_t>> BroadcastsByIoctl() {
    const int Fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (Fd < 0) return std::nullopt;
    std::vector<ifreq> Requests(64);
    ifconf List{};
    for (;;) {
        List.ifc_len = static_cast<int>(Requests.size() * sizeof(ifreq));
        List.ifc_req = Requests.data();
        if (ioctl(Fd, SIOCGIFCONF, &List) != 0) {
            close(Fd);
            return std::nullopt;
        }
        // A full answer may have been cut short: asked again with more room.
        if (static_cast<size_t>(List.ifc_len) < Requests.size() * sizeof(ifreq) ||
            Requests.size() >= 65536)
            break;
        Requests.resize(Requests.size() * 2);
    }
    std::vector<uint32_t> Addresses;
    for (size_t Index = 0; Index < static_cast<size_t>(List.ifc_len) / sizeof(ifreq); ++Index) {
        ifreq Request = Requests[Index];
        if (ioctl(Fd, SIOCGIFFLAGS, &Request) != 0 || (Request.ifr_flags & IFF_BROADCAST) == 0)
            continue;
        Request = Requests[Index];
        if (ioctl(Fd, SIOCGIFBRDADDR, &Request) != 0 || Request.ifr_broadaddr.sa_family != AF_INET)
            continue;
        sockaddr_in Broadcast{};
        std::memcpy(&Broadcast, &Request.ifr_broadaddr, sizeof Broadcast);
        Addresses.push_back(Broadcast.sin_addr.s_addr);
    }
    close(Fd);
    return Addresses;
}

}  // namespace

std::vector<uint32_t> LocalBroadcastAddresses() {
    std::vector<uint32_t> Addresses;
    ifaddrs* List = nullptr;
    if (getifaddrs(&List) != 0) {
        // Not listed either way: no IPv4 address can be told from a broadcast
        // one, and the marker says so to WhyNotMeasurable.
        return BroadcastsByIoctl().value_or(std::vector<uint32_t>{htonl(INADDR_ANY)});
    }
    for (const ifaddrs* Entry = List; Entry != nullptr; Entry = Entry->ifa_next) {
        if ((Entry->ifa_flags & IFF_BROADCAST) == 0 || Entry->ifa_broadaddr == nullptr ||
            Entry->ifa_broadaddr->sa_family != AF_INET)
            continue;
        sockaddr_in Broadcast{};
        std::memcpy(&Broadcast, Entry->ifa_broadaddr, sizeof Broadcast);
        // An address without a broadcast one (added without brd, or a /32 as
        // clouds give) is listed as its own broadcast: it fans out to no one.
        if (Entry->ifa_addr != nullptr && Entry->ifa_addr->sa_family == AF_INET) {
            sockaddr_in Own{};
            std::memcpy(&Own, Entry->ifa_addr, sizeof Own);
            if (Own.sin_addr.s_addr == Broadcast.sin_addr.s_addr) continue;
        }
        Addresses.push_back(Broadcast.sin_addr.s_addr);
    }
    freeifaddrs(List);
    return Addresses;
}

std::optional<THost> ParseDestination(std::string_view Text,
                                      const std::vector<uint32_t>& LocalBroadcasts,
                                      std::string& Why) {
    auto Host = ParseHost(Text);
    if (!Host) {
        Why =
            HasUnknownZone(Text)
                ? std::string("names an interface after % that this host does not have: ") + AddZone
                : Malformed;
        return std::nullopt;
    }
    if (Host->Address) {
        if (const std::string Reason = WhyNotMeasurable(*Host->Address, LocalBroadcasts);
            !Reason.empty()) {
            Why = "is " + Reason;
            return std::nullopt;
        }
    }
    return Host;
}

std::optional<THost> ParseDestination(std::string_view Text, std::string& Why) {
    const auto Host = ParseHost(Text);
    const bool V4Address = Host && Host->Address && Host->Address->IsV4();
    // The interfaces are read only for an IPv4 address, since nothing else is compared with their
    // broadcast addresses.
    return ParseDestination(Text, V4Address ? LocalBroadcastAddresses() : std::vector<uint32_t>{},
                            Why);
}

std::optional<THostPort> ParseHostPort(std::string_view Text,
                                       const std::vector<uint32_t>& LocalBroadcasts,
                                       std::string& Why) {
    std::string_view Host;
    std::string_view Port;
    if (!Text.empty() && Text.front() == '[') {
        const size_t Close = Text.find(']');
        // The length is tested before the character after the bracket is read. In [::1]:7000,
        // Close is 4, the host is the 3 characters from 1 and the port starts at 6.
        if (Close == std::string_view::npos || Close + 1 >= Text.size() || Text[Close + 1] != ':') {
            Why = "is not [IPV6]:PORT";
            return std::nullopt;
        }
        Host = Text.substr(1, Close - 1);
        Port = Text.substr(Close + 2);
        // Without this test a bracketed name or dotted quad would pass as a host.
        if (Host.find(':') == std::string_view::npos) {
            Why = "has brackets around what is no IPv6 address";
            return std::nullopt;
        }
    } else {
        const size_t Colon = Text.rfind(':');
        if (Colon == std::string_view::npos || Colon == 0) {
            Why = "is not HOST:PORT";
            return std::nullopt;
        }
        Host = Text.substr(0, Colon);
        Port = Text.substr(Colon + 1);
        // A second colon means a bare IPv6 address, where the port cannot be told apart: in
        // ::1:7000 the 7000 could just as well be the last group.
        if (Host.find(':') != std::string_view::npos) {
            Why = "is not HOST:PORT (an IPv6 address goes in brackets: [2001:db8::1]:7000)";
            return std::nullopt;
        }
    }
    const auto Number = PortNumber(Port);
    if (!Number || *Number == 0) {
        Why = "has a port, " + Quoted(Port) + ", that is not a number from 1 to 65535";
        return std::nullopt;
    }
    auto Parsed = ParseDestination(Host, LocalBroadcasts, Why);
    if (!Parsed) {
        // The right side is built in full before the assignment, so the reason from
        // ParseDestination ends up nested inside the new one.
        Why = "has a host, " + Quoted(Host) + ", that " + Why;
        return std::nullopt;
    }
    return THostPort{std::move(*Parsed), *Number};
}

}  // namespace ravelto
