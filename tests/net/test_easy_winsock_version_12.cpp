// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "net/UnitWinsockStartStop_v2.h"
#include "net/easy_winsock_version_11.h"
#include "net/easy_winsock_version_12.h"
#include "platform/SocketLibrary.h"

namespace ravelto {
namespace {

// Records every start-up (with its version word) and cleanup, and answers
// with results the test sets.
struct TFakeLibraryState {
    std::vector<std::string> Calls;
    std::vector<uint16_t> Versions;
    // Stays true only while each start-up has passed a description record. One null pointer turns
    // it false until the state is reset.
    bool DescriptionGiven = true;
    int StartupResult = 0;
    int CleanupResult = 0;
};

// At namespace scope because the functions in the table below capture nothing and so need a fixed
// place to record into.
TFakeLibraryState FakeLibrary;

const TSocketLibrary RecordingSocketLibrary{
    [](uint16_t version, TWSAData* data) {
        FakeLibrary.Calls.push_back("startup");
        FakeLibrary.Versions.push_back(version);
        FakeLibrary.DescriptionGiven = FakeLibrary.DescriptionGiven && data != nullptr;
        return FakeLibrary.StartupResult;
    },
    [] {
        FakeLibrary.Calls.push_back("cleanup");
        return FakeLibrary.CleanupResult;
    },
};

using TCalls = std::vector<std::string>;

// Runs the start/stop module on the recording table instead of the real library. The module's
// variables and the recorded state are global, so they are reset both before and after a test to
// keep one from affecting the next.
class WinsockStartStopTest : public ::testing::Test {
  protected:
    WinsockStartStopTest() : FScope(SocketLibrary, RecordingSocketLibrary) {
        FakeLibrary = {};
        UnitWinsockStartStop_v2::Initialize();
    }
    // This body runs before FScope is destroyed, so the module is reset while the recording table
    // is still in place.
    ~WinsockStartStopTest() override {
        UnitWinsockStartStop_v2::Initialize();
        FakeLibrary = {};
    }

