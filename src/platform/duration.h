// A duration as the system's time structures take it (ppoll and
// sigtimedwait's timespec, setitimer and SO_SNDTIMEO's timeval): whole seconds
// and what is left in the smaller unit. A negative duration is zero, which the
// system calls take as "now"; one longer than about 292 years overflows.
#pragma once

#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <ctime>

template <typename Rep, typename Period>
constexpr std::timespec As_timespec(std::chrono::duration<Rep, Period> duration) {
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::max(duration, std::chrono::duration<Rep, Period>::zero()));
  return {static_cast<std::time_t>(nanoseconds.count() / 1'000'000'000),
          static_cast<long>(nanoseconds.count() % 1'000'000'000)};
}

template <typename Rep, typename Period>
constexpr timeval As_timeval(std::chrono::duration<Rep, Period> duration) {
  const auto microseconds = std::chrono::duration_cast<std::chrono::microseconds>(
      std::max(duration, std::chrono::duration<Rep, Period>::zero()));
  return {static_cast<std::time_t>(microseconds.count() / 1'000'000),
          static_cast<suseconds_t>(microseconds.count() % 1'000'000)};
}
