// SPDX-License-Identifier: MIT
#include "IdleWait.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

#include "CounterReadings.h"
#include "platform/SocketCalls.h"

namespace ravelto {

void TIdleWait::Configure(const TpingOptions& Options) {
    FIdleWaitMs = Options.IdleWaitMs;
    FBusyPollUs = Options.BusyPollUs;
}

void TIdleWait::Heard() {
    if (FBusyPollUs > 0) FLastDatagramUs = CounterMicroseconds();
}

bool TIdleWait::PollingOn() const {
    return FBusyPollUs > 0 && CounterMicroseconds() - FLastDatagramUs < int64_t{FBusyPollUs};
}

bool TIdleWait::Wait(TUDPSocket& Socket, TUDPSocket* Peer, int64_t UntilDueUs) const {
    const int64_t Wait = std::min(static_cast<int64_t>(FIdleWaitMs) * 1000, UntilDueUs);
    if (Wait <= 0) return true;
    const int32_t Microseconds = static_cast<int32_t>(std::min<int64_t>(Wait, INT32_MAX));
    if (!Peer) {
        bool Readable = false;
        return Socket.Wait().ForData(Microseconds, Readable);
    }
    pollfd Both[2] = {{static_cast<int>(Socket.Bound().Handle()), POLLIN, 0},
                      {static_cast<int>(Peer->Bound().Handle()), POLLIN, 0}};
    const timespec Timeout{Microseconds / 1000000, (Microseconds % 1000000) * 1000};
    const int Result = SocketCalls.ppoll(Both, 2, &Timeout, nullptr);
    return Result >= 0 || errno == EINTR;
}

}  // namespace ravelto
