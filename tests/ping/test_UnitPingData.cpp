// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <type_traits>

#include "ping/UnitPingData.h"

namespace ravelto {
namespace {

// Other tests of this program may hold a PingData of their own; keep it aside.
class UnitPingDataTest : public ::testing::Test {
  protected:
    UnitPingDataTest() : FSaved(PingData) { PingData = nullptr; }
    ~UnitPingDataTest() override {
        delete PingData;
        PingData = FSaved;
    }

  private:
    TpingData* FSaved;
};

TEST_F(UnitPingDataTest, InitializeCreatesTheGlobalWithNoRoundTripYet) {
    UnitPingData::Initialize();
    ASSERT_NE(PingData, nullptr);
    PingData->FLock.Enter();
    EXPECT_EQ(PingData->RoundTripTime, 0u);
    PingData->FLock.Leave();
}

TEST_F(UnitPingDataTest, FinalizeDestroysTheGlobal) {
    UnitPingData::Initialize();
    UnitPingData::Finalize();
    EXPECT_EQ(PingData, nullptr);
}

static_assert(std::is_same_v<decltype(TpingData::RoundTripTime), uint32_t>);

TEST(TpingDataTest, AFreshRecordStartsAtZero) {
    TpingData data;
    EXPECT_EQ(data.RoundTripTime, 0u);
}

}  // namespace
}  // namespace ravelto
