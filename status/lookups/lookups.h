// Public directory lookups: linked nodes and keyed state from the statistics service, callsigns
// from allmon3, the node directory or the statistics service, with their caches.
#pragma once
#include <nlohmann/json.hpp>

#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "answers.h"

namespace ostrel {

// How long a statistics answer (or its failure) serves before the node is asked again.
inline constexpr double REMOTE_STATS_TTL = 30.0;

struct RemoteStatsEntry {
  double expiry = 0;
  std::vector<std::string> linked;
  bool keyed = false;
};

// The statistics service's published limit for its per-node endpoint: every statistics request
// (those of remote_node_info and the callsign fallback) counts against it over a rolling window.
inline constexpr int STATS_REQUEST_BUDGET = 30;
inline constexpr double STATS_BUDGET_WINDOW = 60.0;

// One cycle of the main loop waits at most this long in total on lookup requests and commands.
// A lookup that no longer fits is skipped for the cycle without caching anything.
inline constexpr double LOOKUP_WAIT_PER_CYCLE = 10.0;

// The steps of a node's callsign lookup that have answered without a callsign. They are not asked
// again, so a lookup held back by the request budget or the cycle's wait later retries only what
// is left. The entry goes once the callsign is cached.
struct CallsignSteps {
  bool allmon3 = false;
  bool directory = false;
};

// What the lookups remember between calls.
struct LookupState {
  std::unordered_map<std::string, RemoteStatsEntry> remote_stats_cache;
  std::unordered_map<std::string, std::string> lookup_cache;
  // Send times of the statistics requests inside the current budget window, oldest first.
  std::deque<double> stats_request_times;
  std::unordered_map<std::string, CallsignSteps> callsign_steps;
  // What the lookups of the current cycle may still wait, in seconds of real time.
  double cycle_wait_left = LOOKUP_WAIT_PER_CYCLE;
};

LookupState& lookup_state();

// Gives the lookups a new cycle's wait; the main loop calls it at the start of every cycle.
void start_lookup_cycle();

// Puts the lookup state back to its start (both caches, the callsign steps already taken, the
// request budget and the cycle's wait) and drops the HTTPS client, so the next request sets one up
// from the current settings (tests only).
void reset_lookup_state();

RemoteInfo remote_node_info(const std::string& node);
std::pair<std::vector<std::string>, std::vector<std::string>> expand_remote_nodes(
    const std::vector<std::string>& remotes, const std::vector<std::string>& keyed);
std::string lookup_callsign(const std::string& node);

}  // namespace ostrel
