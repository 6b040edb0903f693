// The statistics service's request budget: places over a rolling window, on the program clock.
#pragma once
#include <deque>
#include <string>

namespace ostrel {

// The statistics service's published limit for its per-node endpoint: every statistics request
// (the linked nodes' and the callsign step's) counts against it over a rolling window.
inline constexpr int STATS_REQUEST_BUDGET = 30;
inline constexpr double STATS_BUDGET_WINDOW = 60.0;

// "request budget of 30 per 60 s spent", for the lines that say why a request waits.
std::string budget_spent_note();

class RequestBudget {
 public:
  // Whether a request may be sent at `now`.
  bool has_place(double now);
  // A request sent at `now` takes a place.
  void take(double now) { sent_.push_back(now); }
  // When the oldest place taken frees again (infinity: none is taken).
  double next_place() const;

 private:
  std::deque<double> sent_;  // send times inside the window, oldest first
};

}  // namespace ostrel
