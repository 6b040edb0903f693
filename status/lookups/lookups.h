// Public directory lookups: linked nodes and keyed state from the statistics service, callsigns
// from allmon3, the node directory or the statistics service, with their caches.
#pragma once
#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "answers.h"
#include "lookup_budget.h"

namespace ostrel {

// How long a statistics answer (or its failure) serves before the node is asked again.
inline constexpr double REMOTE_STATS_TTL = 30.0;

struct RemoteStatsEntry {
  double expiry = 0;
  std::vector<std::string> linked;  // kept only for a node whose links are followed
  bool keyed = false;
  bool links_kept = false;
};

// A node's linked nodes beyond this many are not kept. More cannot be used: the expansion asks the
// statistics service about each downstream node, and the request budget allows 30 a minute, while
// the Linked line moves one character per cycle (100 callsigns take minutes to pass).
inline constexpr size_t MAX_LINKED_NODES = 100;

// The callsign cache holds at most this many nodes, many times what the screen can show (the direct
// links and up to MAX_LINKED_NODES behind each); statistics records alone could otherwise add 100
// new nodes with every answer of a server that reshuffles its lists. Reaching it empties the cache:
// the callsigns still shown are asked again, within the request budget.
inline constexpr size_t MAX_CACHED_CALLSIGNS = 4096;

// An expired entry still serves while its node's request is held back by the budget; once a whole
// budget window past its expiry, it has had its chance to be refreshed and goes.
inline constexpr double REMOTE_STATS_KEPT_EXPIRED = STATS_BUDGET_WINDOW;

// Every entry comes from a request, so the cache holds at most the nodes asked about within the
// last TTL + kept-expired seconds (90 s): two budget windows' worth.
inline constexpr size_t MAX_REMOTE_STATS_ENTRIES = 2 * STATS_REQUEST_BUDGET;

// What the caller does with a node's linked nodes.
enum class Links { followed, ignored };

// Real callsigns are under 20 characters. One from allmon3 or a service is cut to this many
// characters (code points) before it is cached, so that a hostile answer costs neither memory nor
// drawing time in every frame that shows it.
inline constexpr size_t MAX_CALLSIGN_LENGTH = 32;

// The steps of a node's callsign lookup that have answered without a callsign. They are not asked
// again, so a lookup held back by the request budget or the cycle's wait later retries only what
// is left. The entry goes once the callsign is cached.
struct CallsignSteps {
  bool allmon3 = false;
  bool directory = false;
};

// What the lookups remember between calls.
// A callsign lookup that a service could not answer (no connection at boot, time-outs, 429, 5xx)
// is tried again after this many seconds; a node's true "no callsign" stands for the process.
inline constexpr double CALLSIGN_RETRY_AFTER = 600.0;

struct LookupState {
  std::unordered_map<std::string, RemoteStatsEntry> remote_stats_cache;
  std::unordered_map<std::string, std::string> lookup_cache;
  std::unordered_map<std::string, CallsignSteps> callsign_steps;
  // When a node whose callsign fell back to its number because a service could not be asked is
  // asked again.
  std::unordered_map<std::string, double> callsign_retry_at;
  LookupBudget budget;
};

LookupState& lookup_state();

// Gives the lookups a new cycle's wait; the main loop calls it at the start of every cycle.
void start_lookup_cycle();

// Puts the lookup state back to its start (both caches, the callsign steps already taken, the
// request budget and the cycle's wait) and drops the HTTPS client, so the next request sets one up
// from the current settings (tests only).
void reset_lookup_state();

// With Links::ignored (a downstream node, asked only for its keyed state) the answer's linked
// nodes are neither given nor kept.
RemoteInfo remote_node_info(const std::string& node, Links links = Links::followed);
std::pair<std::vector<std::string>, std::vector<std::string>> expand_remote_nodes(
    const std::vector<std::string>& remotes, const std::vector<std::string>& keyed);
std::string lookup_callsign(const std::string& node);

// What one request to a public service gave.
struct ServiceAnswer {
  std::string url;      // as asked, with its query
  long status = 0;      // 0: no answer
  double seconds = 0;   // from the request's start to the end of its answer
  std::string failure;  // why there was no answer
};

// One request about `node` to each public service, as the lookups ask them and within their budget:
// the statistics service (/api/stats/NODE), then the node directory (nodelist-server.php?s=NODE).
std::array<ServiceAnswer, 2> ask_public_services(const std::string& node);

}  // namespace ostrel
