// The monotonic clock for benchmarks of the loop: each pause moves it on instead of sleeping.
#pragma once
#include <poll.h>

#include <chrono>
#include <ctime>

#include "clock.h"

class FastClock final : public ostrel::Clock {
 public:
  // Each pause moves the clock `step` seconds.
  explicit FastClock(double step) : step_(step) {}
  double now() override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count() +
           ahead_;
  }
  std::tm local_time() override {
    std::time_t t = std::time(nullptr);
    std::tm out{};
    localtime_r(&t, &out);
    return out;
  }
  void sleep(double) override { ahead_ += step_; }
  // A wait for answers is real, as servers and children answer in real time; any other wait is a
  // pause.
  int poll(pollfd* fds, size_t count, double deadline, bool awaiting) override {
    if (awaiting) return Clock::poll(fds, count, deadline, awaiting);
    const int n = ::poll(fds, count, 0);
    if (n == 0) ahead_ += step_;
    return n;
  }

 private:
  double step_;
  double ahead_ = 0;
};
