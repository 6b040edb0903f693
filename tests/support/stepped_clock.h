// The monotonic clock moved on by as much as a test says. Its waits are real, as a loopback
// server's answers take real time; moving it on passes any lifetime, rate window or request
// deadline at once.
#pragma once
#include <time.h>

#include <ctime>

#include "clock.h"

namespace ostrel::testing {

class SteppedClock final : public Clock {
 public:
  double ahead = 0;
  double now() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9 + ahead;
  }
  std::tm local_time() override { return {}; }
  void sleep(double seconds) override { ahead += seconds; }
};

}  // namespace ostrel::testing
