/* SPDX-License-Identifier: MIT */
/* Turns a ping request into its reply on the spot and sends it back out of the
 * interface it came in on. Answers exactly what the userland responder would;
 * every other frame goes on to the stack untouched. */
// The helpers' header needs linux/bpf.h's types first.
// clang-format off
#include <linux/bpf.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>
// clang-format on
#include <linux/if_ether.h>
#include <linux/in.h>
#include <linux/ip.h>
#include <linux/ipv6.h>
#include <linux/udp.h>

#include "InKernelShared.h"
#include "probe/AnswerLimitRule.h"

#define PING_SIZE 5
#define PING_REQUEST 0
#define PING_REPLY 1
#define REPLY_HOP_LIMIT 64
/* lo's index in every network namespace */
#define LOOPBACK_INDEX 1
/* The address families as bpf_fib_lookup takes them (sys/socket.h's). */
#define FAMILY_INET 2
#define FAMILY_INET6 10

/* The UDP port requests come to, in network byte order; 0 answers nothing. */
volatile __u16 ravelto_port = 0;

// One counter per outcome and CPU, so a plain increment needs no atomic operation; a total is the
// sum over the CPUs.
struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, RAVELTO_OUTCOMES);
    __type(key, __u32);
    __type(value, __u64);
} ravelto_counts SEC(".maps");

/* This host's addresses, as the loader found them: unicast ones are answered,
 * broadcast ones never. */
struct {
    // The key is always 16 bytes: IPv6 as it is, IPv4 in the mapped form ::ffff:a.b.c.d. The value
    // tells the kind of address.
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 4096);
    __type(key, struct ravelto_address);
    __type(value, __u8);
} ravelto_addresses SEC(".maps");

/* The main routing table as the loader last read it, for interfaces where the
 * kernel looks no route up for a program; ravelto_routes_known is 0 until it
 * has been read whole, and while it could not be read or held whole. */
struct {
    __uint(type, BPF_MAP_TYPE_LPM_TRIE);
    __uint(max_entries, RAVELTO_MAX_ROUTES);
    __type(key, struct ravelto_route);
    __type(value, struct ravelto_way);
    __uint(map_flags, BPF_F_NO_PREALLOC);
} ravelto_routes SEC(".maps");

/* The neighbours the kernel would send to now, for the same interfaces. */
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, RAVELTO_MAX_ROUTES);
    __type(key, struct ravelto_neighbour);
    __type(value, struct ravelto_interface);
} ravelto_neighbours SEC(".maps");

volatile __u8 ravelto_routes_known = 0;

// Keyed by interface index and holding the interface's hardware address; requests that arrive on
// an interface without an entry are left to the stack.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 256);
    __type(key, __u32);
    __type(value, struct ravelto_interface);
} ravelto_interfaces SEC(".maps");

/* Limits on answers, set by the loader; an interval of 0: no limit. */
volatile __u64 ravelto_source_interval_ns = 0;
volatile __u64 ravelto_source_tolerance_ns = 0;
volatile __u64 ravelto_total_interval_ns = 0;
volatile __u64 ravelto_total_tolerance_ns = 0;

/* Per source address, the time its bucket is full again. A source pushed out
 * comes back with a full bucket, which only ever lets more through. */
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, RAVELTO_SOURCES_KEPT);
    __type(key, struct ravelto_address);
    __type(value, __u64);
} ravelto_sources SEC(".maps");

/* The one bucket of all answers, shared by every processor: a bucket each
 * would let a processor's share through only where the requests spread evenly
 * over them, and hold back a fleet's whose requests one queue takes. */
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, __u64);
} ravelto_total SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, RAVELTO_HELD_REASONS);
    __type(key, __u32);
    __type(value, __u64);
} ravelto_held SEC(".maps");

// The verifier rejects the program if the looked-up pointer is used without the null check. The
// action is returned even when nothing could be counted.
static __always_inline int outcome(__u32 what, int action) {
    __u64* count = bpf_map_lookup_elem(&ravelto_counts, &what);
    if (count) *count += 1;
    return action;
}

