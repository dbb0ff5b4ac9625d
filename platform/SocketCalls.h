// SPDX-License-Identifier: MIT
// The BSD socket calls that the socket call layer makes, behind one table so a
// test can swap in a recording or failing fake for one scope: the original
// calls first, as a base of their own, and the ones added since beside them.
#pragma once

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>

#include "Swappable.h"

namespace ravelto {

// The calls the socket call layer was first written against.
struct TOriginalSocketCalls {
    int (*socket)(int domain, int type, int protocol);
    int (*bind)(int fd, const sockaddr* address, socklen_t length);
    int (*getsockname)(int fd, sockaddr* address, socklen_t* length);
    int (*ioctl_fionbio)(int fd, int* argument);  // ioctl(fd, FIONBIO, argument)
    int (*setsockopt)(int fd, int level, int name, const void* value, socklen_t length);
    int (*getsockopt)(int fd, int level, int name, void* value, socklen_t* length);
    ssize_t (*sendto)(int fd, const void* buffer, size_t length, int flags, const sockaddr* address,
                      socklen_t address_length);
    ssize_t (*recvfrom)(int fd, void* buffer, size_t length, int flags, sockaddr* address,
                        socklen_t* address_length);
    int (*close)(int fd);
    in_addr_t (*inet_addr)(const char* text);
    // IPv4 host lookup: the first AF_INET address of getaddrinfo, network order.
    bool (*lookup_ipv4_host)(const char* name, uint32_t& address);
};

// With the calls added since, empty in a table written for the original
// calls alone.
struct TSocketCalls : TOriginalSocketCalls {
    // For the datagram's ancillary data: the kernel's arrival stamp and the
    // address it arrived at, and the source address of an answer.
    ssize_t (*recvmsg)(int fd, msghdr* message, int flags) = nullptr;
    ssize_t (*sendmsg)(int fd, const msghdr* message, int flags) = nullptr;
    // A wait for a readable socket with a timeout finer than the scheduler's tick.
    int (*ppoll)(pollfd* fds, nfds_t count, const timespec* timeout,
                 const sigset_t* mask) = nullptr;
    // This host's interface addresses, to tell its own unicast addresses apart.
    int (*getifaddrs)(ifaddrs** list) = nullptr;
    void (*freeifaddrs)(ifaddrs* list) = nullptr;
    // For IPv6: a numeric address of either family, and the host lookup of
    // getaddrinfo taking the first address of the family asked for (AF_UNSPEC:
    // of any). An IPv4 answer comes as ::ffff:a.b.c.d, with the scope of a
    // link-local one.
    int (*inet_pton)(int family, const char* text, void* address) = nullptr;
    bool (*lookup_host)(const char* name, int family, sockaddr_in6& address) = nullptr;
    // A socket that hears only its peer.
    int (*connect)(int fd, const sockaddr* address, socklen_t length) = nullptr;
    // Many datagrams in one call, for a socket that serves many peers.
    int (*recvmmsg)(int fd, mmsghdr* messages, unsigned int count, int flags,
                    timespec* timeout) = nullptr;
    int (*sendmmsg)(int fd, mmsghdr* messages, unsigned int count, int flags) = nullptr;
};

extern TSocketCalls SocketCalls;
extern const TSocketCalls RealSocketCalls;

using TScopedSocketCalls = TScopedSwap<TSocketCalls>;

}  // namespace ravelto
