// Durations as the system's time structures: the split into seconds and the
// smaller unit at its edges, and negative durations as zero.
#include "platform/duration.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;

TEST(Duration, SplitsIntoSecondsAndTheRest) {
  struct Case {
    std::chrono::nanoseconds duration;
    long long seconds;
    long long nanoseconds;
  };
  const Case cases[] = {
      {0ns, 0, 0},      {999ms, 0, 999'000'000}, {1000ms, 1, 0}, {1500ms, 1, 500'000'000},
      {1s + 1ns, 1, 1}, {1h, 3600, 0},           {-1ms, 0, 0},   {-2h, 0, 0},
  };
  for (const Case& c : cases) {
    const timespec converted = As_timespec(c.duration);
    EXPECT_EQ(converted.tv_sec, c.seconds) << c.duration.count();
    EXPECT_EQ(converted.tv_nsec, c.nanoseconds) << c.duration.count();
    const timeval value = As_timeval(c.duration);
    EXPECT_EQ(value.tv_sec, c.seconds) << c.duration.count();
    EXPECT_EQ(value.tv_usec, c.nanoseconds / 1000) << c.duration.count();
  }
}

TEST(Duration, TakesTheCallersUnit) {
  EXPECT_EQ(As_timespec(30000ms).tv_sec, 30);
  EXPECT_EQ(As_timespec(std::chrono::duration<double>(0.25)).tv_nsec, 250'000'000);
  EXPECT_EQ(As_timeval(std::chrono::microseconds(2'000'001)).tv_usec, 1);
}

}  // namespace