static __always_inline int pass(__u32 why) {
    return outcome(why, XDP_PASS);
}

// Two rounds are needed because the first can carry again: 0x1ffff becomes 0x10000, then 1.
static __always_inline __u32 fold(__u32 sum) {
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return sum;
}

/* The one's complement sum of the UDP header and the 5-byte datagram, in
 * memory order like the other words summed. */
static __always_inline __u32 sum_udp(const struct udphdr* udp, const __u8* ping) {
    // Includes the checksum field itself: verifying relies on that, and writing must zero the
    // field first.
    __u32 sum = (__u32)udp->source + udp->dest + udp->len + udp->check;
    const __u16* words = (const __u16*)ping;
    // The fifth byte is padded with a zero byte after it in memory, as the UDP checksum demands,
    // whatever the byte order of the machine.
    __u16 last = 0;
    ((__u8*)&last)[0] = ping[4];
    return sum + words[0] + words[1] + last;
}

/* Checksum states a request's UDP checksum can be in. */
enum checksum_state { CHECKSUM_FULL, CHECKSUM_PARTIAL_SEED, CHECKSUM_NONE_SENT, CHECKSUM_BAD };

/* pseudo: the pseudo-header's sum. A datagram a local socket sent through a
 * veth or lo carries only that sum, folded, and the stack or the device adds
 * the rest on its way out; the reply keeps it, since swapping the addresses
 * and ports leaves the pseudo-header's sum as it is. */
static __always_inline enum checksum_state checksum_state(__u32 pseudo, const struct udphdr* udp,
                                                          const __u8* ping, int none_allowed) {
    // Zero means the sender computed no checksum, which UDP allows over IPv4 but not, by default,
    // over IPv6; the callers pass none_allowed accordingly.
    if (udp->check == 0) return none_allowed ? CHECKSUM_NONE_SENT : CHECKSUM_BAD;
    // Data summed together with its own correct checksum folds to 0xffff.
    if (fold(pseudo + sum_udp(udp, ping)) == 0xffff) return CHECKSUM_FULL;
    if (udp->check == (__u16)fold(pseudo)) return CHECKSUM_PARTIAL_SEED;
    return CHECKSUM_BAD;
}

static __always_inline void write_checksum(enum checksum_state state, __u32 pseudo,
                                           struct udphdr* udp, const __u8* ping) {
    if (state == CHECKSUM_PARTIAL_SEED) return;
    udp->check = 0;
    __u16 check = ~fold(pseudo + sum_udp(udp, ping));
    udp->check = check ? check : 0xffff;
}

/* Another processor may move the bucket between the read and the write: the
 * swap then fails and the bucket is read again, a few times at most; a bucket
 * that busy is as good as empty. */
#define LIMIT_TRIES 4

static __always_inline int take(__u64* full, const struct ravelto_limit* limit, __u64 now) {
#pragma unroll
    for (int i = 0; i < LIMIT_TRIES; ++i) {
        const __u64 seen = *(volatile __u64*)full;
        __u64 next = 0;
        if (!ravelto_limit_admit(limit, seen, now, &next)) return 0;
        if (__sync_val_compare_and_swap(full, seen, next) == seen) return 1;
    }
    return 0;
}

static __always_inline int take_source(const struct ravelto_address* source, __u64 now) {
    const struct ravelto_limit limit = {ravelto_source_interval_ns, ravelto_source_tolerance_ns};
    if (limit.interval_ns == 0) return 1;
    __u64* full = bpf_map_lookup_elem(&ravelto_sources, source);
    if (!full) {
        __u64 next = 0;
        ravelto_limit_admit(&limit, 0, now, &next);
        if (bpf_map_update_elem(&ravelto_sources, source, &next, BPF_NOEXIST) == 0) return 1;
        /* Another processor put the source in first. */
        full = bpf_map_lookup_elem(&ravelto_sources, source);
        if (!full) return 0;
    }
    return take(full, &limit, now);
}

