// SPDX-License-Identifier: MIT
#include "SocketCalls.h"

#include <errno.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "SocketLibrary.h"

namespace ravelto {
namespace {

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

}  // namespace

const TSocketCalls RealSocketCalls{
    LibrarySocket, ::bind,     ::getsockname, IoctlFionbio,  ::setsockopt,   ::getsockopt,
    ::sendto,      ::recvfrom, ::close,       ::inet_addr,   LookupIpv4Host, ::recvmsg,
    ::sendmsg,     ::ppoll,    ::getifaddrs,  ::freeifaddrs,
};
TSocketCalls SocketCalls = RealSocketCalls;

}  // namespace ravelto
