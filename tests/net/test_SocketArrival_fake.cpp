// SPDX-License-Identifier: MIT
// The arrival records' calls against a recording fake of the platform's calls.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/SocketArrival.h"
#include "net/SocketIpv6.h"
#include "tests/net/test_easy_winsock_version_11_fake.h"

namespace ravelto {
namespace {

using namespace test;

using SocketArrivalFakeTest = EasyWinsock11FakeTest;

const TOptionCase ArrivalOptionCases[] = {
    {"set_arrival_time", [](uint32_t s) { return winsock_set_arrival_time(s, true); }, SOL_SOCKET,
     SO_TIMESTAMPNS, 4, Int32Bytes(1)},
    {"set_arrival_address", [](uint32_t s) { return winsock_set_arrival_address(s, true); },
     IPPROTO_IP, IP_PKTINFO, 4, Int32Bytes(1)},
    {"set_arrival_address6", [](uint32_t s) { return winsock_set_arrival_address6(s, true); },
     IPPROTO_IPV6, IPV6_RECVPKTINFO, 4, Int32Bytes(1)},
};

class SocketArrivalOptionTest : public OptionCallTest {};

TEST_P(SocketArrivalOptionTest, PassesLevelOptionLengthAndValue) {
    CheckOption(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, SocketArrivalOptionTest, ::testing::ValuesIn(ArrivalOptionCases),
                         OptionCaseName);

// Ancillary records as the kernel lays them out, one after the other.
template <typename Payload>
void AppendControl(std::vector<uint8_t>& control, int level, int type, const Payload& payload,
                   size_t payloadLength = sizeof(Payload)) {
    std::vector<uint8_t> record(CMSG_SPACE(sizeof(Payload)), 0);
    cmsghdr header{};
    header.cmsg_len = CMSG_LEN(payloadLength);
    header.cmsg_level = level;
    header.cmsg_type = type;
    std::memcpy(record.data(), &header, sizeof header);
    std::memcpy(record.data() + (CMSG_DATA(&header) - reinterpret_cast<unsigned char*>(&header)),
                &payload, sizeof payload);
    control.insert(control.end(), record.begin(), record.end());
}

in_pktinfo PacketInfo(uint32_t destination, uint32_t local, int index) {
    in_pktinfo info{};
    info.ipi_ifindex = index;
    info.ipi_addr.s_addr = destination;
    info.ipi_spec_dst.s_addr = local;
    return info;
}

TEST_F(SocketArrivalFakeTest, MessageReceiveHandsTheStampAndTheArrivalAddressWithTheDatagram) {
    Fake.Record = Record(TenOneTwoThree, 0xABCD);
    Fake.Transferred = 5;
    const timespec stamp{1700000000, 123456789};
    const uint32_t broadcast = htonl(0x7FFFFFFFu), local = htonl(0x7F000001u);
    AppendControl(Fake.Control, SOL_SOCKET, SCM_TIMESTAMPNS, stamp);
    AppendControl(Fake.Control, IPPROTO_IP, IP_PKTINFO, PacketInfo(broadcast, local, 1));
    char buffer[8];
    int32_t received = -1;
    uint32_t source = Untouched;
    uint16_t port = 0;
    winsock_arrival arrival;
    EXPECT_TRUE(winsock_receive_message(4, buffer, sizeof buffer, received, source, port, arrival));
    EXPECT_EQ(received, 5);
    EXPECT_EQ(source, TenOneTwoThree);
    EXPECT_EQ(port, 0xABCD);
    EXPECT_TRUE(arrival.stamp_valid);
    EXPECT_EQ(arrival.stamp_ns, 1700000000123456789);
    EXPECT_TRUE(arrival.address_valid);
    EXPECT_EQ(arrival.destination_address, broadcast);
    EXPECT_EQ(arrival.local_address, local);
    EXPECT_EQ(arrival.interface_index, 1);
    ASSERT_EQ(CallNames(), std::vector<std::string>{"recvmsg"});
    EXPECT_EQ(Fake.Calls[0].Flags, MSG_TRUNC);
    EXPECT_EQ(Fake.Calls[0].Size, sizeof buffer);
    EXPECT_EQ(Fake.Calls[0].Length, 16u);
}

// What the kernel may leave out or cut: the datagram still counts, the missing
// facts are marked as missing and never read from the stale record.
TEST_F(SocketArrivalFakeTest, MessageReceiveWithoutOrWithCutRecordsMarksThemMissing) {
    const timespec stamp{5, 6};
    struct Row {
        const char* name;
        bool withStamp;
        bool withInfo;
        int messageFlags;
        size_t shortLength;  // a record whose length is too short for its payload
        bool stampExpected;
        bool infoExpected;
    };
    const Row rows[] = {
        {"none", false, false, 0, 0, false, false},
        {"stamp only", true, false, 0, 0, true, false},
        {"info only", false, true, 0, 0, false, true},
        {"control cut", true, true, MSG_CTRUNC, 0, false, false},
        {"stamp record too short", true, false, 0, 4, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fake = {};
        Fake.Transferred = 5;
        Fake.MessageFlags = row.messageFlags;
        if (row.withStamp)
            AppendControl(Fake.Control, SOL_SOCKET, SCM_TIMESTAMPNS, stamp,
                          row.shortLength ? row.shortLength : sizeof stamp);
        if (row.withInfo) AppendControl(Fake.Control, IPPROTO_IP, IP_PKTINFO, PacketInfo(1, 1, 2));
        char buffer[8];
        int32_t received = -1;
        uint32_t source = 0;
        uint16_t port = 0;
        winsock_arrival arrival;
        arrival.stamp_valid = arrival.address_valid = true;  // stale from an earlier datagram
        EXPECT_TRUE(
            winsock_receive_message(4, buffer, sizeof buffer, received, source, port, arrival));
        EXPECT_EQ(received, 5);
        EXPECT_EQ(arrival.stamp_valid, row.stampExpected);
        EXPECT_EQ(arrival.address_valid, row.infoExpected);
        if (row.stampExpected) {
            EXPECT_EQ(arrival.stamp_ns, 5000000006);
        }
    }
}

TEST_F(SocketArrivalFakeTest, FailedOrCutMessageReceiveGivesCountZeroAndNoArrival) {
    Fake.Record = Record(TenOneTwoThree, 0xABCD);
    AppendControl(Fake.Control, SOL_SOCKET, SCM_TIMESTAMPNS, timespec{1, 2});
    char buffer[8];
    for (const ssize_t outcome : {ssize_t{SOCKET_ERROR}, ssize_t{sizeof buffer + 1}}) {
        Fake.Result = outcome == SOCKET_ERROR ? SOCKET_ERROR : 0;
        Fake.Transferred = outcome;
        int32_t received = 99;
        uint32_t source = Untouched;
        uint16_t port = 4321;
        winsock_arrival arrival;
        arrival.stamp_valid = true;
        EXPECT_FALSE(
            winsock_receive_message(4, buffer, sizeof buffer, received, source, port, arrival))
            << outcome;
        EXPECT_EQ(received, 0);
        EXPECT_EQ(source, Untouched);
        EXPECT_EQ(port, 4321);
        EXPECT_FALSE(arrival.stamp_valid);
    }
}

in6_pktinfo PacketInfo6(const in6_addr& destination, int index) {
    in6_pktinfo info{};
    info.ipi6_addr = destination;
    info.ipi6_ifindex = static_cast<unsigned>(index);
    return info;
}

TEST_F(SocketArrivalFakeTest, Ipv6MessageReceiveHandsTheSenderTheStampAndBothArrivalRecords) {
    // An IPv4 datagram on a dual-stack socket: both families' records come.
    Fake.Record6 = Record6(winsock_mapped_address(TenOneTwoThree), 0xABCD);
    Fake.Transferred = 5;
    const timespec stamp{1700000000, 5};
    const uint32_t local = htonl(0x7F000005u);
    AppendControl(Fake.Control, SOL_SOCKET, SCM_TIMESTAMPNS, stamp);
    AppendControl(Fake.Control, IPPROTO_IPV6, IPV6_PKTINFO,
                  PacketInfo6(winsock_mapped_address(local), 2));
    AppendControl(Fake.Control, IPPROTO_IP, IP_PKTINFO, PacketInfo(local, local, 2));
    char buffer[8];
    int32_t received = -1;
    in6_addr source{};
    uint32_t scope = 99;
    uint16_t port = 0;
    winsock_arrival arrival;
    ASSERT_TRUE(
        winsock_receive_message6(4, buffer, sizeof buffer, received, source, scope, port, arrival));
    EXPECT_EQ(received, 5);
    EXPECT_EQ(SixText(source), "::ffff:10.1.2.3");
    EXPECT_EQ(scope, 0u);
    EXPECT_EQ(port, 0xABCD);
    EXPECT_TRUE(arrival.stamp_valid);
    EXPECT_EQ(arrival.stamp_ns, 1700000000000000005);
    ASSERT_TRUE(arrival.address6_valid);
    EXPECT_EQ(SixText(arrival.destination_address6), "::ffff:127.0.0.5");
    EXPECT_EQ(arrival.interface_index6, 2);
    ASSERT_TRUE(arrival.address_valid);
    EXPECT_EQ(arrival.local_address, local);
    EXPECT_EQ(Fake.Calls[0].Length, sizeof(sockaddr_in6));
    EXPECT_EQ(Fake.Calls[0].Flags, MSG_TRUNC);
}

TEST_F(SocketArrivalFakeTest, Ipv6MessageReceiveFailsOnAnIpv4RecordACutOrAnError) {
    char buffer[8];
    struct Row {
        const char* name;
        bool six;
        int result;
        ssize_t transferred;
    };
    const Row rows[] = {
        {"an IPv4 record", false, 0, 5},
        {"cut", true, 0, sizeof buffer + 1},
        {"failed", true, SOCKET_ERROR, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fake = {};
        Fake.Record = Record(TenOneTwoThree, 7);
        if (row.six) Fake.Record6 = Record6(Six("2001:db8::1"), 7);
        Fake.Result = row.result;
        Fake.Transferred = row.transferred;
        int32_t received = 99;
        in6_addr source = Six("2001:db8::dead");
        uint32_t scope = 5;
        uint16_t port = 4321;
        winsock_arrival arrival;
        EXPECT_FALSE(winsock_receive_message6(4, buffer, sizeof buffer, received, source, scope,
                                              port, arrival));
        EXPECT_EQ(received, 0);
        EXPECT_EQ(SixText(source), "2001:db8::dead");
        EXPECT_EQ(port, 4321);
    }
}

}  // namespace
}  // namespace ravelto
