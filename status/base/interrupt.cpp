/*
 * Turns a SIGINT, or a call from another thread, into a flag that throw_if_interrupted tests and a
 * byte in a pipe that makes a poll return. The flag is set before the byte is written, so whoever
 * wakes finds the reason in place. Only clear_interrupts drains the pipe here, so its read end
 * otherwise stays readable for later polls.
 */
#include "interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace ostrel {

namespace {

volatile sig_atomic_t signal_flag = 0;
std::atomic<bool> watch_flag{false};
int wake_pipe[2] = {-1, -1};

void ensure_pipe() {
  if (wake_pipe[0] >= 0) return;
  if (::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
}

void wake() {
  char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_pipe[1], &byte, 1);
}

void on_sigint(int) {
  // write can change errno, and the handler may run between a failed call and the code that reads
  // its errno.
  int saved = errno;
  signal_flag = 1;
  wake();
  errno = saved;
}

}  // namespace

void install_interrupt_handler() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  // Must come before sigaction, because on_sigint writes to the pipe without creating it.
  ensure_pipe();
  struct sigaction sa {};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
}

void raise_program_interrupt() {
  ensure_pipe();
  watch_flag.store(true);
  wake();
}

bool interrupt_pending() { return signal_flag != 0 || watch_flag.load(); }

int interrupt_wakeup_fd() {
  ensure_pipe();
  return wake_pipe[0];
}

void throw_if_interrupted() {
  if (signal_flag) throw Interrupted{"interrupted by SIGINT", true};
  if (watch_flag.load()) throw Interrupted{"interrupted: the launcher has gone"};
}

void clear_interrupts() {
  ensure_pipe();
  char buf[64];
  while (::read(wake_pipe[0], buf, sizeof buf) > 0) {
  }
  signal_flag = 0;
  watch_flag.store(false);
}

}  // namespace ostrel
