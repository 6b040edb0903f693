// A clock that moves only when told: its sleep advances it at once. The local time is 12:34 unless
// a test sets it; it does not follow the monotonic time, as a stepped wall clock would not.
#pragma once
#include <ctime>

#include "clock.h"

namespace ostrel::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(double start = 1'700'000'000.0) : t(start) {}
  double t;
  int hour = 12, minute = 34;
  double now() override { return t; }
  std::tm local_time() override {
    std::tm tm{};
    tm.tm_hour = hour;
    tm.tm_min = minute;
    return tm;
  }
  void sleep(double seconds) override { t += seconds; }
};

}  // namespace ostrel::testing
