// What code under test writes on standard output (file descriptor 1, so
// both stdio and plain writes), through GoogleTest's capture.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

inline std::string Stdout_of(const std::function<void()>& action) {
  testing::internal::CaptureStdout();
  action();
  return testing::internal::GetCapturedStdout();
}
