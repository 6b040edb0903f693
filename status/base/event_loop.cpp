/*
 * Each round collects descriptors and the nearest wake-up from the sources, blocks in a single
 * poll, then advances every source with the same set and one time reading.
 */
#include "event_loop.h"

#include <cerrno>
#include <system_error>

#include "clock.h"
#include "interrupt.h"

namespace ostrel {

void PollSet::clear() {
  fds_.clear();
  deadline_ = NO_DEADLINE;
  awaiting_ = false;
}

size_t PollSet::watch(int fd, short events, Wait wait) {
  awaiting_ = awaiting_ || wait == Wait::answer;
  fds_.push_back({fd, events, 0});
  return fds_.size() - 1;
}

bool PollSet::wait() {
  throw_if_interrupted();
  // The wake-up descriptor goes last and is removed after the poll, so indices from watch() stay
  // valid and it never counts as a ready source.
  fds_.push_back({interrupt_wakeup_fd(), POLLIN, 0});
  const int n = program_clock().poll(fds_.data(), fds_.size(), deadline_, awaiting_);
  const int error = errno;
  fds_.pop_back();
  if (n < 0 && error != EINTR) throw std::system_error(error, std::generic_category(), "poll");
  throw_if_interrupted();
  for (const pollfd& p : fds_)
    if (p.revents) return true;
  return false;
}

void run_sources_once(const std::vector<EventSource*>& sources, double deadline, PollSet& set) {
  set.clear();
  set.wake_at(deadline);
  for (EventSource* s : sources) s->prepare(set);
  set.wait();
  const double now = program_clock().now();
  for (EventSource* s : sources) s->advance(set, now);
}

}  // namespace ostrel