static __always_inline int take_total(__u64 now) {
    const struct ravelto_limit limit = {ravelto_total_interval_ns, ravelto_total_tolerance_ns};
    if (limit.interval_ns == 0) return 1;
    __u32 key = 0;
    __u64* full = bpf_map_lookup_elem(&ravelto_total, &key);
    return full && take(full, &limit, now);
}

/* The source's bucket first, so that one source's flood spends none of what
 * the others are owed of the total. Over a limit the request is dropped: the
 * stack would answer it from the socket. */
static __always_inline int held_back(const struct ravelto_address* source) {
    const __u64 now = bpf_ktime_get_ns();
    __u32 why = RAVELTO_HELD_REASONS;
    if (!take_source(source, now))
        why = RAVELTO_HELD_SOURCE;
    else if (!take_total(now))
        why = RAVELTO_HELD_TOTAL;
    if (why == RAVELTO_HELD_REASONS) return 0;
    __u64* count = bpf_map_lookup_elem(&ravelto_held, &why);
    if (count) *count += 1;
    return 1;
}

static __always_inline void swap_ethernet(struct ethhdr* eth) {
    __u8 mac[ETH_ALEN];
    __builtin_memcpy(mac, eth->h_dest, ETH_ALEN);
    __builtin_memcpy(eth->h_dest, eth->h_source, ETH_ALEN);
    __builtin_memcpy(eth->h_source, mac, ETH_ALEN);
}

/* Where the kernel looks no route up for the program: the loader's copies of
 * the main table and of the neighbours say whether the way back leaves by this
 * interface, and to which hardware address. A link-local source is answered
 * out of the interface it came in on, as the socket does with its scope. */
static __always_inline int route_in_copy(struct xdp_md* ctx, struct bpf_fib_lookup* fib) {
    struct ravelto_route key = {};
    struct ravelto_neighbour hop = {};
    __u32 ifindex = ctx->ingress_ifindex;
    hop.ifindex = ifindex;
    hop.family = fib->family;
    key.family = fib->family;
    int link_local = 0;
    if (fib->family == FAMILY_INET) {
        key.prefixlen = 8 + 32;
        __builtin_memcpy(key.bytes, &fib->ipv4_dst, 4);
    } else {
        key.prefixlen = 8 + 128;
        __builtin_memcpy(key.bytes, fib->ipv6_dst, 16);
        link_local = key.bytes[0] == 0xfe && (key.bytes[1] & 0xc0) == 0x80;
    }
    __builtin_memcpy(hop.bytes, key.bytes, 16);
    if (!link_local) {
        if (!ravelto_routes_known) return RAVELTO_PASS_BAD_SOURCE;
        const struct ravelto_way* way = bpf_map_lookup_elem(&ravelto_routes, &key);
        if (!way || way->ifindex != ifindex) return RAVELTO_PASS_BAD_SOURCE;
        if (way->via) __builtin_memcpy(hop.bytes, way->gateway, 16);
    }
    const struct ravelto_interface* next = bpf_map_lookup_elem(&ravelto_neighbours, &hop);
    const struct ravelto_interface* own = bpf_map_lookup_elem(&ravelto_interfaces, &ifindex);
    if (!next || !own) return RAVELTO_PASS_BAD_SOURCE;
    __builtin_memcpy(fib->dmac, next->mac, ETH_ALEN);
    __builtin_memcpy(fib->smac, own->mac, ETH_ALEN);
    return RAVELTO_ANSWERED;
}

/* The way back to the source as this host's routes and neighbours have it:
 * out of the interface the request came in on, to the next hop's hardware
 * address. No route back, another interface, or a neighbour not yet known:
 * the stack's to answer (or not), as it would from the socket. The kernel
 * looks routes up for a program only on an interface that forwards; on any
 * other the loader's copies of the routes and neighbours stand in. */
static __always_inline int route_back(struct xdp_md* ctx, struct bpf_fib_lookup* fib) {
    fib->ifindex = ctx->ingress_ifindex;
    const long found = bpf_fib_lookup(ctx, fib, sizeof(*fib), BPF_FIB_LOOKUP_OUTPUT);
    if (found == BPF_FIB_LKUP_RET_FWD_DISABLED) return route_in_copy(ctx, fib);
    if (found != BPF_FIB_LKUP_RET_SUCCESS || fib->ifindex != ctx->ingress_ifindex)
        return RAVELTO_PASS_BAD_SOURCE;
    return RAVELTO_ANSWERED;
}

