// The parent watch's interrupt, raised from another thread after a pause, for a test that blocks on
// a wait the interrupt must end.
#pragma once
#include <chrono>
#include <thread>

#include "interrupt.h"

namespace ostrel::testing {

class InterruptLater {
 public:
  explicit InterruptLater(std::chrono::milliseconds after = std::chrono::milliseconds(100))
      : thread_([after] {
          std::this_thread::sleep_for(after);
          raise_program_interrupt();
        }) {}
  ~InterruptLater() { thread_.join(); }
  InterruptLater(const InterruptLater&) = delete;
  InterruptLater& operator=(const InterruptLater&) = delete;

 private:
  std::thread thread_;
};

}  // namespace ostrel::testing
