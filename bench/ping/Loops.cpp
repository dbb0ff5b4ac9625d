// SPDX-License-Identifier: MIT
#include "Loops.h"

#include <arpa/inet.h>

namespace ravelto::bench {

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in record{};
    record.sin_family = AF_INET;
    record.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    record.sin_port = htons(port);
    return record;
}

int OpenSocket(uint16_t& port, bool blocking) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | (blocking ? 0 : SOCK_NONBLOCK), 0);
    sockaddr_in record = Loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&record), sizeof record);
    socklen_t length = sizeof record;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&record), &length);
    port = ntohs(record.sin_port);
    return fd;
}

void SendEmpty(int fd, const sockaddr_in& to) {
    ::sendto(fd, nullptr, 0, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

Latency MeasureLatency(BarePinger& pinger, uint16_t target, int samples, int64_t intervalNs) {
    Latency result;
    result.times.reserve(static_cast<size_t>(samples));
    int64_t next = NowNs();
    for (int i = 0; i < samples; ++i) {
        if (intervalNs > 0) {
            while (NowNs() < next) {
            }
            next += intervalNs;
        }
        const double rtt = pinger.Ping(target);
        if (rtt < 0)
            ++result.lost;
        else
            result.times.push_back(rtt);
    }
    result.median = Median(result.times);
    result.p99 = Percentile(result.times, 0.99);
    return result;
}

std::unique_ptr<Responder> MakeResponder(ResponderKind kind, bool warm) {
    switch (kind) {
        case ResponderKind::BarePoll:
            return std::make_unique<BareEcho>(Roles.responder, warm);
        case ResponderKind::BareBlock:
            return std::make_unique<BareEcho>(Roles.responder, warm, true);
        case ResponderKind::EngineSpin:
            return std::make_unique<Engine>(EngineOptions{0, warm, 0, Roles.responder, {}});
        case ResponderKind::EngineWait:
            return std::make_unique<Engine>(EngineOptions{0, warm, IdleWaitMilliseconds, Roles.responder, {}});
    }
    return nullptr;
}

}  // namespace ravelto::bench
