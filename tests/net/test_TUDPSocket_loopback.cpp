// SPDX-License-Identifier: MIT
// TUDPSocket on real sockets, loopback only.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "net/Unit_TUDPSocket_version_110.h"
#include "test_TUDPSocket_support.h"

namespace ravelto {
namespace {

using test::E;
using test::H;
using test::S;
using test::TLines;
using test::TReportLog;

int OpenDescriptors() {
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) return -1;
    // The count also takes in the entries "." and ".." and the descriptor that opendir itself
    // holds. That surplus is the same in each call, so only the difference between two counts
    // means something.
    int count = 0;
    while (readdir(directory) != nullptr) ++count;
    closedir(directory);
    return count;
}

class TUDPSocketLoopbackTest : public ::testing::Test {
  protected:
    // Library is a member and is therefore constructed before SetUp runs. A fatal failure here
    // makes the framework skip the test body.
    void SetUp() override { ASSERT_TRUE(Library.Started()); }

    // Opens on 127.0.0.1 with a port the system chooses and gives that port.
    static std::string OpenOnLoopback(TUDPSocket& Component) {
        Component.SetInterfaceAddress("127.0.0.1");
        Component.SetInterfacePort("0");
        if (!Component.Open()) return "";
        // While the component is open this reads the port from the socket, so it gives the
        // assigned number and not the stored "0". The empty string is left to mean that Open
        // failed.
        return Component.InterfacePort();
    }

    // Polls the non-blocking component for up to two seconds; Skipped counts
    // the empty polls before the datagram came.
    static bool ReceiveSoon(TUDPSocket& Component, char* Buffer, int32_t Capacity, int32_t& Count,
                            int& Skipped) {
        Skipped = 0;
        // The steady clock keeps the limit at two seconds even if the wall clock is changed
        // meanwhile.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < deadline) {
            if (Component.Receive(Buffer, Capacity, Count)) return true;
            // Each empty poll also raises one "winsock_receive skipped" hint, so this count lets
            // SkippedThenReceived rebuild the exact log.
            ++Skipped;
        }
        return false;
    }

    // Whether a datagram from a socket of its own on loopback reaches the
    // component listening on Port.
    static bool Reaches(TUDPSocket& Component, const std::string& Port) {
        TUDPSocket sender;
        if (OpenOnLoopback(sender).empty()) return false;
        sender.SetDestAddress("127.0.0.1");
        sender.SetDestPort(Port);
        char buffer[16];
        int32_t count = 0;
        int skipped = 0;
        const bool Reached = sender.Send("ping!", 5) &&
                             ReceiveSoon(Component, buffer, sizeof buffer, count, skipped);
        sender.Close();
        return Reached;
    }

    // Gives the log expected after ReceiveSoon succeeded: with Skipped at 2, two hints and then
    // one success line.
    static TLines SkippedThenReceived(int Skipped) {
        TLines lines(static_cast<size_t>(Skipped), H("winsock_receive skipped"));
        lines.push_back(S("winsock_receive succeeded"));
        return lines;
    }

    // Destroyed after the test body has ended, so components local to a test are gone before the
    // library is cleaned up.
    test::TSocketLibraryStarted Library;
};

TEST_F(TUDPSocketLoopbackTest, PortZeroBindsAChosenPortThatInterfacePortReadsBackAndStores) {
    TUDPSocket component;
    TReportLog log;
    log.Attach(component);
    component.SetInterfaceAddress("127.0.0.1");
    component.SetInterfacePort("0");
    ASSERT_TRUE(component.Open());
    log.Take();

    const std::string port = component.InterfacePort();
    EXPECT_EQ(log.Take(), TLines{S("Get Local Interface Port succeeded")});
    ASSERT_NE(port, "0");
    EXPECT_EQ(component.InterfaceAddress(), "127.0.0.1");
    EXPECT_EQ(log.Take(), (TLines{S("Get Local Interface Address, part 1 succeeded"),
                                  S("Get Local Interface Address, part 2 succeeded")}));

    EXPECT_TRUE(Reaches(component, port)) << "the port the socket really listens on";
    log.Take();

    component.Close();
    EXPECT_EQ(component.InterfacePort(), port);  // stored
    EXPECT_EQ(log.Take(), TLines{H("Get Local Interface Port not possible")});
    ASSERT_TRUE(component.Open());
    EXPECT_EQ(component.InterfacePort(), port);  // bound again
    component.Close();
}

