// Waiting on one descriptor under a deadline on the monotonic clock, cut short by the program
// interrupt: the one wait of the direct channels to Asterisk and systemd.
#pragma once

namespace ostrel {

// Seconds on the monotonic clock, for time-outs of real waits (a test's clock does not move them).
double monotonic_now();

// Waits until fd reports one of events (poll flags) or the deadline passes; gives false on the
// deadline. A pending interrupt throws Interrupted.
bool wait_for_descriptor(int fd, short events, double deadline);

}  // namespace ostrel
