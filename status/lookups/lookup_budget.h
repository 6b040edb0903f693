// What the lookups may still spend: places in the statistics service's request budget, and the wait
// that one cycle of the main loop allows them. A step asks before it starts and is told how long it
// may wait, or why it may not start at all.
#pragma once
#include <deque>
#include <optional>
#include <string>

namespace ostrel {

// The statistics service's published limit for its per-node endpoint: every statistics request
// (those of remote_node_info and the callsign fallback) counts against it over a rolling window.
inline constexpr int STATS_REQUEST_BUDGET = 30;
inline constexpr double STATS_BUDGET_WINDOW = 60.0;

// One cycle of the main loop waits at most this long in total on lookup requests and commands.
// A lookup that no longer fits is skipped for the cycle without caching anything.
inline constexpr double LOOKUP_WAIT_PER_CYCLE = 10.0;

// Why a lookup step may not start, or was stopped before it had an outcome.
enum class Refusal { cycle_wait_spent, request_budget_spent };

// The end of the debug line that reports a skipped step.
std::string refusal_note(Refusal why);

// The answer to a step that asks to start.
struct Allowance {
  std::optional<Refusal> refused;
  double wait = 0;   // seconds the step may wait, when allowed
  bool cut = false;  // the cycle's wait, not the step's own limit, bounds it
};

class LookupBudget {
 public:
  // A new cycle's wait; the request budget runs on.
  void start_cycle() { wait_left_ = LOOKUP_WAIT_PER_CYCLE; }

  // A step that waits at most `limit` seconds of its own.
  Allowance allow_wait(double limit) const;
  // A statistics request sent at `now` (program clock) that waits at most `limit` seconds of its
  // own. When allowed, it has taken one place in the request budget.
  Allowance allow_stats_request(double now, double limit);

  // Charges seconds of real time spent to the cycle's wait.
  void charge(double seconds) { wait_left_ -= seconds; }
  // Whether a step allowed as `allowed`, which has ended without an outcome of its own, was stopped
  // by the cycle's wait.
  bool cut_short(const Allowance& allowed) const { return allowed.cut && wait_left_ <= 0; }

 private:
  std::deque<double> stats_request_times_;  // send times inside the window, oldest first
  double wait_left_ = LOOKUP_WAIT_PER_CYCLE;
};

}  // namespace ostrel