TEST_F(TUDPSocketLoopbackTest, ABindConflictClosesTheNewSocketAndLeavesSendNotPossible) {
    TUDPSocket holder;
    const std::string port = OpenOnLoopback(holder);
    ASSERT_NE(port, "");

    TUDPSocket component;
    TReportLog log;
    log.Attach(component);
    component.SetInterfaceAddress("127.0.0.1");
    component.SetInterfacePort(port);
    component.SetReUse(false);
    log.Take();
    const int descriptors = OpenDescriptors();
    ASSERT_GT(descriptors, 0);

    EXPECT_FALSE(component.Open());
    EXPECT_EQ(log.Take(), TLines{E("winsock_bind_socket failed... aborting.")});
    EXPECT_EQ(OpenDescriptors(), descriptors);
    EXPECT_EQ(component.Capabilities(), TUDPSocketCapabilities{});

    EXPECT_FALSE(component.Send("x", 1));
    EXPECT_EQ(log.Take(), TLines{H("winsock_send not possible")});
    EXPECT_TRUE(component.Close());
    EXPECT_EQ(log.Take(), TLines{});
    EXPECT_EQ(OpenDescriptors(), descriptors);

    EXPECT_TRUE(Reaches(holder, port)) << "the holder's socket survived the other's Close";
    holder.Close();
}

TEST_F(TUDPSocketLoopbackTest, OpenAndCloseLeaveNoDescriptorBehind) {
    const int descriptors = OpenDescriptors();
    TUDPSocket component;
    ASSERT_NE(OpenOnLoopback(component), "");
    EXPECT_EQ(OpenDescriptors(), descriptors + 1);
    // A second Open has to release the first socket: from a baseline of 10 the count stays at 11
    // and does not reach 12.
    ASSERT_TRUE(component.Open());  // again, while open
    EXPECT_EQ(OpenDescriptors(), descriptors + 1);
    component.Close();
    EXPECT_EQ(OpenDescriptors(), descriptors);
}

TEST_F(TUDPSocketLoopbackTest, ADatagramRecordsItsSenderAndAnAnswerGoesBack) {
    TUDPSocket pinger, responder;
    TReportLog pingerLog, responderLog;
    pingerLog.Attach(pinger);
    responderLog.Attach(responder);
    const std::string pingerPort = OpenOnLoopback(pinger);
    const std::string responderPort = OpenOnLoopback(responder);
    ASSERT_NE(pingerPort, "");
    ASSERT_NE(responderPort, "");
    pinger.SetDestAddress("localhost");
    pinger.SetDestPort(responderPort);
    pingerLog.Take();
    responderLog.Take();

    // The first byte is zero, so any step that treated the data as text would lose all five bytes;
    // hence memcmp below.
    const char request[5] = {0, 1, 2, 3, 4};
    ASSERT_TRUE(pinger.Send(request, 5));
    EXPECT_EQ(pingerLog.Take(), TLines{S("winsock_send succeeded")});

    char buffer[16] = {};
    int32_t count = -1;
    int skipped = 0;
    ASSERT_TRUE(ReceiveSoon(responder, buffer, sizeof buffer, count, skipped));
    EXPECT_EQ(responderLog.Take(), SkippedThenReceived(skipped));
    EXPECT_EQ(count, 5);
    EXPECT_EQ(std::memcmp(buffer, request, 5), 0);
    EXPECT_EQ(responder.SourceAddress(), "127.0.0.1");
    EXPECT_EQ(responder.SourcePort(), pingerPort);
    // SourceAddress raised a success report; it is dropped so that the next comparison starts
    // empty.
    responderLog.Take();

    // Nothing more waiting: the sender of the last datagram stays.
    count = 99;
    EXPECT_FALSE(responder.Receive(buffer, sizeof buffer, count));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(responder.SourcePort(), pingerPort);
    EXPECT_EQ(responderLog.Take(), TLines{H("winsock_receive skipped")});

    // Changes the leading 0 to 1 so that the answer can be told from the request.
    buffer[0] = 1;
    // The recorded sender is passed on in numeric form, with no conversion to text and back.
    responder.SetDestAddress_uint32(responder.SourceAddress_uint32());
    responder.SetDestPort_uint16(responder.SourcePort_uint16());
    ASSERT_TRUE(responder.Send(buffer, 5));

    char answer[16] = {};
    ASSERT_TRUE(ReceiveSoon(pinger, answer, sizeof answer, count, skipped));
    EXPECT_EQ(count, 5);
    EXPECT_EQ(answer[0], 1);
    EXPECT_EQ(pinger.SourcePort(), responderPort);
    pinger.Close();
    responder.Close();
}

