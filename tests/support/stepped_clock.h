// The system's clock, moved forward when a test says so: its waits are real, so real processes and
// sockets answer in them, while the test skips the pauses between (a time-out, the next ask).
#pragma once
#include <time.h>

#include <ctime>

#include "clock.h"

namespace ostrel::testing {

class SteppedClock final : public Clock {
 public:
  SteppedClock() { set_program_clock(this); }
  ~SteppedClock() override { set_program_clock(nullptr); }
  SteppedClock(const SteppedClock&) = delete;
  SteppedClock& operator=(const SteppedClock&) = delete;

  void step(double seconds) { offset_ += seconds; }
  // Whether the wall clock counts as synchronised; it does unless a test says not.
  bool synced = true;
  bool synchronised() override { return synced; }

  double now() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9 + offset_;
  }
  std::tm local_time() override {
    const std::time_t t = std::time(nullptr);
    std::tm out{};
    localtime_r(&t, &out);
    return out;
  }
  void sleep(double seconds) override { offset_ += seconds; }

 private:
  double offset_ = 0;
};

}  // namespace ostrel::testing
