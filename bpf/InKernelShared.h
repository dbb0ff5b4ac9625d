/* SPDX-License-Identifier: MIT */
/* What the in-kernel responder and its loader agree on: the counters' order,
 * the address book's key and values, the program's name. Plain C, since the
 * BPF program includes it too. */
#ifndef RAVELTO_IN_KERNEL_SHARED_H
#define RAVELTO_IN_KERNEL_SHARED_H

#include <linux/types.h>

/* One per-CPU counter each; the loader's names follow this order. */
enum ravelto_outcome {
    RAVELTO_ANSWERED = 0,
    RAVELTO_PASS_OTHER_PORT,
    RAVELTO_PASS_OTHER_SIZE,
    RAVELTO_PASS_NOT_REQUEST,
    RAVELTO_PASS_IP_OPTIONS,
    RAVELTO_PASS_FRAGMENT,
    RAVELTO_PASS_NOT_UNICAST,
    RAVELTO_PASS_NOT_THIS_HOST,
    RAVELTO_PASS_VLAN,
    RAVELTO_PASS_OTHER_PROTOCOL,
    RAVELTO_PASS_BAD_SOURCE,
    RAVELTO_PASS_BAD_CHECKSUM,
    RAVELTO_PASS_MALFORMED,
    RAVELTO_OUTCOMES
};

/* An IPv4 address is kept as its IPv4-mapped IPv6 form, so one map holds both. */
struct ravelto_address {
    __u8 bytes[16];
};

enum ravelto_address_kind {
    RAVELTO_LOCAL_UNICAST = 1,
    RAVELTO_LOCAL_BROADCAST = 2,
};

/* A route's destination as the longest-prefix map takes it: the family
 * (AF_INET or AF_INET6) before the address, so that neither's routes cover the
 * other's; prefixlen counts the family's 8 bits too. */
struct ravelto_route {
    __u32 prefixlen;
    __u8 family;
    __u8 bytes[16];
};

/* Where a route leaves: the interface's index, 0 for none (unreachable, or
 * several ways); through a gateway (via) or straight to the destination. */
struct ravelto_way {
    __u32 ifindex;
    __u8 via;
    __u8 pad[3];
    __u8 gateway[16];
};

/* A neighbour on an interface, an IPv4 address in the first 4 bytes. */
struct ravelto_neighbour {
    __u32 ifindex;
    __u8 family;
    __u8 pad[3];
    __u8 bytes[16];
};

#define RAVELTO_MAX_ROUTES 65536

/* An interface the program is attached to, by index: its own hardware address;
 * a neighbour's, by its address. */
struct ravelto_interface {
    __u8 mac[6];
    __u16 pad;
};

/* Source addresses whose answer buckets the kernel keeps, as many as the
 * socket responders keep. */
#define RAVELTO_SOURCES_KEPT 65536

#define RAVELTO_PROGRAM_NAME "ravelto_answer"

#endif
