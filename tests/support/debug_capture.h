// The debug lines that a piece of code writes.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "debug.h"

namespace ostrel::testing {

// Runs f with debug output on and gives what it wrote to standard error.
template <class F>
std::string debug_of(F&& f) {
  set_debug_enabled(true);
  ::testing::internal::CaptureStderr();
  f();
  std::string out = ::testing::internal::GetCapturedStderr();
  set_debug_enabled(false);
  return out;
}

}  // namespace ostrel::testing
