// A clock that moves only when told: its sleep advances it at once. The local time is 12:34.
#pragma once
#include <ctime>

#include "clock.h"

namespace ostrel::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(double start = 1'700'000'000.0) : t(start) {}
  double t;
  double now() override { return t; }
  std::tm local_time() override {
    std::tm tm{};
    tm.tm_hour = 12;
    tm.tm_min = 34;
    return tm;
  }
  void sleep(double seconds) override { t += seconds; }
};

}  // namespace ostrel::testing
