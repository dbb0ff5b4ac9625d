// SPDX-License-Identifier: MIT
// Shared by the TUDPSocket tests: a report recorder and readable capability flags.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "net/Unit_TUDPSocket_version_110.h"
#include "platform/SocketLibrary.h"

namespace ravelto {

// Gives the TUDPSocket tests a recorder for the component's reports, builders for the expected
// lines and a guard that holds the socket library started. A test attaches a TReportLog to a
// component, acts on it, and compares Take with lines made by E, H and S. PrintTo is found by the
// test framework through the namespace of its argument, so a failed comparison names the
// capability flags that are set.
inline void PrintTo(const TUDPSocketCapabilities& Flags, std::ostream* Out) {
    const std::pair<const char*, bool> named[] = {
        {"Broadcast", Flags.BroadcastPossible},
        {"Blocking", Flags.BlockingPossible},
        {"Receive", Flags.ReceivePossible},
        {"SetReUse", Flags.SetReUsePossible},
        {"GetReUse", Flags.GetReUsePossible},
        {"GetInterfaceAddress", Flags.GetInterfaceAddressPossible},
        {"GetInterfacePort", Flags.GetInterfacePortPossible},
        {"Send", Flags.SendPossible},
        {"MulticastSendTTL", Flags.MulticastSendTTLPossible},
        {"MulticastLoopback", Flags.MulticastLoopbackPossible},
    };
    *Out << "{";
    for (const auto& [name, set] : named)
        if (set) *Out << " " << name;
    *Out << " }";
}

namespace test {

// The prefixes of these three builders must stay equal to those given to Handler in Attach.
inline std::string E(const std::string& Message) {
    return "UDPSocket Error: " + Message;
}
inline std::string H(const std::string& Message) {
    return "UDPSocket Hint: " + Message;
}
inline std::string S(const std::string& Message) {
    return "UDPSocket Success: " + Message;
}

using TLines = std::vector<std::string>;

// Every report of one component, in the order raised, with its prefix. Each
// handler also checks that it got its own prefix and the component as sender.
class TReportLog {
  public:
    // The handlers keep the address of this log and of Socket, so the log must not move and must
    // be alive whenever Socket raises a report.
    void Attach(TUDPSocket& Socket) {
        TUDPSocket* expected = &Socket;
        Socket.SetOnError(Handler(expected, "UDPSocket Error: "));
        Socket.SetOnHint(Handler(expected, "UDPSocket Hint: "));
        Socket.SetOnSuccess(Handler(expected, "UDPSocket Success: "));
    }
    // Hands the lines over and leaves the log empty, so the next Take holds only newer reports.
    TLines Take() { return std::exchange(FLines, {}); }

  private:
    std::function<void(TObject*, const std::string&)> Handler(TUDPSocket* Expected,
                                                              std::string Prefix) {
        return [this, Expected, Prefix](TObject* Sender, const std::string& Message) {
            EXPECT_EQ(Sender, Expected);
            EXPECT_EQ(Message.rfind(Prefix, 0), 0u) << Message;
            FLines.push_back(Message);
        };
    }
    TLines FLines;
};

// Real sockets need the socket library started.
class TSocketLibraryStarted {
  public:
    TSocketLibraryStarted() {
        TWSAData data{};
        FStarted = SocketLibrary.WSAStartup(0x0202, &data) == 0;
    }
    ~TSocketLibraryStarted() {
        // Cleans up only after a successful start, which keeps the library's start count balanced.
        if (FStarted) SocketLibrary.WSACleanup();
    }
    // A copy would clean up twice for one start.
    TSocketLibraryStarted(const TSocketLibraryStarted&) = delete;
    TSocketLibraryStarted& operator=(const TSocketLibraryStarted&) = delete;
    bool Started() const { return FStarted; }

  private:
    bool FStarted = false;
};

}  // namespace test
}  // namespace ravelto