/* To the next hop the routes gave, from this interface; on lo, where there is
 * no route out, the frame's own addresses swapped. */
static __always_inline void address_frame(struct ethhdr* eth, const struct bpf_fib_lookup* fib,
                                          int routed) {
    if (!routed) {
        swap_ethernet(eth);
        return;
    }
    __builtin_memcpy(eth->h_dest, fib->dmac, ETH_ALEN);
    __builtin_memcpy(eth->h_source, fib->smac, ETH_ALEN);
}

// Gathers all differing bits with OR, so the result is zero only if all six bytes match, without a
// branch per byte.
static __always_inline int same_mac(const __u8* a, const __u8* b) {
    return ((a[0] ^ b[0]) | (a[1] ^ b[1]) | (a[2] ^ b[2]) | (a[3] ^ b[3]) | (a[4] ^ b[4]) |
            (a[5] ^ b[5])) == 0;
}

/* The frame is for this interface's own hardware address (all zeros on lo);
 * a group address is never answered. */
static __always_inline int frame_outcome(struct xdp_md* ctx, const struct ethhdr* eth) {
    // The lowest bit of the first byte marks group addresses, and broadcast is one of them.
    if (eth->h_dest[0] & 1) return RAVELTO_PASS_NOT_UNICAST;
    if (eth->h_source[0] & 1) return RAVELTO_PASS_BAD_SOURCE;
    __u32 ifindex = ctx->ingress_ifindex;
    const struct ravelto_interface* own = bpf_map_lookup_elem(&ravelto_interfaces, &ifindex);
    if (!own) return RAVELTO_PASS_NOT_THIS_HOST;
    if (!same_mac(own->mac, eth->h_dest)) return RAVELTO_PASS_NOT_THIS_HOST;
    // Here and in ping_outcome this means only "no objection"; the frame is counted as answered
    // when it is sent.
    return RAVELTO_ANSWERED;
}

// 0 stands for an address that is not in the map.
static __always_inline int address_kind(const struct ravelto_address* address) {
    const __u8* kind = bpf_map_lookup_elem(&ravelto_addresses, address);
    return kind ? *kind : 0;
}

/* Port, size and kind, in the order the userland responder asks them. */
static __always_inline int ping_outcome(const struct udphdr* udp, const __u8* ping,
                                        __u16 udp_bytes) {
    // Both sides are in network byte order, so no conversion is needed. The second test keeps a
    // port of 0 from matching datagrams sent to port 0.
    if (udp->dest != ravelto_port || ravelto_port == 0) return RAVELTO_PASS_OTHER_PORT;
    // The UDP length counts its 8-byte header, so a request has exactly 13.
    if (udp_bytes != sizeof(*udp) + PING_SIZE) return RAVELTO_PASS_OTHER_SIZE;
    if (ping[0] != PING_REQUEST) return RAVELTO_PASS_NOT_REQUEST;
    // Nothing could receive a reply sent to port 0.
    if (udp->source == 0) return RAVELTO_PASS_BAD_SOURCE;
    return RAVELTO_ANSWERED;
}

