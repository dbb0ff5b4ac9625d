// SPDX-License-Identifier: MIT
#include "InKernelResponder.h"

#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/if_link.h>
#include <linux/if_packet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "InKernelResponder.skel.h"
#include "InKernelShared.h"

namespace ravelto {

static_assert(static_cast<int>(TInKernelCounts::Outcomes) == static_cast<int>(RAVELTO_OUTCOMES),
              "the loader names every counter the program keeps");
static_assert(TAnswerLimiter::SourcesKept == RAVELTO_SOURCES_KEPT,
              "the socket keeps as many sources as the kernel");

namespace {

// Indexed by TOutcome, so the order must match the enum: index 1 is other_port. The assertion
// below catches a missing or extra name, but not two that are swapped.
constexpr std::string_view OutcomeNames[] = {
    "answered",   "other_port",   "other_size",    "not_request", "ip_options",
    "fragment",   "not_unicast",  "not_this_host", "vlan",        "other_protocol",
    "bad_source", "bad_checksum", "malformed",
};
static_assert(std::size(OutcomeNames) == TInKernelCounts::Outcomes);

// libbpf explains failures on standard error by default; the front ends say
// them in one line of their own.
int Quiet(enum libbpf_print_level, const char*, va_list) {
    return 0;
}

TInKernelError Failed(TInKernelFailure Failure, std::string Text) {
    return {Failure, std::move(Text)};
}

// Takes either sign, since errno is positive while libbpf returns negative codes: -EPERM and EPERM
// give the same message.
TInKernelError FromErrno(int Error, const std::string& Doing) {
    if (Error < 0) Error = -Error;
    switch (Error) {
        case EPERM:
        case EACCES:
            return Failed(TInKernelFailure::NoPrivilege,
                          Doing + " needs CAP_BPF and CAP_NET_ADMIN: run as root or grant both");
        case ENOSYS:
        case EOPNOTSUPP:
            return Failed(TInKernelFailure::NoBpf,
                          Doing + ": this kernel has no BPF or XDP: answer without --in-kernel");
        default:
            return Failed(TInKernelFailure::Other, Doing + ": " + std::strerror(Error));
    }
}

// Any socket will do to carry the ioctl. An empty result means the driver is unknown, which Attach
// treats like any driver other than veth.
std::string DriverOf(const std::string& Interface) {
    const int Fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (Fd < 0) return {};
    ethtool_drvinfo Info{};
    Info.cmd = ETHTOOL_GDRVINFO;
    ifreq Request{};
    // Copies at most IFNAMSIZ - 1 bytes into a zeroed request, so the name stays terminated.
    std::strncpy(Request.ifr_name, Interface.c_str(), IFNAMSIZ - 1);
    Request.ifr_data = reinterpret_cast<char*>(&Info);
    const bool Known = ioctl(Fd, SIOCETHTOOL, &Request) == 0;
    close(Fd);
    return Known ? std::string(Info.driver) : std::string();
}

ravelto_address MappedAddress(const sockaddr* Address) {
    ravelto_address Key{};
    if (Address->sa_family == AF_INET) {
        Key.bytes[10] = Key.bytes[11] = 0xff;
        std::memcpy(&Key.bytes[12], &reinterpret_cast<const sockaddr_in*>(Address)->sin_addr, 4);
    } else {
        std::memcpy(Key.bytes, &reinterpret_cast<const sockaddr_in6*>(Address)->sin6_addr, 16);
    }
    return Key;
}

// Id 0 stands for no program found, which includes a query that failed.
struct TProgramInfo {
    uint32_t Id = 0;
    std::string Name;
    uint32_t AttachMode = 0;
};

// The query gives only an id; the name takes a second step through a descriptor, and stays empty
// if that step fails. Callers comparing names then see a foreign program.
TProgramInfo AttachedProgram(uint32_t Index) {
    TProgramInfo Found;
    LIBBPF_OPTS(bpf_xdp_query_opts, Query);
    if (bpf_xdp_query(static_cast<int>(Index), 0, &Query) != 0 || Query.prog_id == 0) return Found;
    Found.Id = Query.prog_id;
    Found.AttachMode = Query.attach_mode;
    const int Fd = bpf_prog_get_fd_by_id(Found.Id);
    if (Fd >= 0) {
        bpf_prog_info Info{};
        uint32_t Size = sizeof(Info);
        if (bpf_obj_get_info_by_fd(Fd, &Info, &Size) == 0) Found.Name = Info.name;
        close(Fd);
    }
    return Found;
}

}  // namespace

// Starts just after Answered, so it relies on that being the first outcome and on all later ones
// being frames passed on.
uint64_t TInKernelCounts::Passed() const {
    uint64_t Sum = 0;
    for (size_t I = Answered + 1; I < Outcomes; ++I) Sum += Of[I];
    return Sum;
}

std::string_view TInKernelCounts::Name(size_t Outcome) {
    return Outcome < Outcomes ? OutcomeNames[Outcome] : std::string_view();
}

namespace {

// Each entry the kernel dumps for the question (routes, neighbours) of the
// family, as its message; false where the dump could not be read to its end.
template <typename TEach>
bool ForEachDumped(uint16_t Ask, uint16_t Answer, int Family, TEach&& Each) {
    const int Netlink = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (Netlink < 0) return false;
    // rtmsg and ndmsg both begin with the family, and are of one size.
    struct {
        nlmsghdr Header;
        rtmsg Route;
    } Question{};
    Question.Header.nlmsg_len = sizeof Question;
    Question.Header.nlmsg_type = Ask;
    Question.Header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    Question.Header.nlmsg_seq = 1;
    Question.Route.rtm_family = static_cast<unsigned char>(Family);
    if (send(Netlink, &Question, sizeof Question, 0) != static_cast<ssize_t>(sizeof Question)) {
        close(Netlink);
        return false;
    }
    alignas(nlmsghdr) char Buffer[32768];
    bool Whole = false;
    for (bool Done = false; !Done;) {
        const ssize_t Got = recv(Netlink, Buffer, sizeof Buffer, 0);
        if (Got <= 0) break;
        auto Left = static_cast<unsigned>(Got);
        for (auto* Message = reinterpret_cast<nlmsghdr*>(Buffer); NLMSG_OK(Message, Left);
             Message = NLMSG_NEXT(Message, Left)) {
            if (Message->nlmsg_type == NLMSG_DONE || Message->nlmsg_type == NLMSG_ERROR) {
                Whole = Message->nlmsg_type == NLMSG_DONE;
                Done = true;
                break;
            }
            if (Message->nlmsg_type == Answer) Each(Message);
        }
    }
    close(Netlink);
    return Whole;
}

template <typename TEach>
bool ForEachRoute(int Family, TEach&& Each) {
    return ForEachDumped(RTM_GETROUTE, RTM_NEWROUTE, Family,
                         [&Each, Family](const nlmsghdr* Message) {
                             const auto* Route = static_cast<const rtmsg*>(NLMSG_DATA(Message));
                             if (Route->rtm_family == Family) Each(Message, Route);
                         });
}

// The broadcast addresses the kernel's local routes know (an address added
// without brd still gets its network's broadcast route), in network order.
std::vector<uint32_t> BroadcastRoutes() {
    std::vector<uint32_t> Found;
    ForEachRoute(AF_INET, [&Found](const nlmsghdr* Message, const rtmsg* Route) {
        if (Route->rtm_type != RTN_BROADCAST) return;
        auto Length = static_cast<unsigned>(RTM_PAYLOAD(Message));
        for (auto* Attribute = RTM_RTA(Route); RTA_OK(Attribute, Length);
             Attribute = RTA_NEXT(Attribute, Length)) {
            if (Attribute->rta_type != RTA_DST || RTA_PAYLOAD(Attribute) != 4) continue;
            uint32_t Address = 0;
            std::memcpy(&Address, RTA_DATA(Attribute), 4);
            Found.push_back(Address);
        }
    });
    return Found;
}

// The main table's routes by destination (prefix length, family, address):
// the way of the route of lowest metric, out of no interface where it leaves
// by none (unreachable, a blackhole) or by several.
using TRouteKey = std::array<uint8_t, 2 + 16>;
struct TRouteOut {
    uint32_t Metric = 0;
    ravelto_way Way{};
};

bool SameWay(const ravelto_way& A, const ravelto_way& B) {
    return A.ifindex == B.ifindex && A.via == B.via &&
           std::memcmp(A.gateway, B.gateway, sizeof A.gateway) == 0;
}

bool MainRoutes(int Family, std::map<TRouteKey, TRouteOut>& Found) {
    return ForEachRoute(Family, [&Found, Family](const nlmsghdr* Message, const rtmsg* Route) {
        if (Route->rtm_flags & RTM_F_CLONED) return;
        const bool Unicast = Route->rtm_type == RTN_UNICAST;
        if (!Unicast && Route->rtm_type != RTN_BLACKHOLE && Route->rtm_type != RTN_UNREACHABLE &&
            Route->rtm_type != RTN_PROHIBIT && Route->rtm_type != RTN_THROW)
            return;
        uint32_t Table = Route->rtm_table;
        TRouteKey Key{};
        Key[0] = Route->rtm_dst_len;
        Key[1] = static_cast<uint8_t>(Family);
        TRouteOut Out;
        bool Several = false;
        auto Length = static_cast<unsigned>(RTM_PAYLOAD(Message));
        for (auto* Attribute = RTM_RTA(Route); RTA_OK(Attribute, Length);
             Attribute = RTA_NEXT(Attribute, Length)) {
            const void* Data = RTA_DATA(Attribute);
            const size_t Size = RTA_PAYLOAD(Attribute);
            switch (Attribute->rta_type) {
                case RTA_TABLE:
                    if (Size == 4) std::memcpy(&Table, Data, 4);
                    break;
                case RTA_DST:
                    std::memcpy(&Key[2], Data, std::min<size_t>(Size, 16));
                    break;
                case RTA_PRIORITY:
                    if (Size == 4) std::memcpy(&Out.Metric, Data, 4);
                    break;
                case RTA_OIF:
                    if (Size == 4) std::memcpy(&Out.Way.ifindex, Data, 4);
                    break;
                case RTA_GATEWAY:
                    Out.Way.via = 1;
                    std::memcpy(Out.Way.gateway, Data, std::min<size_t>(Size, 16));
                    break;
                // Hops the kernel chooses among by a hash of the flow, a gateway
                // of the other family, or hops not in the message: no one way.
                case RTA_MULTIPATH:
                case RTA_VIA:
                case RTA_NH_ID:
                    Several = true;
                    break;
                default:
                    break;
            }
        }
        if (Table != RT_TABLE_MAIN) return;
        if (!Unicast || Several) Out.Way = {};
        const auto [At, New] = Found.try_emplace(Key, Out);
        if (New || Out.Metric > At->second.Metric) return;
        if (Out.Metric < At->second.Metric)
            At->second = Out;
        else if (!SameWay(Out.Way, At->second.Way))
            At->second.Way = {};  // the same metric out of several: no one way back
    });
}

// The main table into the program's copy, for interfaces that do not forward,
// where the kernel looks no route up for it. Where it cannot be read or held
// whole the program passes what it cannot tell to the stack.
void SyncRoutes(ravelto_responder* Skeleton) {
    std::map<TRouteKey, TRouteOut> Wanted;
    const bool Read = MainRoutes(AF_INET, Wanted) && MainRoutes(AF_INET6, Wanted);
    const int Routes = bpf_map__fd(Skeleton->maps.ravelto_routes);
    const auto KeyOf = [](const TRouteKey& Plain) {
        ravelto_route Key{};
        Key.prefixlen = 8u + Plain[0];
        Key.family = Plain[1];
        std::memcpy(Key.bytes, &Plain[2], 16);
        return Key;
    };
    std::vector<ravelto_route> Gone;
    ravelto_route Key{}, Next{};
    for (const void* After = nullptr; bpf_map_get_next_key(Routes, After, &Next) == 0;
         After = &Key) {
        Key = Next;
        TRouteKey Plain{};
        Plain[0] = static_cast<uint8_t>(Key.prefixlen - 8);
        Plain[1] = Key.family;
        std::memcpy(&Plain[2], Key.bytes, 16);
        if (!Wanted.count(Plain)) Gone.push_back(Key);
    }
    if (!Read) {
        Skeleton->bss->ravelto_routes_known = 0;
        return;
    }
    // One route at a time, as the kernel's own table changes: the new and
    // changed ones first, then those gone, so that a request meanwhile finds
    // its route as it was or as it is.
    bool Whole = true;
    for (const auto& [Plain, Out] : Wanted) {
        const ravelto_route Each = KeyOf(Plain);
        ravelto_way Held{};
        if (bpf_map_lookup_elem(Routes, &Each, &Held) == 0 && SameWay(Held, Out.Way)) continue;
        if (bpf_map_update_elem(Routes, &Each, &Out.Way, BPF_ANY) != 0) Whole = false;
    }
    for (const ravelto_route& Each : Gone) bpf_map_delete_elem(Routes, &Each);
    Skeleton->bss->ravelto_routes_known = Whole ? 1 : 0;
}

// A neighbour message's entry and hardware address; usable where the kernel
// would send to it now. False for what is no IP neighbour.
bool NeighbourOf(const nlmsghdr* Message, ravelto_neighbour& Key, ravelto_interface& Mac,
                 bool& Usable) {
    if (Message->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) return false;
    const auto* Entry = static_cast<const ndmsg*>(NLMSG_DATA(Message));
    if (Entry->ndm_family != AF_INET && Entry->ndm_family != AF_INET6) return false;
    Key = {};
    Key.ifindex = static_cast<uint32_t>(Entry->ndm_ifindex);
    Key.family = Entry->ndm_family;
    bool Addressed = false, Hardware = false;
    auto Length = static_cast<unsigned>(NLMSG_PAYLOAD(Message, sizeof(ndmsg)));
    for (auto* Attribute = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(Entry) +
                                                           NLMSG_ALIGN(sizeof(ndmsg)));
         RTA_OK(Attribute, Length); Attribute = RTA_NEXT(Attribute, Length)) {
        const size_t Size = RTA_PAYLOAD(Attribute);
        if (Attribute->rta_type == NDA_DST && Size <= sizeof Key.bytes) {
            std::memcpy(Key.bytes, RTA_DATA(Attribute), Size);
            Addressed = true;
        } else if (Attribute->rta_type == NDA_LLADDR && Size == sizeof Mac.mac) {
            std::memcpy(Mac.mac, RTA_DATA(Attribute), Size);
            Hardware = true;
        }
    }
    constexpr uint16_t Sendable =
        NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT | NUD_NOARP;
    Usable = Message->nlmsg_type == RTM_NEWNEIGH && Hardware && (Entry->ndm_state & Sendable);
    return Addressed;
}

void TakeNeighbour(int Neighbours, const nlmsghdr* Message) {
    ravelto_neighbour Key{};
    ravelto_interface Mac{};
    bool Usable = false;
    if (!NeighbourOf(Message, Key, Mac, Usable)) return;
    if (Usable)
        bpf_map_update_elem(Neighbours, &Key, &Mac, BPF_ANY);
    else
        bpf_map_delete_elem(Neighbours, &Key);
}

// The neighbours the kernel would send to, for the interfaces that do not
// forward; between dumps, as the kernel tells of each.
void SyncNeighbours(ravelto_responder* Skeleton) {
    const int Neighbours = bpf_map__fd(Skeleton->maps.ravelto_neighbours);
    using TKey = std::array<uint8_t, sizeof(ravelto_neighbour)>;
    std::map<TKey, ravelto_interface> Wanted;
    ForEachDumped(RTM_GETNEIGH, RTM_NEWNEIGH, AF_UNSPEC, [&Wanted](const nlmsghdr* Message) {
        ravelto_neighbour Key{};
        ravelto_interface Mac{};
        bool Usable = false;
        if (!NeighbourOf(Message, Key, Mac, Usable) || !Usable) return;
        TKey Plain;
        std::memcpy(Plain.data(), &Key, Plain.size());
        Wanted[Plain] = Mac;
    });
    std::vector<ravelto_neighbour> Gone;
    ravelto_neighbour Key{}, Next{};
    for (const void* After = nullptr; bpf_map_get_next_key(Neighbours, After, &Next) == 0;
         After = &Key) {
        Key = Next;
        TKey Plain;
        std::memcpy(Plain.data(), &Key, Plain.size());
        if (!Wanted.count(Plain)) Gone.push_back(Key);
    }
    for (const ravelto_neighbour& Each : Gone) bpf_map_delete_elem(Neighbours, &Each);
    for (const auto& [Plain, Mac] : Wanted) {
        std::memcpy(&Key, Plain.data(), Plain.size());
        bpf_map_update_elem(Neighbours, &Key, &Mac, BPF_ANY);
    }
}

// Neighbour notices taken one by one; true where every message was one.
bool TakeNeighbours(ravelto_responder* Skeleton, const char* Buffer, size_t Size) {
    const int Neighbours = bpf_map__fd(Skeleton->maps.ravelto_neighbours);
    bool Only = true;
    auto Left = static_cast<unsigned>(Size);
    for (auto* Message = reinterpret_cast<const nlmsghdr*>(Buffer); NLMSG_OK(Message, Left);
         Message = NLMSG_NEXT(Message, Left)) {
        if (Message->nlmsg_type == RTM_NEWNEIGH || Message->nlmsg_type == RTM_DELNEIGH)
            TakeNeighbour(Neighbours, Message);
        else
            Only = false;
    }
    return Only;
}

// This host's addresses into the program's maps: those gone out, those new in,
// the rest left as they are, so that no request finds its address missing
// while the book is brought up to date.
TInKernelError SyncAddresses(ravelto_responder* Skeleton) {
    ifaddrs* List = nullptr;
    if (getifaddrs(&List) != 0) return FromErrno(errno, "listing this host's addresses");
    using TKey = std::array<uint8_t, sizeof(ravelto_address)>;
    std::map<TKey, uint8_t> Wanted;
    const auto Want = [&Wanted](const ravelto_address& Address, uint8_t Kind) {
        TKey Key;
        std::memcpy(Key.data(), Address.bytes, Key.size());
        Wanted[Key] = Kind;
    };
    const int Interfaces = bpf_map__fd(Skeleton->maps.ravelto_interfaces);
    // Broadcast addresses first: an address of this host's own is answered even
    // where it is also another network's broadcast address, as the stack does.
    // An interface with no broadcast address of its own reports its address there.
    for (const ifaddrs* Entry = List; Entry; Entry = Entry->ifa_next) {
        if (!Entry->ifa_addr || Entry->ifa_addr->sa_family != AF_INET) continue;
        if (!(Entry->ifa_flags & IFF_BROADCAST) || !Entry->ifa_broadaddr) continue;
        Want(MappedAddress(Entry->ifa_broadaddr), RAVELTO_LOCAL_BROADCAST);
    }
    for (const uint32_t Address : BroadcastRoutes()) {
        sockaddr_in Broadcast{};
        Broadcast.sin_family = AF_INET;
        Broadcast.sin_addr.s_addr = Address;
        Want(MappedAddress(reinterpret_cast<const sockaddr*>(&Broadcast)), RAVELTO_LOCAL_BROADCAST);
    }
    for (const ifaddrs* Entry = List; Entry; Entry = Entry->ifa_next) {
        if (!Entry->ifa_addr) continue;
        const int Family = Entry->ifa_addr->sa_family;
        if (Family == AF_INET || Family == AF_INET6) {
            Want(MappedAddress(Entry->ifa_addr), RAVELTO_LOCAL_UNICAST);
        } else if (Family == AF_PACKET) {
            const auto* Link = reinterpret_cast<const sockaddr_ll*>(Entry->ifa_addr);
            ravelto_interface Own{};
            std::memcpy(Own.mac, Link->sll_addr, std::min<size_t>(Link->sll_halen, 6));
            const uint32_t Index = static_cast<uint32_t>(Link->sll_ifindex);
            bpf_map_update_elem(Interfaces, &Index, &Own, BPF_ANY);
        }
    }
    freeifaddrs(List);
    const int Addresses = bpf_map__fd(Skeleton->maps.ravelto_addresses);
    std::vector<ravelto_address> Gone;
    ravelto_address Key{}, Next{};
    for (const void* After = nullptr; bpf_map_get_next_key(Addresses, After, &Next) == 0;
         After = &Key) {
        Key = Next;
        TKey Plain;
        std::memcpy(Plain.data(), Key.bytes, Plain.size());
        if (!Wanted.count(Plain)) Gone.push_back(Key);
    }
    for (const ravelto_address& Each : Gone) bpf_map_delete_elem(Addresses, &Each);
    for (const auto& [Plain, Kind] : Wanted) {
        std::memcpy(Key.bytes, Plain.data(), Plain.size());
        bpf_map_update_elem(Addresses, &Key, &Kind, BPF_ANY);
    }
    return {};
}

}  // namespace

