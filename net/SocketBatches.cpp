// SPDX-License-Identifier: MIT
#include "SocketBatches.h"

#include <linux/net_tstamp.h>

#include <algorithm>
#include <cstring>

#include "SocketIpv6.h"
#include "SocketRecords.h"
#include "platform/SocketCalls.h"

namespace ravelto {

using namespace socket_records;

int32_t winsock_receive_messages(uint32_t socket_handle, int32_t family, winsock_datagram* batch,
                                 int32_t count) {
    count = std::clamp<int32_t>(count, 0, WinsockBatchMost);
    mmsghdr messages[WinsockBatchMost];
    iovec data[WinsockBatchMost];
    sockaddr_in6 records[WinsockBatchMost];
    alignas(cmsghdr) char control[WinsockBatchMost][ArrivalControlSize];
    for (int32_t index = 0; index < count; ++index) {
        data[index] = {batch[index].data, sizeof batch[index].data};
        records[index] = {};
        messages[index] = {};
        messages[index].msg_hdr =
            MessageRecord(records[index], data[index], control[index], sizeof control[index]);
    }
    const int result =
        count == 0 ? 0
                   : SocketCalls.recvmmsg(Fd(socket_handle), messages, static_cast<unsigned>(count),
                                          MSG_TRUNC | MSG_DONTWAIT, nullptr);
    if (result <= 0) return 0;
    int32_t kept = 0;
    for (int32_t index = 0; index < result; ++index) {
        winsock_datagram& datagram = batch[kept];
        const sockaddr_in6& record6 = records[index];
        const auto& record4 = reinterpret_cast<const sockaddr_in&>(records[index]);
        const socklen_t named = messages[index].msg_hdr.msg_namelen;
        // A record of a family the socket does not speak says nothing of its sender.
        if (family == AF_INET6 && named >= sizeof record6 && record6.sin6_family == AF_INET6) {
            datagram.source = record6.sin6_addr;
            datagram.source_scope = record6.sin6_scope_id;
            datagram.source_port = ntohs(record6.sin6_port);
        } else if (family == AF_INET && named >= sizeof record4 && record4.sin_family == AF_INET) {
            datagram.source = winsock_mapped_address(record4.sin_addr.s_addr);
            datagram.source_scope = 0;
            datagram.source_port = ntohs(record4.sin_port);
        } else {
            continue;
        }
        // The datagram's bytes stay where they came in: a kept one moves down.
        if (kept != index) std::memcpy(datagram.data, batch[index].data, sizeof datagram.data);
        datagram.received = static_cast<int32_t>(messages[index].msg_len);
        datagram.arrival = {};
        ReadArrival(messages[index].msg_hdr, sizeof control[index], datagram.arrival);
        ++kept;
    }
    return kept;
}

int32_t winsock_receive_transmit_times(uint32_t socket_handle, winsock_departure* batch,
                                       int32_t count) {
    count = std::clamp<int32_t>(count, 0, WinsockBatchMost);
    mmsghdr messages[WinsockBatchMost];
    iovec data[WinsockBatchMost];
    alignas(cmsghdr) char control[WinsockBatchMost][TransmitControlSize];
    for (int32_t index = 0; index < count; ++index) {
        data[index] = {batch[index].data, sizeof batch[index].data};
        messages[index] = {};
        messages[index].msg_hdr.msg_iov = &data[index];
        messages[index].msg_hdr.msg_iovlen = 1;
        messages[index].msg_hdr.msg_control = control[index];
        messages[index].msg_hdr.msg_controllen = sizeof control[index];
    }
    const int result =
        count == 0 ? 0
                   : SocketCalls.recvmmsg(Fd(socket_handle), messages, static_cast<unsigned>(count),
                                          MSG_ERRQUEUE | MSG_DONTWAIT, nullptr);
    if (result <= 0) return 0;
    for (int32_t index = 0; index < result; ++index) {
        batch[index].received = static_cast<int32_t>(messages[index].msg_len);
        batch[index].stamp_valid = false;
        batch[index].stamp_ns = 0;
        ReadTransmitStamp(messages[index].msg_hdr, sizeof control[index], batch[index].stamp_valid,
                          batch[index].stamp_ns);
    }
    return result;
}

void winsock_send_messages(uint32_t socket_handle, int32_t family, const winsock_outgoing* batch,
                           int32_t count, bool* sent) {
    mmsghdr messages[WinsockBatchMost];
    iovec data[WinsockBatchMost];
    sockaddr_in6 records[WinsockBatchMost];
    int32_t at[WinsockBatchMost];  // the batch's index of each message
    alignas(cmsghdr) char control[WinsockBatchMost][CMSG_SPACE(sizeof(uint32_t))];
    for (int32_t first = 0; first < count;) {
        int32_t taken = 0;
        for (; first < count && taken < WinsockBatchMost; ++first) {
            const winsock_outgoing& datagram = batch[first];
            sent[first] = false;
            const bool mapped = winsock_is_mapped_address(datagram.address);
            if (datagram.length < 0 || IsUnspecified6(datagram.address) ||
                (family == AF_INET && !mapped))
                continue;
            socklen_t length = sizeof(sockaddr_in6);
            if (family == AF_INET) {
                sockaddr_in record4 = AddressRecord(
                    AF_INET, winsock_unmapped_address(datagram.address), datagram.port);
                std::memcpy(&records[taken], &record4, sizeof record4);
                length = sizeof record4;
            } else {
                records[taken] = AddressRecord6(datagram.address, datagram.scope_id, datagram.port);
            }
            data[taken] = {const_cast<void*>(datagram.buffer),
                           static_cast<size_t>(datagram.length)};
            messages[taken] = {};
            messages[taken].msg_hdr.msg_name = &records[taken];
            messages[taken].msg_hdr.msg_namelen = length;
            messages[taken].msg_hdr.msg_iov = &data[taken];
            messages[taken].msg_hdr.msg_iovlen = 1;
            if (datagram.stamp) {
                messages[taken].msg_hdr.msg_control = control[taken];
                messages[taken].msg_hdr.msg_controllen = sizeof control[taken];
                cmsghdr* entry = CMSG_FIRSTHDR(&messages[taken].msg_hdr);
                entry->cmsg_level = SOL_SOCKET;
                entry->cmsg_type = SO_TIMESTAMPING;
                entry->cmsg_len = CMSG_LEN(sizeof(uint32_t));
                const uint32_t flags = SOF_TIMESTAMPING_TX_SOFTWARE;
                std::memcpy(CMSG_DATA(entry), &flags, sizeof flags);
            }
            at[taken++] = first;
        }
        // The kernel stops at a datagram it refuses: that one failed, the rest go again.
        for (int32_t next = 0; next < taken;) {
            const int result = SocketCalls.sendmmsg(Fd(socket_handle), messages + next,
                                                    static_cast<unsigned>(taken - next), 0);
            if (result <= 0) {
                ++next;
                continue;
            }
            for (int32_t index = next; index < next + result; ++index) sent[at[index]] = true;
            next += result;
        }
    }
}

}  // namespace ravelto