TEST_F(TUDPSocketLoopbackTest, AZeroByteDatagramIsReceivedWithCountZero) {
    TUDPSocket sender, receiver;
    const std::string senderPort = OpenOnLoopback(sender);
    const std::string receiverPort = OpenOnLoopback(receiver);
    ASSERT_NE(receiverPort, "");
    sender.SetDestAddress("127.0.0.1");
    sender.SetDestPort(receiverPort);

    ASSERT_TRUE(sender.Send("", 0));
    char buffer[8];
    // Starts at 99 so that a written 0 is visible. Only the return value separates an empty
    // datagram from no datagram, as both give count 0.
    int32_t count = 99;
    int skipped = 0;
    ASSERT_TRUE(ReceiveSoon(receiver, buffer, sizeof buffer, count, skipped));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(receiver.SourcePort(), senderPort);
    sender.Close();
    receiver.Close();
}

TEST_F(TUDPSocketLoopbackTest, NegativeLengthsAreRefusedByTheSocketPath) {
    TUDPSocket component;
    TReportLog log;
    log.Attach(component);
    ASSERT_NE(OpenOnLoopback(component), "");
    component.SetDestAddress("127.0.0.1");
    // The component is its own destination, so the address and port are valid and only the
    // negative length can cause the refusal.
    component.SetDestPort(component.InterfacePort());
    log.Take();

    char buffer[8];
    int32_t count = 99;
    EXPECT_FALSE(component.Send(buffer, -1));
    EXPECT_FALSE(component.Receive(buffer, -1, count));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(log.Take(), (TLines{H("winsock_send failed"), H("winsock_receive skipped")}));
    component.Close();
}

TEST_F(TUDPSocketLoopbackTest, OptionsStoredWhileClosedAreAppliedByOpen) {
    TUDPSocket component;
    TReportLog log;
    log.Attach(component);
    component.SetBroadcast(true);
    component.SetReUse(true);
    component.SetMulticastLoopbackEnabled(false);
    component.SetMulticastSendTTL("7");
    ASSERT_NE(OpenOnLoopback(component), "");
    log.Take();

    EXPECT_TRUE(component.Broadcast());
    EXPECT_TRUE(component.ReUse());
    EXPECT_FALSE(component.MulticastLoopbackEnabled());
    EXPECT_EQ(component.MulticastSendTTL(), "7");
    // The success reports show that the values were read from the socket: on a closed component
    // the TTL read gives a "not possible" hint instead.
    EXPECT_EQ(log.Take(), (TLines{S("Get Broadcast succeeded"), S("Get re-use address succeeded"),
                                  S("Get Multicast Loopback succeeded"),
                                  S("Get Multicast Send TTL (winsock) succeeded")}));

    component.SetBroadcast(false);
    component.SetMulticastLoopbackEnabled(true);
    component.SetMulticastSendTTL("3");
    component.SetBlocking(true);
    EXPECT_FALSE(component.Broadcast());
    EXPECT_TRUE(component.MulticastLoopbackEnabled());
    EXPECT_EQ(component.MulticastSendTTL(), "3");
    EXPECT_TRUE(component.Blocking());
    // Four writes and four reads give only seven lines, because reading Blocking raises no report.
    EXPECT_EQ(log.Take(),
              (TLines{S("Set Broadcast succeeded"), S("Set Multicast Loopback succeeded"),
                      S("Set Multicast Send TTL (winsock) succeeded"), S("Set Blocking succeeded"),
                      S("Get Broadcast succeeded"), S("Get Multicast Loopback succeeded"),
                      S("Get Multicast Send TTL (winsock) succeeded")}));
    component.Close();
}

TEST_F(TUDPSocketLoopbackTest, OpenFailsWithoutTheSocketLibrary) {
    const int started = SocketLibraryStartCount();
    // Starts are counted, so one cleanup per start is needed before the library is really down,
    // the fixture's own start included.
    for (int i = 0; i < started; ++i) SocketLibrary.WSACleanup();
    TUDPSocket component;
    TReportLog log;
    log.Attach(component);
    EXPECT_FALSE(component.Open());
    EXPECT_EQ(log.Take(), TLines{E("winsock_open_socket failed... aborting.")});
    EXPECT_TRUE(component.Close());
    TWSAData data{};
    // Restores the same number of starts, since Library's destructor still has one cleanup to do.
    for (int i = 0; i < started; ++i) SocketLibrary.WSAStartup(0x0202, &data);
}

}  // namespace
}  // namespace ravelto
