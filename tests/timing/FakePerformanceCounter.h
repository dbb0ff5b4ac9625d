// SPDX-License-Identifier: MIT
// A performance counter whose frequency and count a test sets, and which
// counts how often it is queried. The clock reads the frequency only when it
// is initialised, so the fixture re-initialises it inside the swap and again
// after restoring the real counter.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "platform/PerformanceCounter.h"
#include "timing/UnitTiming_version_0_7.h"

namespace ravelto {

struct TFakeCounterState {
    bool FrequencyAnswers = true;
    int64_t Frequency = 1000000;
    int64_t Count = 0;
    int FrequencyQueries = 0;
    int CounterQueries = 0;
};

inline TFakeCounterState FakeCounter;

inline const TPerformanceCounter FakePerformanceCounter{
    [](int64_t& frequency) {
        ++FakeCounter.FrequencyQueries;
        if (FakeCounter.FrequencyAnswers) frequency = FakeCounter.Frequency;
        return FakeCounter.FrequencyAnswers;
    },
    [](int64_t& count) {
        ++FakeCounter.CounterQueries;
        count = FakeCounter.Count;
        return true;
    },
};

class FakeCounterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        FakeCounter = {};
        FScope.emplace(PerformanceCounter, FakePerformanceCounter);
    }
    void TearDown() override {
        FScope.reset();
        UnitTiming_version_0_7::Initialize();
    }
    // Sets the frequency the next initialisation reads, and runs it.
    void StartClock(int64_t frequency, bool answers = true) {
        FakeCounter.Frequency = frequency;
        FakeCounter.FrequencyAnswers = answers;
        UnitTiming_version_0_7::Initialize();
    }

  private:
    std::optional<TScopedPerformanceCounter> FScope;
};

}  // namespace ravelto