static __always_inline int answer_ipv4(struct xdp_md* ctx, struct ethhdr* eth, void* end) {
    struct iphdr* ip = (void*)(eth + 1);
    if ((void*)(ip + 1) > end) return pass(RAVELTO_PASS_MALFORMED);
    if (ip->version != 4 || ip->ihl < 5) return pass(RAVELTO_PASS_MALFORMED);
    if (ip->protocol != IPPROTO_UDP) return pass(RAVELTO_PASS_OTHER_PROTOCOL);
    if (ip->frag_off & bpf_htons(0x3fff)) return pass(RAVELTO_PASS_FRAGMENT);
    if (ip->ihl != 5) return pass(RAVELTO_PASS_IP_OPTIONS);
    struct udphdr* udp = (void*)(ip + 1);
    __u8* ping = (void*)(udp + 1);
    if ((void*)(udp + 1) > end) return pass(RAVELTO_PASS_MALFORMED);
    const __u16 udp_bytes = bpf_ntohs(udp->len);
    if (bpf_ntohs(ip->tot_len) != sizeof(*ip) + udp_bytes) return pass(RAVELTO_PASS_MALFORMED);
    if ((void*)(ping + PING_SIZE) > end) {
        /* Shorter than a request: only its port and size can be told. */
        if (udp->dest != ravelto_port || ravelto_port == 0) return pass(RAVELTO_PASS_OTHER_PORT);
        return pass(udp_bytes == sizeof(*udp) + PING_SIZE ? RAVELTO_PASS_MALFORMED
                                                          : RAVELTO_PASS_OTHER_SIZE);
    }
    int why = ping_outcome(udp, ping, udp_bytes);
    if (why != RAVELTO_ANSWERED) return pass(why);

    struct ravelto_address address = {};
    address.bytes[10] = 0xff;
    address.bytes[11] = 0xff;
    __builtin_memcpy(&address.bytes[12], &ip->daddr, 4);
    const int destination = address_kind(&address);
    const __u32 daddr = bpf_ntohl(ip->daddr);
    if (destination == RAVELTO_LOCAL_BROADCAST || daddr == 0xffffffff || (daddr >> 28) == 0xe)
        return pass(RAVELTO_PASS_NOT_UNICAST);
    const __u32 saddr = bpf_ntohl(ip->saddr);
    if (saddr == 0 || saddr == 0xffffffff || (saddr >> 28) >= 0xe)
        return pass(RAVELTO_PASS_BAD_SOURCE);
    __builtin_memcpy(&address.bytes[12], &ip->saddr, 4);
    const int source_kind = address_kind(&address);
    if (source_kind == RAVELTO_LOCAL_BROADCAST) return pass(RAVELTO_PASS_BAD_SOURCE);
    /* From outside, the stack drops loopback and own sources as martians, and
     * takes no loopback destination. */
    if (ctx->ingress_ifindex != LOOPBACK_INDEX) {
        if ((saddr >> 24) == 127 || (saddr >> 24) == 0 || source_kind == RAVELTO_LOCAL_UNICAST)
            return pass(RAVELTO_PASS_BAD_SOURCE);
        if ((daddr >> 24) == 127) return pass(RAVELTO_PASS_NOT_THIS_HOST);
    }
    if (destination != RAVELTO_LOCAL_UNICAST) return pass(RAVELTO_PASS_NOT_THIS_HOST);
    why = frame_outcome(ctx, eth);
    if (why != RAVELTO_ANSWERED) return pass(why);

    __u32 header = 0;
    const __u16* words = (const __u16*)ip;
#pragma unroll
    for (int i = 0; i < 10; ++i) header += words[i];
    if (fold(header) != 0xffff) return pass(RAVELTO_PASS_BAD_CHECKSUM);
    const __u32 pseudo = (ip->saddr & 0xffff) + (ip->saddr >> 16) + (ip->daddr & 0xffff) +
                         (ip->daddr >> 16) + bpf_htons(IPPROTO_UDP) + udp->len;
    const enum checksum_state state = checksum_state(pseudo, udp, ping, 1);
    if (state == CHECKSUM_BAD) return pass(RAVELTO_PASS_BAD_CHECKSUM);

    struct bpf_fib_lookup fib = {};
    const int routed = ctx->ingress_ifindex != LOOPBACK_INDEX;
    if (routed) {
        fib.family = FAMILY_INET;
        fib.l4_protocol = IPPROTO_UDP;
        fib.sport = udp->dest;
        fib.dport = udp->source;
        fib.tot_len = bpf_ntohs(ip->tot_len);
        fib.tos = ip->tos;
        fib.ipv4_src = ip->daddr;
        fib.ipv4_dst = ip->saddr;
        why = route_back(ctx, &fib);
        if (why != RAVELTO_ANSWERED) return pass(why);
    }
    /* address holds the source, as the map keys it */
    if (held_back(&address)) return XDP_DROP;
    address_frame(eth, &fib, routed);
    const __be32 source = ip->saddr;
    ip->saddr = ip->daddr;
    ip->daddr = source;
    ip->ttl = REPLY_HOP_LIMIT;
    ip->check = 0;
    header = 0;
#pragma unroll
    for (int i = 0; i < 10; ++i) header += words[i];
    ip->check = ~fold(header);
    const __be16 port = udp->source;
    udp->source = udp->dest;
    udp->dest = port;
    ping[0] = PING_REPLY;
    write_checksum(state, pseudo, udp, ping);
    return outcome(RAVELTO_ANSWERED, XDP_TX);
}

