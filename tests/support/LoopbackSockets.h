// SPDX-License-Identifier: MIT
// Sockets of a test's own, outside the product's call table: one bound on
// loopback, the port a socket holds, and a port that was free a moment ago.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace ravelto::test {

// Type may carry SOCK_NONBLOCK; Address and Port in host order, port 0: the
// system's choice. -1 when it cannot be bound.
inline int BoundLoopbackSocket(int Type = SOCK_DGRAM, uint32_t Address = INADDR_LOOPBACK,
                               uint16_t Port = 0) {
    const int Fd = socket(AF_INET, Type, 0);
    sockaddr_in Record{};
    Record.sin_family = AF_INET;
    Record.sin_addr.s_addr = htonl(Address);
    Record.sin_port = htons(Port);
    if (Fd >= 0 && bind(Fd, reinterpret_cast<sockaddr*>(&Record), sizeof Record) != 0) {
        close(Fd);
        return -1;
    }
    return Fd;
}

// 0 when the socket has none.
inline uint16_t LocalPortOf(int Fd) {
    sockaddr_in Record{};
    socklen_t Length = sizeof Record;
    if (getsockname(Fd, reinterpret_cast<sockaddr*>(&Record), &Length) != 0) return 0;
    return ntohs(Record.sin_port);
}

// Bound to every interface, so that it is free for any address of this host.
inline uint16_t FreePort(int Type) {
    const int Fd = BoundLoopbackSocket(Type, INADDR_ANY);
    const uint16_t Port = LocalPortOf(Fd);
    if (Fd >= 0) close(Fd);
    return Port;
}

inline uint16_t FreeUdpPort() {
    return FreePort(SOCK_DGRAM);
}

inline uint16_t FreeTcpPort() {
    return FreePort(SOCK_STREAM);
}

}  // namespace ravelto::test
