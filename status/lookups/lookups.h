// Public directory lookups: linked nodes and keyed state from the statistics service, callsigns
// from the local node directory, the node-directory service or the statistics service, with their
// caches. Nothing here waits: the loop's calls answer at once from the caches and queue what is
// missing or expired; the requests go out and come back through lookup_requests(), a source of
// the loop, at most MAX_LOOKUPS_IN_FLIGHT at a time and within the statistics request budget.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "answers.h"
#include "event_loop.h"
#include "lookup_budget.h"

namespace ostrel {

// How long a statistics answer (or its failure) serves before the node is asked again.
inline constexpr double REMOTE_STATS_TTL = 30.0;
// A refresh that gets no answer (no connection, a time-out, 429, 5xx) leaves the last answer in
// place until this long after it came: a busy service does not empty a hub's list.
inline constexpr double REMOTE_STATS_KEPT = 3 * REMOTE_STATS_TTL;

struct RemoteStatsEntry {
  double expiry = 0;                // asked again from then on
  double kept_until = 0;            // what it holds serves until then
  std::vector<std::string> linked;  // kept only for a node whose links are followed
  bool keyed = false;
  bool links_kept = false;
};

// A node's linked nodes beyond this many are not kept. More cannot be used: the expansion asks the
// statistics service about each downstream node, and the request budget allows 30 a minute, while
// the Linked line moves one character per frame (100 callsigns take minutes to pass).
inline constexpr size_t MAX_LINKED_NODES = 100;

// The callsign cache holds at most this many nodes, many times what the screen can show (the direct
// links and up to MAX_LINKED_NODES behind each); statistics records alone could otherwise add 100
// new nodes with every answer of a server that reshuffles its lists. Reaching it empties the cache:
// the callsigns still shown are asked again.
inline constexpr size_t MAX_CACHED_CALLSIGNS = 4096;

// At most this many callsign lookups wait; a new one pushes out the oldest still waiting. A node
// still shown is queued again by its next frame.
inline constexpr size_t MAX_QUEUED_CALLSIGNS = 512;

// Every entry comes from a request, and goes once both its expiry and what it keeps have passed,
// so the cache holds at most the nodes asked about within the last REMOTE_STATS_KEPT seconds (90 s):
// two budget windows' worth.
inline constexpr size_t MAX_REMOTE_STATS_ENTRIES = 2 * STATS_REQUEST_BUDGET;

// While the system clock is not synchronised, the requests wait, and the scheduler looks at the
// clock again this often (seconds).
inline constexpr double CLOCK_SYNC_LOOK = 1.0;

// Requests in flight at once, of all kinds.
inline constexpr size_t MAX_LOOKUPS_IN_FLIGHT = 2;

// Real callsigns are under 20 characters. One from a directory or a service is cut to this many
// characters (code points) before it is cached, so that a hostile answer costs neither memory nor
// drawing time in every frame that shows it.
inline constexpr size_t MAX_CALLSIGN_LENGTH = 32;

// A callsign lookup that a service could not answer (no connection at boot, time-outs, 429, 5xx)
// is tried again after this many seconds; a node's true "no callsign" stands for the process.
inline constexpr double CALLSIGN_RETRY_AFTER = 600.0;

// What a node's callsign lookup has learnt so far. The node-directory service, once it has
// answered without a callsign, is not asked again when a lookup is retried.
struct CallsignSteps {
  bool directory_answered = false;  // the node-directory service answered without a callsign
  bool directory_asked = false;     // in this round of the lookup
  bool unanswered = false;          // in this round, a service could not be asked
};

// A node whose statistics the last expansion wants kept current.
struct StatsWant {
  std::string node;
  bool follow_links = false;  // a direct link: its linked nodes are kept
  bool operator==(const StatsWant&) const = default;
};

// What the lookups remember between calls.
struct LookupState {
  std::unordered_map<std::string, RemoteStatsEntry> remote_stats_cache;
  std::unordered_map<std::string, std::string> lookup_cache;
  std::unordered_map<std::string, CallsignSteps> callsign_steps;
  // When a node whose callsign fell back to its number because a service could not be asked is
  // asked again.
  std::unordered_map<std::string, double> callsign_retry_at;
  // Private nodes that the local directory did not know, looked up again once it changes (its
  // version then).
  std::unordered_set<std::string> private_unknown;
  std::uint64_t private_unknown_version = 0;
  RequestBudget budget;

  // The work: the nodes of the last expansion (direct links first), callsign lookups not yet
  // looked up in the local directory, then those waiting for a request, oldest first.
  std::vector<StatsWant> wanted;
  std::unordered_map<std::string, double> stats_asked;  // when each wanted node was last asked
  std::deque<std::string> callsigns_new, callsigns_waiting;
  std::unordered_set<std::string> callsigns_queued;  // of both queues and in flight
  std::unordered_set<std::string> stats_in_flight, callsigns_in_flight;
  bool work_queued = false;                    // new work since the scheduler last looked
  double next_look = NO_DEADLINE;              // when it looks again without new work (expiry, budget)
  double budget_noted = -STATS_BUDGET_WINDOW;  // when requests held by the budget were last told
  bool clock_wait_noted = false;               // requests held for the clock's sync were told
  std::uint64_t generation = 0;
};

LookupState& lookup_state();

// Puts the lookup state back to its start (caches, queues, the callsign steps already taken and
// the request budget) and drops the HTTPS client with its requests in flight, so the next request
// sets one up from the current settings (tests only).
void reset_lookup_state();

// The linked nodes of `remotes` with, one level down, those of each public AllStarLink node among them,
// and the keyed nodes among all of these added to `keyed`; from the statistics cache, at once.
// The nodes whose entry is missing or expired are queued for their statistics request; the list
// of wanted nodes is this call's (a node no longer linked is not asked again).
std::pair<std::vector<std::string>, std::vector<std::string>> expand_remote_nodes(
    const std::vector<std::string>& remotes, const std::vector<std::string>& keyed);

// The callsign of `node` from the cache, at once; else the node's number, and its lookup queued
// (the local directory, then the node-directory service, then the statistics service). A private
// node is looked up in the local directory alone, at once, and again when the directory changes.
std::string lookup_callsign(const std::string& node);

// The source of the loop that carries every lookup: starts what is queued as slots and the budget
// allow, shows the requests' sockets and deadlines, and stores their answers.
EventSource& lookup_requests();

// Grows whenever an answer has changed what the calls above give: a frame drawn since it last
// changed shows everything the lookups know.
std::uint64_t lookup_generation();

// Requests in flight.
size_t lookups_in_flight();

// What one request to a public service gave.
struct ServiceAnswer {
  std::string url;      // as asked, with its query
  long status = 0;      // 0: no answer
  double seconds = 0;   // from the request's start to the end of its answer
  std::string failure;  // why there was no answer
};

// One request about `node` to each public service, as the lookups ask them and within their budget:
// the statistics service (/api/stats/NODE), then the node directory (nodelist-server.php?s=NODE).
// Waits for both answers (the doctor's check).
std::array<ServiceAnswer, 2> ask_public_services(const std::string& node);

}  // namespace ostrel
