// SPDX-License-Identifier: MIT
#include "EngineSession.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/UnitWinsockStartStop_v2.h"

namespace ravelto {

// Ties the network library's lifetime to one test, and probes ports and IPv6 support with
// short-lived UDP sockets. The destructor ends the test's thread first, then frees the test, and
// stops the library last, the reverse of construction. The two probes share no state with the
// session.
TEngineSession::TEngineSession() {
    WinsockStart();
    FTest = std::make_unique<TpingTest>();
}

TEngineSession::~TEngineSession() {
    Stop();
    FTest.reset();
    WinsockStop();
}

void TEngineSession::Stop() {
    FTest->Terminate();
    FTest->WaitFor();
}

std::string WhyPortIsHeld(uint16_t Port, int Family, bool DualStack) {
    if (Port == 0) return {};
    const int Fd = socket(Family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (Fd < 0) return std::strerror(errno);
    int Result = -1;
    if (Family == AF_INET6) {
        // Set before bind, as it decides what the port must be free for: 0 claims IPv4 too, 1
        // leaves an IPv4 holder out of account.
        const int Only = DualStack ? 0 : 1;
        setsockopt(Fd, IPPROTO_IPV6, IPV6_V6ONLY, &Only, sizeof Only);
        sockaddr_in6 Address{};
        Address.sin6_family = AF_INET6;
        Address.sin6_port = htons(Port);
        Result = bind(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address);
    } else {
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_port = htons(Port);
        Address.sin_addr.s_addr = htonl(INADDR_ANY);
        Result = bind(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address);
    }
    // Saved before close, which may overwrite errno.
    const int Error = errno;
    close(Fd);
    return Result == 0 ? std::string() : std::strerror(Error);
}

bool Ipv6Available() {
    const int Fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (Fd < 0) return false;
    close(Fd);
    return true;
}

}  // namespace ravelto
