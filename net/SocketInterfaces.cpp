// SPDX-License-Identifier: MIT
#include "SocketInterfaces.h"

#include <ifaddrs.h>

#include "SocketIpv6.h"
#include "SocketRecords.h"
#include "platform/SocketCalls.h"

namespace ravelto {

using namespace socket_records;

bool winsock_is_interface_address(uint32_t address) {
    ifaddrs* list = nullptr;
    if (SocketCalls.getifaddrs(&list) != 0) return false;
    bool found = false;
    for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next)
        found = entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET &&
                reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr == address;
    SocketCalls.freeifaddrs(list);
    return found;
}

bool winsock_is_interface_address6(const in6_addr& address) {
    if (winsock_is_mapped_address(address))
        return winsock_is_interface_address(winsock_unmapped_address(address));
    // No interface's address, whatever a list may hold.
    if (IN6_IS_ADDR_UNSPECIFIED(&address)) return false;
    ifaddrs* list = nullptr;
    if (SocketCalls.getifaddrs(&list) != 0) return false;
    bool found = false;
    for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next)
        found = entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET6 &&
                IN6_ARE_ADDR_EQUAL(
                    &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr, &address);
    SocketCalls.freeifaddrs(list);
    return found;
}

}  // namespace ravelto
