// SPDX-License-Identifier: MIT
#include "EngineSession.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/UnitWinsockStartStop_v2.h"

namespace ravelto {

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

std::string WhyPortIsHeld(uint16_t Port) {
    if (Port == 0) return {};
    const int Fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (Fd < 0) return std::strerror(errno);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(Port);
    Address.sin_addr.s_addr = htonl(INADDR_ANY);
    const int Result = bind(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address);
    const int Error = errno;
    close(Fd);
    return Result == 0 ? std::string() : std::strerror(Error);
}

}  // namespace ravelto