struct TInKernelResponder::TState {
    ravelto_responder* Skeleton = nullptr;
    std::vector<int> Links;  // one per attached interface, in FAttached's order
    // The caller's refreshes and the watcher's, one at a time.
    std::mutex AddressLock;
    std::thread Watcher;
    int StopFd = -1;

    // An address added or removed while attached is taken in as the kernel
    // tells of it, so that a removed one is no longer answered (an address
    // that moved to another host would otherwise be answered twice).
    void StartWatching() {
        if (Watcher.joinable()) return;
        const int Netlink =
            socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        if (Netlink < 0) return;
        sockaddr_nl Groups{};
        Groups.nl_family = AF_NETLINK;
        Groups.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_LINK |
                           RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_NEIGH;
        StopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (StopFd < 0 || bind(Netlink, reinterpret_cast<sockaddr*>(&Groups), sizeof Groups) != 0) {
            close(Netlink);
            return;
        }
        Watcher = std::thread([this, Netlink] { Watch(Netlink); });
    }

    void Watch(int Netlink) {
        pollfd Waits[2] = {{Netlink, POLLIN, 0}, {StopFd, POLLIN, 0}};
        for (;;) {
            if (poll(Waits, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (Waits[1].revents != 0) break;
            // Neighbours change often and are taken one notice at a time;
            // for anything else what the messages say is read again in full:
            // a lost one (ENOBUFS) is then nothing missed.
            alignas(nlmsghdr) char Buffer[16384];
            std::lock_guard Guard(AddressLock);
            bool Full = false;
            for (;;) {
                const ssize_t Got = recv(Netlink, Buffer, sizeof Buffer, 0);
                if (Got > 0) {
                    Full = !TakeNeighbours(Skeleton, Buffer, static_cast<size_t>(Got)) || Full;
                    continue;
                }
                if (Got < 0 && errno == EINTR) continue;
                if (Got < 0 && errno == ENOBUFS) {
                    Full = true;
                    continue;
                }
                break;
            }
            if (!Full) continue;
            SyncAddresses(Skeleton);
            SyncRoutes(Skeleton);
            SyncNeighbours(Skeleton);
        }
        close(Netlink);
    }

    void StopWatching() {
        if (Watcher.joinable()) {
            const uint64_t One = 1;
            if (write(StopFd, &One, sizeof One) != sizeof One) {
                // An eventfd takes a write unless it is full, which one write never makes it.
            }
            Watcher.join();
        }
        if (StopFd >= 0) close(StopFd);
        StopFd = -1;
    }

    ~TState() {
        StopWatching();
        for (const int Fd : Links) close(Fd);
        if (Skeleton) ravelto_responder__destroy(Skeleton);
    }
};

TInKernelResponder::TInKernelResponder() : FState(std::make_unique<TState>()) {}

// DetachAll also empties the list of descriptors, so TState's destructor, which runs next, does
// not close them a second time.
TInKernelResponder::~TInKernelResponder() {
    DetachAll();
}

// Repeated calls return at once and do not refresh the addresses. The skeleton is stored only
// after the kernel has accepted the program, so a failed load can be tried again.
TInKernelError TInKernelResponder::Load() {
    if (FState->Skeleton) return {};
    libbpf_set_print(Quiet);
    ravelto_responder* Skeleton = ravelto_responder__open();
    if (!Skeleton) return FromErrno(errno, "opening the in-kernel responder");
    const int Error = ravelto_responder__load(Skeleton);
    if (Error != 0) {
        ravelto_responder__destroy(Skeleton);
        return FromErrno(Error, "loading the in-kernel responder");
    }
    FState->Skeleton = Skeleton;
    return RefreshAddresses();
}

// Writes straight into the program's global data, so a change reaches interfaces already attached.
// The value is kept in network byte order: 5000 is stored as bytes 13 88. Before Load there is
// nowhere to put it and the call does nothing.
void TInKernelResponder::SetPort(uint16_t Port) {
    if (FState->Skeleton) FState->Skeleton->bss->ravelto_port = htons(Port);
}

uint16_t TInKernelResponder::Port() const {
    return FState->Skeleton ? ntohs(FState->Skeleton->bss->ravelto_port) : 0;
}

void TInKernelResponder::SetAnswerLimits(const TAnswerLimits& Limits) {
    if (!FState->Skeleton) return;
    auto* Bss = FState->Skeleton->bss;
    const ravelto_limit Source = ravelto_limit_of(Limits.SourceRate, Limits.SourceBurst);
    const ravelto_limit Total = ravelto_limit_of(Limits.TotalRate, Limits.TotalBurst);
    // The interval last: a limit is never seen with the old one's tolerance.
    Bss->ravelto_source_interval_ns = 0;
    Bss->ravelto_source_tolerance_ns = Source.tolerance_ns;
    Bss->ravelto_source_interval_ns = Source.interval_ns;
    Bss->ravelto_total_interval_ns = 0;
    Bss->ravelto_total_tolerance_ns = Total.tolerance_ns;
    Bss->ravelto_total_interval_ns = Total.interval_ns;
}

TInKernelError TInKernelResponder::RefreshAddresses() {
    if (!FState->Skeleton) return Failed(TInKernelFailure::Other, "the program is not loaded");
    std::lock_guard Guard(FState->AddressLock);
    SyncRoutes(FState->Skeleton);
    SyncNeighbours(FState->Skeleton);
    return SyncAddresses(FState->Skeleton);
}

TInKernelError TInKernelResponder::Attach(const std::string& Interface,
                                          std::optional<TAttachMode> Only) {
    const uint32_t Index = if_nametoindex(Interface.c_str());
    if (Index == 0)
        return Failed(TInKernelFailure::NoInterface,
                      "no interface named " + Interface + " here: see ip link");
    for (const TAttached& Each : FAttached)
        if (Each.Index == Index) return {};
    if (TInKernelError Error = Load()) return Error;
    if (TInKernelError Error = RefreshAddresses()) return Error;

    const TProgramInfo Present = AttachedProgram(Index);
    if (Present.Id != 0) {
        if (Present.Name != RAVELTO_PROGRAM_NAME)
            return Failed(TInKernelFailure::Occupied,
                          Interface + " already runs the XDP program \"" + Present.Name +
                              "\" (id " + std::to_string(Present.Id) +
                              "): detach it first (ip link set dev " + Interface + " xdp off)");
        // Attached through the old netlink call, it stays after its loader is
        // gone, and can be taken away; a link held by a live process cannot.
        LIBBPF_OPTS(bpf_xdp_attach_opts, Replace);
        const int Old = bpf_prog_get_fd_by_id(Present.Id);
        Replace.old_prog_fd = Old;
        const uint32_t Mode =
            Present.AttachMode == XDP_ATTACHED_SKB ? XDP_FLAGS_SKB_MODE : XDP_FLAGS_DRV_MODE;
        const int Error =
            bpf_xdp_detach(static_cast<int>(Index), Mode | XDP_FLAGS_REPLACE, &Replace);
        if (Old >= 0) close(Old);
        if (Error == -EBUSY)
            return Failed(TInKernelFailure::HeldByOther,
                          "another instance already answers in the kernel on " + Interface +
                              ": stop it, or leave out --in-kernel " + Interface);
        if (Error != 0) return FromErrno(Error, "replacing the program left on " + Interface);
    }

    // veth has native XDP, but a reply sent back through it is dropped unless
    // the peer runs XDP too; generic XDP answers through the stack instead.
    const bool TryNative = DriverOf(Interface) != "veth";
    const int Program = bpf_program__fd(FState->Skeleton->progs.ravelto_answer);
    int Link = -1;
    TAttachMode Mode = TAttachMode::Generic;
    for (const TAttachMode Candidate : {TAttachMode::Native, TAttachMode::Generic}) {
        if (Only ? Candidate != *Only : Candidate == TAttachMode::Native && !TryNative) continue;
        LIBBPF_OPTS(bpf_link_create_opts, Options);
        Options.flags = Candidate == TAttachMode::Native ? XDP_FLAGS_DRV_MODE : XDP_FLAGS_SKB_MODE;
        Link = bpf_link_create(Program, static_cast<int>(Index), BPF_XDP, &Options);
        Mode = Candidate;
        if (Link >= 0 || Candidate == TAttachMode::Generic || Only) break;
        if (Link == -EPERM || Link == -EBUSY) break;
    }
    if (Link == -EBUSY) {
        const TProgramInfo Now = AttachedProgram(Index);
        if (Now.Name == RAVELTO_PROGRAM_NAME)
            return Failed(TInKernelFailure::HeldByOther,
                          "another instance already answers in the kernel on " + Interface +
                              ": stop it, or leave out --in-kernel " + Interface);
        return Failed(TInKernelFailure::Occupied,
                      Interface +
                          " already runs an XDP program: detach it first (ip link set dev " +
                          Interface + " xdp off)");
    }
    if (Link < 0) return FromErrno(Link, "attaching the in-kernel responder to " + Interface);
    FAttached.push_back({Interface, Index, Mode});
    FState->Links.push_back(Link);
    FState->StartWatching();
    return {};
}

// The name must be spelled as it was given to Attach; an unknown one is ignored.
void TInKernelResponder::Detach(const std::string& Interface) {
    for (size_t I = 0; I < FAttached.size(); ++I) {
        if (FAttached[I].Interface != Interface) continue;
        // Closing the last descriptor of an unpinned link makes the kernel detach the program.
        close(FState->Links[I]);
        FAttached.erase(FAttached.begin() + static_cast<std::ptrdiff_t>(I));
        FState->Links.erase(FState->Links.begin() + static_cast<std::ptrdiff_t>(I));
        return;
    }
}

// The program stays loaded with its port and counts, so a later Attach need not load it again.
void TInKernelResponder::DetachAll() {
    for (const int Fd : FState->Links) close(Fd);
    FState->Links.clear();
    FAttached.clear();
}

TInKernelCounts TInKernelResponder::Counts() const {
    TInKernelCounts Counts;
    if (!FState->Skeleton) return Counts;
    const int Cpus = libbpf_num_possible_cpus();
    if (Cpus <= 0) return Counts;
    std::vector<uint64_t> PerCpu(static_cast<size_t>(Cpus));
    const int Map = bpf_map__fd(FState->Skeleton->maps.ravelto_counts);
    for (uint32_t Key = 0; Key < TInKernelCounts::Outcomes; ++Key) {
        if (bpf_map_lookup_elem(Map, &Key, PerCpu.data()) != 0) continue;
        for (const uint64_t Value : PerCpu) Counts.Of[Key] += Value;
    }
    const int Held = bpf_map__fd(FState->Skeleton->maps.ravelto_held);
    for (uint32_t Key = 0; Key < RAVELTO_HELD_REASONS; ++Key) {
        if (bpf_map_lookup_elem(Held, &Key, PerCpu.data()) != 0) continue;
        uint64_t& Into = Key == RAVELTO_HELD_SOURCE ? Counts.HeldBySource : Counts.HeldByTotal;
        for (const uint64_t Value : PerCpu) Into += Value;
    }
    return Counts;
}

// Asks the kernel rather than this object's list, so it also sees a program attached by another
// process. An unknown interface or a failed query gives false.
bool TInKernelResponder::ProgramAttached(const std::string& Interface) {
    const uint32_t Index = if_nametoindex(Interface.c_str());
    return Index != 0 && AttachedProgram(Index).Name == RAVELTO_PROGRAM_NAME;
}

}  // namespace ravelto
