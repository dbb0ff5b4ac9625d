// SPDX-License-Identifier: MIT
// The polling path allocates nothing: Receive on an empty socket and Send with
// no handler assigned, counted by the replaced global operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "net/Unit_TUDPSocket_version_110.h"
#include "test_TUDPSocket_support.h"
#include "tests/support/CountingAllocator.h"

namespace ravelto {
namespace {

constexpr int kCalls = 5000;

struct TCounted {
    long Allocations;
    int SendsAccepted;
    int ReceivesEmpty;
};

// Sends to the destination and polls the own empty socket, counting allocations.
TCounted SendAndPoll(TUDPSocket& Component) {
    const char packet[5] = {0, 1, 2, 3, 4};
    char buffer[16];
    int32_t count = 0;
    TCounted counted{0, 0, 0};
    test::CountedAllocations = 0;
    test::CountAllocationsOnThisThread = true;
    for (int i = 0; i < kCalls; ++i) {
        if (Component.Send(packet, sizeof packet)) ++counted.SendsAccepted;
        if (!Component.Receive(buffer, sizeof buffer, count)) ++counted.ReceivesEmpty;
    }
    test::CountAllocationsOnThisThread = false;
    counted.Allocations = test::CountedAllocations.load();
    return counted;
}

class TUDPSocketAllocationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(Library.Started());
        for (TUDPSocket* component : {&Pinger, &Peer}) {
            component->SetInterfaceAddress("127.0.0.1");
            component->SetInterfacePort("0");
            ASSERT_TRUE(component->Open());
        }
        Pinger.SetDestAddress("127.0.0.1");
        Pinger.SetDestPort(Peer.InterfacePort());
    }
    void TearDown() override {
        Pinger.Close();
        Peer.Close();
    }

    test::TSocketLibraryStarted Library;
    TUDPSocket Pinger, Peer;
};

TEST_F(TUDPSocketAllocationTest, SendAndEmptyReceiveWithoutHandlersAllocateNothing) {
    const TCounted counted = SendAndPoll(Pinger);
    EXPECT_EQ(counted.Allocations, 0);
    EXPECT_EQ(counted.SendsAccepted, kCalls);
    EXPECT_EQ(counted.ReceivesEmpty, kCalls);
}

TEST_F(TUDPSocketAllocationTest, NotPossiblePathsWithoutHandlersAllocateNothing) {
    TUDPSocket closed;
    const TCounted counted = SendAndPoll(closed);
    EXPECT_EQ(counted.Allocations, 0);
    EXPECT_EQ(counted.SendsAccepted, 0);
    EXPECT_EQ(counted.ReceivesEmpty, kCalls);
}

// With the arrival stamp and address asked for, Receive takes the message path,
// and an answer leaves through the addressed send; neither allocates.
TEST_F(TUDPSocketAllocationTest, MessageReceiveAndAddressedSendAllocateNothing) {
    TUDPSocket stamped;
    stamped.SetInterfaceAddress("127.0.0.1");
    stamped.SetInterfacePort("0");
    stamped.Arrival().SetTimeEnabled(true);
    stamped.Arrival().SetAddressEnabled(true);
    ASSERT_TRUE(stamped.Open());
    stamped.SetDestAddress("127.0.0.1");
    stamped.SetDestPort(stamped.InterfacePort());
    const char packet[5] = {0, 1, 2, 3, 4};
    char buffer[16];
    int32_t count = 0;
    int received = 0, sent = 0;
    bool readable = false;
    test::CountedAllocations = 0;
    test::CountAllocationsOnThisThread = true;
    for (int i = 0; i < kCalls; ++i) {
        if (stamped.SendFrom().Send(packet, sizeof packet, stamped.DestAddress_uint32())) ++sent;
        if (stamped.Wait().ForData(100000, readable) && readable &&
            stamped.Receive(buffer, sizeof buffer, count) && stamped.Arrival().TimeValid() &&
            stamped.Arrival().AtUnicastAddress())
            ++received;
    }
    test::CountAllocationsOnThisThread = false;
    EXPECT_EQ(test::CountedAllocations.load(), 0);
    EXPECT_EQ(sent, kCalls);
    EXPECT_EQ(received, kCalls);
    stamped.Close();
}

// The counter sees the reports' text once a handler wants it.
TEST_F(TUDPSocketAllocationTest, AnAssignedHandlerGetsItsTextBuilt) {
    long reports = 0;
    Pinger.SetOnHint([&reports](TObject*, const std::string&) { ++reports; });
    Pinger.SetOnSuccess([&reports](TObject*, const std::string&) { ++reports; });
    const TCounted counted = SendAndPoll(Pinger);
    EXPECT_EQ(reports, 2 * kCalls);
    EXPECT_GE(counted.Allocations, 2 * kCalls);
}

}  // namespace
}  // namespace ravelto
