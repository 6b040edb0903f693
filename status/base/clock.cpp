#include "clock.h"

#include <poll.h>
#include <sys/timex.h>
#include <time.h>

#include <algorithm>
#include <cmath>

#include "interrupt.h"

namespace ostrel {

namespace {

class SystemClock final : public Clock {
 public:
  double now() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }

  std::tm local_time() override {
    std::time_t t = std::time(nullptr);
    std::tm out{};
    localtime_r(&t, &out);
    return out;
  }

  // Reading the status changes nothing and needs no privilege. Where the call is refused (a
  // system-call filter), nothing tells that the clock is wrong: it counts as synchronised.
  bool synchronised() override {
    timex status{};
    return ::adjtimex(&status) == -1 || !(status.status & STA_UNSYNC);
  }

  void sleep(double seconds) override {
    const double deadline = now() + seconds;
    for (;;) {
      throw_if_interrupted();
      double left = deadline - now();
      if (left <= 0) break;
      pollfd pfd{interrupt_wakeup_fd(), POLLIN, 0};
      ::poll(&pfd, 1, static_cast<int>(std::ceil(left * 1000.0)));
    }
  }
};

SystemClock system_clock;
Clock* current = &system_clock;

}  // namespace

int Clock::poll(pollfd* fds, size_t count, double deadline, bool) {
  int timeout = -1;
  if (std::isfinite(deadline)) {
    const double left = deadline - now();
    timeout = left <= 0 ? 0 : static_cast<int>(std::min(std::ceil(left * 1000.0), 86'400'000.0));
  }
  return ::poll(fds, count, timeout);
}

Clock& program_clock() { return *current; }
void set_program_clock(Clock* clock) { current = clock ? clock : &system_clock; }

}  // namespace ostrel
