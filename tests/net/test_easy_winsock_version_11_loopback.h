// SPDX-License-Identifier: MIT
// The fixtures that the loopback tests of the socket call layer share: the
// socket library started, sockets bound to loopback and closed again.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <string>
#include <vector>

#include "net/SocketArrival.h"
#include "net/SocketIpv6.h"
#include "net/easy_winsock_version_11.h"
#include "net/easy_winsock_version_12.h"
#include "tests/net/test_Ipv6_support.h"

namespace ravelto::test {

inline const uint32_t Untouched = 0xDEADBEEFu;

class EasyWinsock11LoopbackTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(winsock_startup(2, 0)); }
    void TearDown() override {
        for (uint32_t handle : FOpened) winsock_close_socket(handle);
        winsock_cleanup();
    }

    // A non-blocking UDP socket bound to 127.0.0.1 and the given port.
    uint32_t Bound(uint16_t port = 0) {
        uint32_t handle = INVALID_SOCKET;
        EXPECT_TRUE(winsock_open_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, handle));
        if (handle == INVALID_SOCKET) return handle;
        FOpened.push_back(handle);
        EXPECT_TRUE(winsock_bind_socket(AF_INET, Loopback, port, handle));
        EXPECT_TRUE(winsock_set_blocking(handle, false));
        return handle;
    }

    // A handle that was a socket's and is closed now.
    static uint32_t Closed() {
        uint32_t handle = INVALID_SOCKET;
        EXPECT_TRUE(winsock_open_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, handle));
        EXPECT_TRUE(winsock_close_socket(handle));
        return handle;
    }

    static uint16_t PortOf(uint32_t handle) {
        uint16_t port = 0;
        EXPECT_TRUE(winsock_get_local_port(handle, port));
        return port;
    }

    // Waits up to two seconds for a datagram to be waiting, without taking it.
    static bool Waiting(uint32_t handle) {
        pollfd entry{static_cast<int>(handle), POLLIN, 0};
        return ::poll(&entry, 1, 2000) == 1;
    }

    const uint32_t Loopback = htonl(INADDR_LOOPBACK);

  private:
    std::vector<uint32_t> FOpened;
};

// Real IPv6 sockets on ::1, and dual-stack ones that take IPv4 too.
class EasyWinsock11Ipv6LoopbackTest : public EasyWinsock11LoopbackTest {
  protected:
    // A non-blocking IPv6 UDP socket bound to the address, with both arrival
    // records and the stamp asked for.
    uint32_t Bound6(const char* address, bool dualStack) {
        uint32_t handle = INVALID_SOCKET;
        EXPECT_TRUE(winsock_open_socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP, handle));
        if (handle == INVALID_SOCKET) return handle;
        Opened6.push_back(handle);
        EXPECT_TRUE(winsock_set_v6_only(handle, dualStack ? 0 : 1));
        EXPECT_TRUE(winsock_bind_socket6(Six(address), 0, 0, handle));
        EXPECT_TRUE(winsock_set_blocking(handle, false));
        EXPECT_TRUE(winsock_set_arrival_time(handle, true));
        EXPECT_TRUE(winsock_set_arrival_address6(handle, true));
        if (dualStack) {
            EXPECT_TRUE(winsock_set_arrival_address(handle, true));
        }
        return handle;
    }
    static uint16_t PortOf6(uint32_t handle) {
        in6_addr address{};
        uint16_t port = 0;
        EXPECT_TRUE(winsock_get_local_address6(handle, address, port));
        return port;
    }
    void TearDown() override {
        for (uint32_t handle : Opened6) winsock_close_socket(handle);
        EasyWinsock11LoopbackTest::TearDown();
    }
    struct TReceived {
        std::string data;
        in6_addr source{};
        uint16_t port = 0;
        winsock_arrival arrival;
    };
    static TReceived Take6(uint32_t handle) {
        TReceived got;
        char buffer[16];
        int32_t received = 0;
        uint32_t scope = 0;
        EXPECT_TRUE(Waiting(handle));
        EXPECT_TRUE(winsock_receive_message6(handle, buffer, sizeof buffer, received, got.source,
                                             scope, got.port, got.arrival));
        got.data.assign(buffer, static_cast<size_t>(received));
        return got;
    }

  private:
    std::vector<uint32_t> Opened6;
};

}  // namespace ravelto::test