  private:
    TScopedSocketLibrary FScope;
};

TEST_F(WinsockStartStopTest, VersionWordHasMajorInTheLowByteAndMinorInTheHigh) {
    // The word is major + minor * 256, cut to 16 bits, with neither part masked first. So {0, 256}
    // gives 0x10000, which is cut to 0, and {0x0102, 1} gives 0x0102 + 0x0100 = 0x0202, where
    // joining the parts with OR would give 0x0102.
    const struct {
        uint16_t Major, Minor, Word;
    } cases[] = {
        {2, 0, 0x0002},     {1, 1, 0x0101},   {2, 2, 0x0202},      {0, 2, 0x0200},
        {255, 255, 0xFFFF}, {0, 256, 0x0000}, {0x0102, 1, 0x0202},
    };
    for (const auto& row : cases) {
        FakeLibrary.Versions.clear();
        EXPECT_TRUE(winsock_startup(row.Major, row.Minor));
        ASSERT_EQ(FakeLibrary.Versions.size(), 1u);
        EXPECT_EQ(FakeLibrary.Versions[0], row.Word) << row.Major << "." << row.Minor;
    }
    EXPECT_TRUE(FakeLibrary.DescriptionGiven);
}

// Start-up fails with a positive code and cleanup with -1, so success has to be tested as equal to
// zero and not by sign.
TEST_F(WinsockStartStopTest, StartupAndCleanupSucceedOnlyOnZero) {
    FakeLibrary.StartupResult = 10092;  // the library's "version not supported"
    EXPECT_FALSE(winsock_startup(2, 0));
    FakeLibrary.StartupResult = 0;
    EXPECT_TRUE(winsock_startup(2, 0));
    FakeLibrary.CleanupResult = -1;
    EXPECT_FALSE(winsock_cleanup());
    FakeLibrary.CleanupResult = 0;
    EXPECT_TRUE(winsock_cleanup());
}

TEST_F(WinsockStartStopTest, InitialisationAsksForVersionTwoAndCallsNothing) {
    // All three start away from their defaults, so that Initialize has something to overwrite. It
    // clears the started flag without a cleanup, so calling it on a started library loses track of
    // that start.
    WinsockVersionMajor = 1;
    WinsockVersionMinor = 1;
    WinsockStarted = true;
    UnitWinsockStartStop_v2::Initialize();
    EXPECT_EQ(WinsockVersionMajor, 2);
    EXPECT_EQ(WinsockVersionMinor, 0);
    EXPECT_FALSE(WinsockStarted);
    EXPECT_TRUE(FakeLibrary.Calls.empty());
}

TEST_F(WinsockStartStopTest, StartHandsTheModuleVersionToTheLibrary) {
    WinsockStart();
    EXPECT_EQ(FakeLibrary.Calls, TCalls{"startup"});
    EXPECT_EQ(FakeLibrary.Versions, std::vector<uint16_t>{0x0002});
    EXPECT_TRUE(WinsockStarted);

    WinsockVersionMajor = 1;
    WinsockVersionMinor = 1;
    WinsockStart();
    // Only the last entry matters: this second start picked up the version variables as they stood
    // at the time of the call.
    EXPECT_EQ(FakeLibrary.Versions.back(), 0x0101);
}

TEST_F(WinsockStartStopTest, StartedTwiceCleansUpOnceBetweenTheStartups) {
    WinsockStart();
    WinsockStart();
    EXPECT_EQ(FakeLibrary.Calls, (TCalls{"startup", "cleanup", "startup"}));
    EXPECT_TRUE(WinsockStarted);
}

TEST_F(WinsockStartStopTest, RestartWhoseStartupFailsEndsNotStarted) {
    WinsockStart();
    FakeLibrary.CleanupResult = -1;  // a failed cleanup is ignored all the same
    FakeLibrary.StartupResult = 10091;
    WinsockStart();
    EXPECT_EQ(FakeLibrary.Calls, (TCalls{"startup", "cleanup", "startup"}));
    EXPECT_FALSE(WinsockStarted);
    // The restart had already cleaned up the first start and its own start-up failed, so no start
    // is left to pair a cleanup with. The count staying at three shows that Stop made no call.
    WinsockStop();
    EXPECT_EQ(FakeLibrary.Calls.size(), 3u);
}

TEST_F(WinsockStartStopTest, FailedStartLeavesNothingForStopToCleanUp) {
    FakeLibrary.StartupResult = 10091;
    WinsockStart();
    EXPECT_FALSE(WinsockStarted);
    WinsockStop();
    EXPECT_EQ(FakeLibrary.Calls, TCalls{"startup"});
}

TEST_F(WinsockStartStopTest, StopWithoutStartCallsNothing) {
    WinsockStop();
    EXPECT_TRUE(FakeLibrary.Calls.empty());
    EXPECT_FALSE(WinsockStarted);
}

TEST_F(WinsockStartStopTest, StoppedTwiceCleansUpOnce) {
    WinsockStart();
    WinsockStop();
    WinsockStop();
    EXPECT_EQ(FakeLibrary.Calls, (TCalls{"startup", "cleanup"}));
    EXPECT_FALSE(WinsockStarted);
}

TEST_F(WinsockStartStopTest, FailedCleanupStillStops) {
    WinsockStart();
    // The started flag is cleared whatever cleanup returns, so the second Stop does not try again.
    FakeLibrary.CleanupResult = -1;
    WinsockStop();
    EXPECT_FALSE(WinsockStarted);
    WinsockStop();
    EXPECT_EQ(FakeLibrary.Calls, (TCalls{"startup", "cleanup"}));
}

TEST_F(WinsockStartStopTest, FinalizeCleansUpOnceWhenStartedAndNeverWhenStopped) {
    WinsockStart();
    UnitWinsockStartStop_v2::Finalize();
    EXPECT_EQ(FakeLibrary.Calls, (TCalls{"startup", "cleanup"}));
    EXPECT_FALSE(WinsockStarted);

    FakeLibrary.Calls.clear();
    WinsockStart();
    WinsockStop();
    // Drops the calls made by Start and Stop, so anything recorded after this must come from
    // Finalize.
    FakeLibrary.Calls.clear();
    UnitWinsockStartStop_v2::Finalize();
    EXPECT_TRUE(FakeLibrary.Calls.empty());
}

// With the real stand-in: sockets can be made exactly while started.
TEST(WinsockStartStopRealTest, SocketsCanBeOpenedOnlyBetweenStartAndStop) {
    ASSERT_EQ(SocketLibraryStartCount(), 0) << "an earlier test left the library started";
    UnitWinsockStartStop_v2::Initialize();
    uint32_t handle = INVALID_SOCKET;
    WinsockStart();
    WinsockStart();
    // The second start cleans up before starting again, so the count goes 1, 0, 1 and a single
    // Stop is enough to bring it back to 0.
    EXPECT_EQ(SocketLibraryStartCount(), 1);
    ASSERT_TRUE(winsock_open_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, handle));
    EXPECT_TRUE(winsock_close_socket(handle));
    WinsockStop();
    EXPECT_EQ(SocketLibraryStartCount(), 0);
    EXPECT_FALSE(winsock_open_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, handle));
    UnitWinsockStartStop_v2::Finalize();
    EXPECT_EQ(SocketLibraryStartCount(), 0);
}

}  // namespace
}  // namespace ravelto
