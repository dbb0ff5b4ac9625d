// SPDX-License-Identifier: MIT
#include "SocketRecords.h"

#include <linux/errqueue.h>
#include <linux/net_tstamp.h>

#include <cstring>

#include "SocketIpv6.h"
#include "platform/SocketCalls.h"

namespace ravelto::socket_records {

static_assert(sizeof(scm_timestamping) == ScmTimestampingSize);

bool SetOption(uint32_t socket_handle, int level, int name, int32_t value) {
    return SocketCalls.setsockopt(Fd(socket_handle), level, name, &value, sizeof value) !=
           SOCKET_ERROR;
}

bool GetOption(uint32_t socket_handle, int level, int name, int32_t& value) {
    socklen_t length = sizeof value;
    return SocketCalls.getsockopt(Fd(socket_handle), level, name, &value, &length) != SOCKET_ERROR;
}

void ReadArrival(msghdr& message, size_t control_size, winsock_arrival& arrival) {
    // A control buffer the kernel had to cut holds no record worth reading.
    if ((message.msg_flags & MSG_CTRUNC) != 0 || message.msg_controllen > control_size) return;
    for (cmsghdr* entry = CMSG_FIRSTHDR(&message); entry != nullptr;
         entry = CMSG_NXTHDR(&message, entry)) {
        if (entry->cmsg_level == SOL_SOCKET && entry->cmsg_type == SCM_TIMESTAMPNS &&
            entry->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(entry), sizeof stamp);
            arrival.stamp_ns = static_cast<int64_t>(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
            arrival.stamp_valid = true;
        } else if (entry->cmsg_level == IPPROTO_IP && entry->cmsg_type == IP_PKTINFO &&
                   entry->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(entry), sizeof info);
            arrival.destination_address = info.ipi_addr.s_addr;
            arrival.local_address = info.ipi_spec_dst.s_addr;
            arrival.interface_index = info.ipi_ifindex;
            arrival.address_valid = true;
        } else if (entry->cmsg_level == IPPROTO_IPV6 && entry->cmsg_type == IPV6_PKTINFO &&
                   entry->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
            in6_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(entry), sizeof info);
            arrival.destination_address6 = info.ipi6_addr;
            arrival.interface_index6 = static_cast<int32_t>(info.ipi6_ifindex);
            arrival.address6_valid = true;
        } else if (entry->cmsg_level == SOL_SOCKET && entry->cmsg_type == SO_RXQ_OVFL &&
                   entry->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
            std::memcpy(&arrival.drops, CMSG_DATA(entry), sizeof arrival.drops);
            arrival.drops_valid = true;
        }
    }
}

void ReadTransmitStamp(const msghdr& message, size_t control_size, bool& stamp_valid,
                       int64_t& stamp_ns) {
    // A cut datagram's end is not its payload, and a cut control buffer's records are unsure.
    if ((message.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) != 0 ||
        message.msg_controllen > control_size)
        return;
    for (cmsghdr* entry = CMSG_FIRSTHDR(&message); entry != nullptr;
         entry = CMSG_NXTHDR(const_cast<msghdr*>(&message), entry)) {
        if (entry->cmsg_level != SOL_SOCKET || entry->cmsg_type != SCM_TIMESTAMPING ||
            entry->cmsg_len < CMSG_LEN(sizeof(scm_timestamping)))
            continue;
        scm_timestamping stamps{};
        std::memcpy(&stamps, CMSG_DATA(entry), sizeof stamps);
        // The software stamp is the first; an all-zero one is none.
        if (stamps.ts[0].tv_sec == 0 && stamps.ts[0].tv_nsec == 0) continue;
        stamp_ns = static_cast<int64_t>(stamps.ts[0].tv_sec) * 1000000000 + stamps.ts[0].tv_nsec;
        stamp_valid = true;
    }
}

bool IsUnspecified6(const in6_addr& address) {
    return IN6_IS_ADDR_UNSPECIFIED(&address) ||
           (winsock_is_mapped_address(address) && winsock_unmapped_address(address) == INADDR_ANY);
}

}  // namespace ravelto::socket_records
