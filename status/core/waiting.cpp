/*
 * Reads the monotonic clock and polls one descriptor beside the interrupt's wake-up descriptor,
 * recomputing the time left each turn so that a signal does not extend the deadline.
 */
#include "waiting.h"

#include <poll.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <system_error>

#include "interrupt.h"

namespace ostrel {

double monotonic_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool wait_for_descriptor(int fd, short events, double deadline) {
  for (;;) {
    throw_if_interrupted();
    const double left = deadline - monotonic_now();
    if (left <= 0) return false;
    pollfd fds[2] = {{interrupt_wakeup_fd(), POLLIN, 0}, {fd, events, 0}};
    // Rounded up, since 0.4 ms cut to 0 would spin.
    const int n = ::poll(fds, 2, static_cast<int>(std::ceil(left * 1000.0)));
    if (n < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
    throw_if_interrupted();
    if (n > 0 && fds[1].revents) return true;
  }
}

}  // namespace ostrel
