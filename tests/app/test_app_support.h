// SPDX-License-Identifier: MIT
// Shared by the window tests: loopback ports, a counting socket library, bounded waits.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QString>
#include <QTest>
#include <atomic>
#include <cstdint>
#include <functional>

#include "platform/SocketLibrary.h"
#include "tests/support/LoopbackSockets.h"

namespace ravelto::test {

// A UDP socket bound to any interface, held until destroyed.
class THeldPort {
  public:
    explicit THeldPort(uint16_t Port = 0)
        : FSocket(BoundLoopbackSocket(SOCK_DGRAM, INADDR_ANY, Port)),
          FBound(FSocket >= 0),
          FPort(FBound ? LocalPortOf(FSocket) : 0) {}
    ~THeldPort() {
        if (FSocket >= 0) close(FSocket);
    }
    THeldPort(const THeldPort&) = delete;
    THeldPort& operator=(const THeldPort&) = delete;

    bool Bound() const { return FBound; }
    uint16_t Port() const { return FPort; }
    QString PortText() const { return QString::number(FPort); }

  private:
    int FSocket;
    bool FBound = false;
    uint16_t FPort = 0;
};

inline bool PortIsFree(uint16_t Port) {
    return THeldPort(Port).Bound();
}

// The real stand-in (sockets need it started), with its calls counted.
class TCountedSocketLibrary {
  public:
    TCountedSocketLibrary() : FSwap(SocketLibrary, TSocketLibrary{Startup, Cleanup}) {
        Startups = 0;
        Cleanups = 0;
    }
    int StartupCount() const { return Startups; }
    int CleanupCount() const { return Cleanups; }

  private:
    static int Startup(uint16_t Version, TWSAData* Data) {
        ++Startups;
        return RealSocketLibrary.WSAStartup(Version, Data);
    }
    static int Cleanup() {
        ++Cleanups;
        return RealSocketLibrary.WSACleanup();
    }
    static inline std::atomic<int> Startups{0};
    static inline std::atomic<int> Cleanups{0};
    TScopedSocketLibrary FSwap;
};

// Serves the event loop until Condition holds or TimeoutMs has passed.
inline bool WaitUntil(const std::function<bool()>& Condition, int TimeoutMs = 5000) {
    return QTest::qWaitFor(Condition, TimeoutMs);
}

}  // namespace ravelto::test