static __always_inline __u32 sum_address6(const struct in6_addr* address) {
    __u32 sum = 0;
#pragma unroll
    for (int i = 0; i < 8; ++i) sum += address->in6_u.u6_addr16[i];
    return sum;
}

// ORs the four words together, so the result is zero only for the address ::.
static __always_inline int is_unspecified6(const struct in6_addr* address) {
    return (address->in6_u.u6_addr32[0] | address->in6_u.u6_addr32[1] |
            address->in6_u.u6_addr32[2] | address->in6_u.u6_addr32[3]) == 0;
}

static __always_inline int is_loopback6(const struct in6_addr* address) {
    return (address->in6_u.u6_addr32[0] | address->in6_u.u6_addr32[1] |
            address->in6_u.u6_addr32[2]) == 0 &&
           address->in6_u.u6_addr32[3] == bpf_htonl(1);
}

/* ::ffff:a.b.c.d: an IPv4 address, which no IPv6 header carries on the wire. */
static __always_inline int is_mapped6(const struct in6_addr* address) {
    return (address->in6_u.u6_addr32[0] | address->in6_u.u6_addr32[1]) == 0 &&
           address->in6_u.u6_addr32[2] == bpf_htonl(0xffff);
}

static __always_inline int answer_ipv6(struct xdp_md* ctx, struct ethhdr* eth, void* end) {
    struct ipv6hdr* ip = (void*)(eth + 1);
    if ((void*)(ip + 1) > end) return pass(RAVELTO_PASS_MALFORMED);
    if (ip->version != 6) return pass(RAVELTO_PASS_MALFORMED);
    switch (ip->nexthdr) {
        case IPPROTO_UDP:
            break;
        case IPPROTO_FRAGMENT:
            return pass(RAVELTO_PASS_FRAGMENT);
        case IPPROTO_HOPOPTS:
        case IPPROTO_ROUTING:
        case IPPROTO_DSTOPTS:
            return pass(RAVELTO_PASS_IP_OPTIONS);
        default:
            return pass(RAVELTO_PASS_OTHER_PROTOCOL);
    }
    struct udphdr* udp = (void*)(ip + 1);
    __u8* ping = (void*)(udp + 1);
    if ((void*)(udp + 1) > end) return pass(RAVELTO_PASS_MALFORMED);
    const __u16 udp_bytes = bpf_ntohs(udp->len);
    if (ip->payload_len != udp->len) return pass(RAVELTO_PASS_MALFORMED);
    if ((void*)(ping + PING_SIZE) > end) {
        if (udp->dest != ravelto_port || ravelto_port == 0) return pass(RAVELTO_PASS_OTHER_PORT);
        return pass(udp_bytes == sizeof(*udp) + PING_SIZE ? RAVELTO_PASS_MALFORMED
                                                          : RAVELTO_PASS_OTHER_SIZE);
    }
    int why = ping_outcome(udp, ping, udp_bytes);
    if (why != RAVELTO_ANSWERED) return pass(why);

    if (ip->daddr.in6_u.u6_addr8[0] == 0xff) return pass(RAVELTO_PASS_NOT_UNICAST);
    if (ip->saddr.in6_u.u6_addr8[0] == 0xff || is_unspecified6(&ip->saddr) ||
        is_mapped6(&ip->saddr))
        return pass(RAVELTO_PASS_BAD_SOURCE);
    /* The stack takes no IPv4 address in an IPv6 header as its own. */
    if (is_mapped6(&ip->daddr)) return pass(RAVELTO_PASS_NOT_THIS_HOST);
    if (ctx->ingress_ifindex != LOOPBACK_INDEX) {
        if (is_loopback6(&ip->saddr)) return pass(RAVELTO_PASS_BAD_SOURCE);
        if (is_loopback6(&ip->daddr)) return pass(RAVELTO_PASS_NOT_THIS_HOST);
    }
    struct ravelto_address address;
    __builtin_memcpy(address.bytes, &ip->daddr, 16);
    if (address_kind(&address) != RAVELTO_LOCAL_UNICAST) return pass(RAVELTO_PASS_NOT_THIS_HOST);
    /* From outside, one of this host's own addresses as the source is a forgery
     * that a reply would answer with the host talking to itself on the wire. */
    __builtin_memcpy(address.bytes, &ip->saddr, 16);
    if (ctx->ingress_ifindex != LOOPBACK_INDEX && address_kind(&address) == RAVELTO_LOCAL_UNICAST)
        return pass(RAVELTO_PASS_BAD_SOURCE);
    why = frame_outcome(ctx, eth);
    if (why != RAVELTO_ANSWERED) return pass(why);

    const __u32 pseudo =
        sum_address6(&ip->saddr) + sum_address6(&ip->daddr) + bpf_htons(IPPROTO_UDP) + udp->len;
    const enum checksum_state state = checksum_state(pseudo, udp, ping, 0);
    if (state == CHECKSUM_BAD) return pass(RAVELTO_PASS_BAD_CHECKSUM);

    struct bpf_fib_lookup fib = {};
    const int routed = ctx->ingress_ifindex != LOOPBACK_INDEX;
    if (routed) {
        fib.family = FAMILY_INET6;
        fib.l4_protocol = IPPROTO_UDP;
        fib.sport = udp->dest;
        fib.dport = udp->source;
        fib.tot_len = sizeof(*ip) + udp_bytes;
        __builtin_memcpy(fib.ipv6_src, &ip->daddr, 16);
        __builtin_memcpy(fib.ipv6_dst, &ip->saddr, 16);
        why = route_back(ctx, &fib);
        if (why != RAVELTO_ANSWERED) return pass(why);
    }
    if (held_back(&address)) return XDP_DROP;
    address_frame(eth, &fib, routed);
    const struct in6_addr source = ip->saddr;
    ip->saddr = ip->daddr;
    ip->daddr = source;
    ip->hop_limit = REPLY_HOP_LIMIT;
    const __be16 port = udp->source;
    udp->source = udp->dest;
    udp->dest = port;
    ping[0] = PING_REPLY;
    write_checksum(state, pseudo, udp, ping);
    return outcome(RAVELTO_ANSWERED, XDP_TX);
}

// Compares the EtherType with constants already swapped to network order. VLAN-tagged frames are
// passed on because their IP header sits behind the tag, not where the two answer functions look
// for it.
SEC("xdp")
int ravelto_answer(struct xdp_md* ctx) {
    void* end = (void*)(long)ctx->data_end;
    struct ethhdr* eth = (void*)(long)ctx->data;
    if ((void*)(eth + 1) > end) return pass(RAVELTO_PASS_MALFORMED);
    switch (eth->h_proto) {
        case bpf_htons(ETH_P_IP):
            return answer_ipv4(ctx, eth, end);
        case bpf_htons(ETH_P_IPV6):
            return answer_ipv6(ctx, eth, end);
        case bpf_htons(ETH_P_8021Q):
        case bpf_htons(ETH_P_8021AD):
            return pass(RAVELTO_PASS_VLAN);
        default:
            return pass(RAVELTO_PASS_OTHER_PROTOCOL);
    }
}

// The kernel reads this section at load time to decide whether GPL-only helpers may be called.
char LICENSE[] SEC("license") = "Dual MIT/GPL";
