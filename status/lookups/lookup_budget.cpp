/*
 * Limits requests over a rolling window of send times; only has_place() drops expired ones, so
 * next_place() relies on it having run first.
 */
#include "lookup_budget.h"

#include "event_loop.h"

namespace ostrel {

std::string budget_spent_note() {
  return "request budget of " + std::to_string(STATS_REQUEST_BUDGET) + " per " +
         std::to_string(static_cast<int>(STATS_BUDGET_WINDOW)) + " s spent";
}

bool RequestBudget::has_place(double now) {
  while (!sent_.empty() && now - sent_.front() >= STATS_BUDGET_WINDOW) sent_.pop_front();
  return sent_.size() < static_cast<size_t>(STATS_REQUEST_BUDGET);
}

// An oldest send at 5 gives 65, the first moment has_place() drops it.
double RequestBudget::next_place() const {
  return sent_.empty() ? NO_DEADLINE : sent_.front() + STATS_BUDGET_WINDOW;
}

}  // namespace ostrel
