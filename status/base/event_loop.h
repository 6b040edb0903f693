// The status program's one wait. Every source of the loop (the frame tick, Asterisk's socket, the
// system bus, curl's sockets, child processes, the launcher) shows the descriptors it waits on and
// its next deadline in a PollSet; one poll waits for all of them and the interrupt's pipe; each
// source then advances without blocking. Deadlines are program-clock times (clock.h), so a test's
// clock moves every one of them.
#pragma once
#include <poll.h>

#include <cstddef>
#include <limits>
#include <vector>

namespace ostrel {

inline constexpr double NO_DEADLINE = std::numeric_limits<double>::infinity();

class PollSet {
 public:
  // A new round: no descriptors, no deadline.
  void clear();
  // What a watch waits for: an answer to something asked (a reply, a command's output, a peer's
  // next bytes), or a standing watch that may stay quiet for good (a bus's signals, the launcher).
  enum class Wait { answer, standing };
  // Waits for events (POLLIN, POLLOUT) on fd; gives the slot that revents() reads after the wait.
  size_t watch(int fd, short events, Wait wait = Wait::answer);
  // The wait ends no later than `when`.
  void wake_at(double when) {
    if (when < deadline_) deadline_ = when;
  }
  short revents(size_t slot) const { return slot < fds_.size() ? fds_[slot].revents : short(0); }
  double deadline() const { return deadline_; }
  size_t size() const { return fds_.size(); }

  // Waits until a descriptor is ready, the deadline has come or an interrupt is pending (then it
  // throws Interrupted); gives whether a descriptor is ready.
  bool wait();

 private:
  std::vector<pollfd> fds_;
  double deadline_ = NO_DEADLINE;
  bool awaiting_ = false;
};

// A source of the loop.
class EventSource {
 public:
  virtual ~EventSource() = default;
  // Adds the descriptors it waits on and its next deadline.
  virtual void prepare(PollSet& set) = 0;
  // After the wait: reads and writes what is ready, acts on the deadlines that have come. Never
  // blocks.
  virtual void advance(const PollSet& set, double now) = 0;
};

// One round over sources: prepare, wait (no later than `deadline`), advance.
void run_sources_once(const std::vector<EventSource*>& sources, double deadline, PollSet& set);

// Runs one source alone until done() or the deadline: the blocking wrappers of the doctor and
// start-up over the loop's own code. Gives done().
template <class Done>
bool run_until(EventSource& source, double deadline, Done done);

}  // namespace ostrel

#include "clock.h"

namespace ostrel {

template <class Done>
bool run_until(EventSource& source, double deadline, Done done) {
  PollSet set;
  const std::vector<EventSource*> sources{&source};
  while (!done()) {
    if (program_clock().now() >= deadline) return done();
    run_sources_once(sources, deadline, set);
  }
  return true;
}

}  // namespace ostrel
