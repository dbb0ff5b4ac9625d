// SPDX-License-Identifier: MIT
#include "SocketCalls.h"

#include <errno.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

#include "SocketLibrary.h"

namespace ravelto {
namespace {

// Fills the table of socket calls with the system's own functions and with wrappers where those do
// not fit. Creating a socket fails with ENETDOWN until the socket library has been started, and
// variadic ioctl gets a fixed signature. Both host lookups block in getaddrinfo, free its list
// before they return and write the address only on success.
int LibrarySocket(int domain, int type, int protocol) {
    if (SocketLibraryStartCount() == 0) {
        errno = ENETDOWN;
        return -1;
    }
    return ::socket(domain, type, protocol);
}

int IoctlFionbio(int fd, int* argument) {
    return ::ioctl(fd, FIONBIO, argument);
}

bool LookupIpv4Host(const char* name, uint32_t& address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from listing each address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return false;
    bool ok = false;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addr != nullptr) {
            address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
            ok = true;
            break;
        }
    }
    ::freeaddrinfo(found);
    return ok;
}

bool LookupHost(const char* name, int family, sockaddr_in6& address) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return false;
    bool ok = false;
    // getaddrinfo orders its answers by the host's preference (RFC 6724): the
    // first of the family asked for is the one to use.
    for (const addrinfo* entry = found; entry != nullptr && !ok; entry = entry->ai_next) {
        if (entry->ai_addr == nullptr) continue;
        if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
            address = sockaddr_in6{};
            address.sin6_family = AF_INET6;
            address.sin6_addr.s6_addr[10] = 0xFF;
            address.sin6_addr.s6_addr[11] = 0xFF;
            std::memcpy(&address.sin6_addr.s6_addr[12], &v4->sin_addr.s_addr, 4);
            ok = true;
        } else if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(sockaddr_in6)) {
            // Copying the whole structure keeps sin6_scope_id, without which a link-local address
            // cannot be reached.
            std::memcpy(&address, entry->ai_addr, sizeof address);
            address.sin6_port = 0;
            ok = true;
        }
    }
    ::freeaddrinfo(found);
    return ok;
}

}  // namespace

const TSocketCalls RealSocketCalls{
    {LibrarySocket, ::bind, ::getsockname, IoctlFionbio, ::setsockopt, ::getsockopt, ::sendto,
     ::recvfrom, ::close, ::inet_addr, LookupIpv4Host},
    ::recvmsg,
    ::sendmsg,
    ::ppoll,
    ::getifaddrs,
    ::freeifaddrs,
    ::inet_pton,
    LookupHost,
    ::connect,
    ::recvmmsg,
    ::sendmmsg,
};
TSocketCalls SocketCalls = RealSocketCalls;

}  // namespace ravelto
