// One source of time for the whole status program, so that tests can drive the splash, the hold,
// the idle time-out and the cache expiry without sleeping.
#pragma once
#include <ctime>

namespace ostrel {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock seconds since the Epoch, as a real number.
  virtual double now() = 0;
  // Local broken-down time, for the clock on the status screen.
  virtual std::tm local_time() = 0;
  // Sleeps; a SIGINT cuts it short by throwing Interrupted (interrupt.h).
  virtual void sleep(double seconds) = 0;
};

// The clock in use: the system clock unless a test installed another (nullptr restores it).
Clock& program_clock();
void set_program_clock(Clock* clock);

}  // namespace ostrel
