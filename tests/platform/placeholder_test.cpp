/*
 * Links a test against IntToStr and checks that it keeps the minus sign.
 */
#include <gtest/gtest.h>
#include "SysUtils.h"
TEST(Smoke, Builds) { EXPECT_EQ(ravelto::IntToStr(-5), "-5"); }
