// A clock that moves only when told: its sleep advances it at once. The local time is 12:34 unless
// a test sets it; it does not follow the monotonic time, as a stepped wall clock would not. It is
// synchronised unless a test says not.
#pragma once
#include <poll.h>

#include <ctime>
#include <limits>

#include "clock.h"

namespace ostrel::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(double start = 1'700'000'000.0) : t(start) {}
  double t;
  int hour = 12, minute = 34;
  bool synced = true;
  double now() override { return t; }
  bool synchronised() override { return synced; }
  std::tm local_time() override {
    std::tm tm{};
    tm.tm_hour = hour;
    tm.tm_min = minute;
    return tm;
  }
  void sleep(double seconds) override { t += seconds; }
  // A wait for an answer (peers and children answer in real time) waits for real up to `real_wait`
  // seconds without moving the clock; once nothing more comes, the clock moves to the deadline.
  double real_wait = 0;
  int poll(pollfd* fds, size_t count, double deadline, bool awaiting) override {
    const int n = ::poll(fds, count, awaiting ? static_cast<int>(real_wait * 1000) : 0);
    if (n != 0) return n;
    if (deadline == std::numeric_limits<double>::infinity()) return ::poll(fds, count, -1);
    if (deadline > t) t = deadline;
    return 0;
  }
};

}  // namespace ostrel::testing
