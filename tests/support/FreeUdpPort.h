// SPDX-License-Identifier: MIT
// A UDP port on this host that was free a moment ago.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace ravelto::test {

inline uint16_t FreeUdpPort() {
    const int Fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    socklen_t Length = sizeof Address;
    bind(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address);
    getsockname(Fd, reinterpret_cast<sockaddr*>(&Address), &Length);
    close(Fd);
    return ntohs(Address.sin_port);
}

}  // namespace ravelto::test
