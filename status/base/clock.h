// One source of time for the whole status program, so that tests can drive the splash, the hold,
// the idle time-out and the cache expiry without sleeping.
//
// Every duration is measured on the monotonic clock: a board without a real-time clock steps its
// wall clock when NTP syncs, and a step must neither freeze the loop nor stretch or cut a hold, a
// cache entry or the splash. The wall clock is read only for the time of day that a screen shows.
#pragma once
#include <poll.h>

#include <cstddef>
#include <ctime>

namespace ostrel {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds on the monotonic clock, as a real number; for durations only (the origin means nothing).
  virtual double now() = 0;
  // Local broken-down time of the wall clock, for the clock on the status screen.
  virtual std::tm local_time() = 0;
  // Whether the kernel counts the wall clock as synchronised (by NTP: adjtimex's status without
  // STA_UNSYNC). Until then a board without a clock battery runs from 1970 or from the time it
  // last saved. A clock of its own (a test's, a benchmark's) keeps true time unless it says not.
  virtual bool synchronised() { return true; }
  // Sleeps on the monotonic clock; an interrupt cuts it short by throwing Interrupted (interrupt.h).
  virtual void sleep(double seconds) = 0;
  // poll(2) on fds until one is ready or this clock reaches `deadline` (infinity: no deadline).
  // `awaiting`: one of them is awaited as the answer to something asked. A test's clock may move
  // itself to the deadline instead of waiting for it; by default the wait is real, for the time
  // left until deadline by now().
  virtual int poll(pollfd* fds, size_t count, double deadline, bool awaiting);
};

// The clock in use: the system clock unless a test installed another (nullptr restores it).
Clock& program_clock();
void set_program_clock(Clock* clock);

}  // namespace ostrel
