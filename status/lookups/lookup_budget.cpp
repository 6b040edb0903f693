#include "lookup_budget.h"

#include <algorithm>

namespace ostrel {

std::string refusal_note(Refusal why) {
  switch (why) {
    case Refusal::cycle_wait_spent:
      return "the cycle's " + std::to_string(static_cast<int>(LOOKUP_WAIT_PER_CYCLE)) +
             " s for lookups are spent";
    case Refusal::request_budget_spent:
      return "request budget of " + std::to_string(STATS_REQUEST_BUDGET) + " per " +
             std::to_string(static_cast<int>(STATS_BUDGET_WINDOW)) + " s spent";
  }
  return {};
}

Allowance LookupBudget::allow_wait(double limit) const {
  if (wait_left_ <= 0) return {Refusal::cycle_wait_spent};
  return {std::nullopt, std::min(limit, wait_left_), wait_left_ < limit};
}

Allowance LookupBudget::allow_stats_request(double now, double limit) {
  Allowance allowed = allow_wait(limit);
  if (allowed.refused) return allowed;
  while (!stats_request_times_.empty() && now - stats_request_times_.front() >= STATS_BUDGET_WINDOW)
    stats_request_times_.pop_front();
  if (stats_request_times_.size() >= static_cast<size_t>(STATS_REQUEST_BUDGET))
    return {Refusal::request_budget_spent};
  stats_request_times_.push_back(now);
  return allowed;
}

}  // namespace ostrel
