#include "lookups.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>

#include "answers.h"
#include "clock.h"
#include "config.h"
#include "debug.h"
#include "https_client.h"
#include "local_directory.h"
#include "lookup_settings.h"
#include "node_status.h"
#include "probes.h"
#include "text.h"

namespace ostrel {

namespace {

constexpr double STATS_TIMEOUT = 3.0;
constexpr double CALLSIGN_TIMEOUT = 4.0;
constexpr const char* STATS_USER_AGENT = "Ostrel-V2";

static_assert(REMOTE_STATS_KEPT <= 2 * STATS_BUDGET_WINDOW, "an entry outlives two budget windows");

// The client is set up on first use; when that fails the lookups go on without HTTPS.
std::unique_ptr<HttpsClient> client;
bool client_tried = false;

LookupState state;

// Caches a node's callsign unless one is there, within MAX_CACHED_CALLSIGNS: a full cache starts
// again empty, and with it the retry times of the callsigns it held.
bool cache_callsign(const std::string& node, std::string_view callsign) {
  if (state.lookup_cache.size() >= MAX_CACHED_CALLSIGNS && !state.lookup_cache.count(node)) {
    state.lookup_cache.clear();
    state.callsign_retry_at.clear();
    state.private_unknown.clear();
  }
  ++state.generation;
  return state.lookup_cache.emplace(node, std::string(utf8_prefix(callsign, MAX_CALLSIGN_LENGTH))).second;
}

HttpsClient* https_client() {
  if (!client_tried) {
    client_tried = true;
    try {
      const auto& ca_bundle = lookup_settings().ca_bundle;
      client = std::make_unique<HttpsClient>(ca_bundle ? ca_bundle : default_ca_trust());
    } catch (const std::exception& e) {
      debug(std::string("HTTPS client unavailable: ") + e.what());
    }
  }
  return client.get();
}

HttpsRequest stats_request(const std::string& node, const std::string& agent, double timeout) {
  return {lookup_settings().stats_url + "/api/stats/" + url_encode(node), {}, agent, timeout};
}

HttpsRequest directory_request(const std::string& node) {
  return {
      lookup_settings().nodelist_url + "/nodelist/nodelist-server.php", {{"s", node}}, "", CALLSIGN_TIMEOUT};
}

// A result that says nothing about the node: no answer in time, or a service that could not
// answer now (429, 5xx). An answer over the size cap is an answer, a bad one.
bool unanswered(const HttpsResult& r) {
  if (r.failure == HttpsFailure::too_large) return false;
  return r.failure != HttpsFailure::none || r.response.status == 429 || r.response.status >= 500;
}

// Reads an answer with `read` when its status is not an error; a request or a reading that failed
// is told as "WHAT lookup failed for NODE: why".
template <class Read>
void read_answer(const HttpsResult& r, const char* what, const std::string& node, Read read) {
  try {
    if (r.failure != HttpsFailure::none) throw std::runtime_error(r.error);
    if (r.response.status < 400) read(r.response.body);
  } catch (const std::exception& e) {
    const std::string line = std::string(what) + " lookup failed for " + node + ": " + e.what();
    debug_repeated(line, line);  // the same failure of a node at most once a minute
  }
}

// ---- Statistics of linked nodes

const RemoteStatsEntry* stats_entry(const std::string& node) {
  const auto it = state.remote_stats_cache.find(node);
  return it == state.remote_stats_cache.end() ? nullptr : &it->second;
}

bool stats_due(const StatsWant& want, double now) {
  const RemoteStatsEntry* e = stats_entry(want.node);
  return !e || now >= e->expiry || (want.follow_links && !e->links_kept);
}

// The due node of one kind asked longest ago, never asked first (ties in list order): so every
// linked node has its turn, however many more there are than the budget allows.
const StatsWant* next_stats(bool follow_links, double now) {
  const StatsWant* best = nullptr;
  double oldest = std::numeric_limits<double>::infinity();
  for (const StatsWant& w : state.wanted) {
    if (w.follow_links != follow_links || state.stats_in_flight.count(w.node) || !stats_due(w, now)) continue;
    const auto asked = state.stats_asked.find(w.node);
    const double when =
        asked == state.stats_asked.end() ? -std::numeric_limits<double>::infinity() : asked->second;
    if (!best || when < oldest) {
      best = &w;
      oldest = when;
    }
  }
  return best;
}

// Stores a node's answer, and lets entries past both their expiry and what they keep go: this
// bounds the cache (see MAX_REMOTE_STATS_ENTRIES). Scanning its few dozen entries costs nothing.
void store_remote_stats(const std::string& node, bool follow_links, const HttpsResult& result, double now) {
  std::erase_if(state.remote_stats_cache, [&](const auto& kept) {
    return std::max(kept.second.expiry, kept.second.kept_until) <= now;
  });
  ++state.generation;
  RemoteInfo info;
  read_answer(result, "Remote stats", node, [&](const std::string& body) {
    try {
      read_stats_answer(body, node_settings().node_number, info);
    } catch (...) {
      info.linked.clear();
      throw;
    }
  });
  if (unanswered(result)) {
    const auto it = state.remote_stats_cache.find(node);
    if (it != state.remote_stats_cache.end() && it->second.kept_until > now) {
      it->second.expiry = now + REMOTE_STATS_TTL;  // the last answer stays; asked again a lifetime on
      it->second.links_kept = it->second.links_kept || follow_links;
      return;
    }
    state.remote_stats_cache.insert_or_assign(
        node, RemoteStatsEntry{now + REMOTE_STATS_TTL, now + REMOTE_STATS_TTL, {}, false, follow_links});
    return;
  }
  if (!follow_links) info.linked.clear();
  if (info.linked.size() > MAX_LINKED_NODES) info.linked.resize(MAX_LINKED_NODES);
  state.remote_stats_cache.insert_or_assign(
      node, RemoteStatsEntry{now + REMOTE_STATS_TTL, now + REMOTE_STATS_KEPT, info.linked, info.keyed,
                             follow_links});
  // Callsigns that come with the kept linked nodes' records save those nodes their own lookups.
  // They come in the list's order, so the first one past the kept nodes ends them.
  const std::unordered_set<std::string_view> kept(info.linked.begin(), info.linked.end());
  for (const auto& [linked, callsign] : info.callsigns) {
    if (!kept.count(linked)) break;
    if (cache_callsign(linked, callsign)) state.callsign_steps.erase(linked);
  }
}

void send_stats(HttpsClient& https, const StatsWant& want, double now) {
  state.budget.take(now);
  state.stats_asked[want.node] = now;
  state.stats_in_flight.insert(want.node);
  https.start(stats_request(want.node, STATS_USER_AGENT, STATS_TIMEOUT),
              [node = want.node, follow = want.follow_links](HttpsResult r) {
                state.stats_in_flight.erase(node);
                store_remote_stats(node, follow, r, program_clock().now());
              });
}

// ---- Callsigns

void finish_callsign(const std::string& node, const std::optional<std::string>& callsign) {
  state.callsigns_queued.erase(node);
  const auto steps = state.callsign_steps.find(node);
  if (!callsign && steps != state.callsign_steps.end() && steps->second.unanswered) {
    // Shown as its number for now; the steps that did answer are not asked again.
    if (cache_callsign(node, node))
      state.callsign_retry_at[node] = program_clock().now() + CALLSIGN_RETRY_AFTER;
    return;
  }
  if (steps != state.callsign_steps.end()) state.callsign_steps.erase(steps);
  cache_callsign(node, callsign ? *callsign : node);
}

void queue_callsign(const std::string& node) {
  if (!state.callsigns_queued.insert(node).second) return;
  if (state.callsigns_new.size() + state.callsigns_waiting.size() >= MAX_QUEUED_CALLSIGNS) {
    auto& oldest = state.callsigns_waiting.empty() ? state.callsigns_new : state.callsigns_waiting;
    state.callsigns_queued.erase(oldest.front());
    oldest.pop_front();
  }
  CallsignSteps& steps = state.callsign_steps[node];
  steps.directory_asked = steps.directory_answered;
  steps.unanswered = false;
  state.callsigns_new.push_back(node);
  state.work_queued = true;
}

// The local directory answers without a request, so every new lookup asks it at once.
void look_up_locally() {
  while (!state.callsigns_new.empty()) {
    std::string node = std::move(state.callsigns_new.front());
    state.callsigns_new.pop_front();
    if (auto callsign = callsign_from_local_directory(node))
      finish_callsign(node, callsign);
    else
      state.callsigns_waiting.push_back(std::move(node));
  }
}

// The oldest waiting lookup whose next step may start: the node-directory service at any time,
// the statistics service with a place in the budget (`held` is set when one waits for it).
std::optional<std::string> next_callsign(bool place, bool& held) {
  for (auto it = state.callsigns_waiting.begin(); it != state.callsigns_waiting.end();) {
    if (state.lookup_cache.count(*it) && !state.callsign_retry_at.count(*it)) {
      state.callsigns_queued.erase(*it);  // a statistics record brought it meanwhile
      it = state.callsigns_waiting.erase(it);
      continue;
    }
    if (place || !state.callsign_steps[*it].directory_asked) {
      std::string node = std::move(*it);
      state.callsigns_waiting.erase(it);
      return node;
    }
    held = true;
    ++it;
  }
  return std::nullopt;
}

void after_callsign_step(const std::string& node, bool directory, const HttpsResult& r) {
  state.callsigns_in_flight.erase(node);
  CallsignSteps& steps = state.callsign_steps[node];
  const bool none = unanswered(r);
  steps.unanswered = steps.unanswered || none;
  std::optional<std::string> callsign;
  read_answer(r, directory ? "Node-directory" : "Status API", node, [&](const std::string& body) {
    callsign = directory ? read_directory_answer(body, node) : read_stats_callsign(body);
  });
  if (directory && !callsign) {
    steps.directory_answered = !none;
    state.callsigns_waiting.push_front(node);  // on to the statistics step
    return;
  }
  finish_callsign(node, callsign);
}

void send_callsign_step(HttpsClient& https, const std::string& node, double now) {
  state.callsigns_in_flight.insert(node);
  CallsignSteps& steps = state.callsign_steps[node];
  const bool directory = !steps.directory_asked;
  steps.directory_asked = true;
  if (!directory) state.budget.take(now);
  https.start(directory ? directory_request(node) : stats_request(node, "", CALLSIGN_TIMEOUT),
              [node, directory](HttpsResult r) { after_callsign_step(node, directory, r); });
}

// ---- The scheduler

size_t in_flight() { return state.stats_in_flight.size() + state.callsigns_in_flight.size(); }

// Starts what may start now, in this order: the direct links' statistics, callsign lookups, the
// downstream nodes' statistics. Gives when to look again without new work or answers.
double dispatch(double now) {
  look_up_locally();
  if (state.wanted.empty() && state.callsigns_waiting.empty()) return NO_DEADLINE;
  // A certificate's dates mean nothing to a clock that is not set yet (1970, or the time it last
  // saved): the requests stay queued until it is, rather than fail and wait to be retried.
  if (!wall_clock_trusted()) {
    if (!state.clock_wait_noted) debug("Lookups wait for the system clock to be synchronised");
    state.clock_wait_noted = true;
    return now + CLOCK_SYNC_LOOK;
  }
  state.clock_wait_noted = false;
  HttpsClient* https = https_client();
  if (!https) {
    // The services cannot be asked: the lookups end as unanswered, to be retried.
    for (const std::string& node : state.callsigns_waiting) {
      state.callsign_steps[node].unanswered = true;
      finish_callsign(node, std::nullopt);
    }
    state.callsigns_waiting.clear();
    return NO_DEADLINE;
  }
  bool held = false;
  while (in_flight() < MAX_LOOKUPS_IN_FLIGHT) {
    const bool place = state.budget.has_place(now);
    const StatsWant* direct = next_stats(true, now);
    if (direct && place) {
      send_stats(*https, *direct, now);
      continue;
    }
    if (auto node = next_callsign(place, held)) {
      send_callsign_step(*https, *node, now);
      continue;
    }
    const StatsWant* downstream = next_stats(false, now);
    if (downstream && place) {
      send_stats(*https, *downstream, now);
      continue;
    }
    held = held || direct || downstream;
    break;
  }
  double look = NO_DEADLINE;
  if (held) {
    look = state.budget.next_place();
    if (now >= state.budget_noted + STATS_BUDGET_WINDOW) {
      debug("Statistics requests wait: " + budget_spent_note());
      state.budget_noted = now;
    }
  }
  for (const StatsWant& w : state.wanted)
    if (const RemoteStatsEntry* e = stats_entry(w.node); e && e->expiry > now)
      look = std::min(look, e->expiry);
  return look;
}

class LookupRequests final : public EventSource {
 public:
  void prepare(PollSet& set) override {
    set.wake_at(state.work_queued ? program_clock().now() : state.next_look);
    if (client) client->prepare(set);
  }

  void advance(const PollSet& set, double now) override {
    const size_t before = in_flight();
    if (client) client->advance(set, now);
    if (state.work_queued || in_flight() != before || now >= state.next_look) {
      state.work_queued = false;
      state.next_look = dispatch(now);
    }
  }
};

LookupRequests requests;

// One request on its own, waited for; a statistics request takes a place in the budget.
ServiceAnswer ask_service(HttpsClient* https, const HttpsRequest& request, bool budgeted) {
  ServiceAnswer answer;
  answer.url = url_with_query(request);
  if (!https) {
    answer.failure = "no HTTPS client";
    return answer;
  }
  const double start = program_clock().now();
  if (budgeted) {
    if (!state.budget.has_place(start)) {
      answer.failure = "not asked: " + budget_spent_note();
      return answer;
    }
    state.budget.take(start);
  }
  try {
    answer.status = https->get(request).status;
  } catch (const HttpsError& e) {
    answer.failure = e.what();
  }
  answer.seconds = program_clock().now() - start;
  return answer;
}

}  // namespace

std::array<ServiceAnswer, 2> ask_public_services(const std::string& node) {
  HttpsClient* https = https_client();
  ServiceAnswer stats = ask_service(https, stats_request(node, STATS_USER_AGENT, STATS_TIMEOUT), true);
  ServiceAnswer directory = ask_service(https, directory_request(node), false);
  return {std::move(stats), std::move(directory)};
}

LookupState& lookup_state() { return state; }

void reset_lookup_state() {
  client.reset();
  client_tried = false;
  state = LookupState{};
  reset_local_directory();
}

EventSource& lookup_requests() { return requests; }
std::uint64_t lookup_generation() { return state.generation; }
size_t lookups_in_flight() { return in_flight(); }

std::pair<std::vector<std::string>, std::vector<std::string>> expand_remote_nodes(
    const std::vector<std::string>& remotes, const std::vector<std::string>& keyed) {
  const double now = program_clock().now();
  std::vector<std::string> expanded;
  std::unordered_set<std::string> in_expanded;
  std::deque<std::pair<std::string, int>> queue;
  for (const auto& node : remotes)
    if (!node.empty() && in_expanded.insert(node).second) {
      expanded.push_back(node);
      queue.emplace_back(node, 0);
    }

  std::vector<std::string> keyed_out;
  std::unordered_set<std::string> in_keyed;
  for (const auto& node : keyed)
    if (in_keyed.insert(node).second) keyed_out.push_back(node);

  std::vector<StatsWant> wanted;
  std::unordered_set<std::string> visited;
  while (!queue.empty()) {
    auto [node, depth] = std::move(queue.front());
    queue.pop_front();
    if (!visited.insert(node).second || !is_allstar_node(node) || is_private_node(node)) continue;
    // At depth 1 the links are not followed: only the keyed state is asked for.
    wanted.push_back({node, depth == 0});
    const RemoteStatsEntry* e = stats_entry(node);
    if (!e || now >= e->kept_until) continue;
    if (e->keyed && in_keyed.insert(node).second) keyed_out.push_back(node);
    if (depth != 0) continue;
    for (const auto& linked : e->linked) {
      if (in_expanded.insert(linked).second) expanded.push_back(linked);
      queue.emplace_back(linked, 1);
    }
  }
  if (wanted != state.wanted) {
    state.wanted = std::move(wanted);
    std::erase_if(state.stats_asked, [&](const auto& asked) { return !visited.count(asked.first); });
    state.work_queued = true;
  }
  return {std::move(expanded), std::move(keyed_out)};
}

// The operator adds private nodes to the local directory by hand, and ASL3's updater rewrites it while
// the node runs: those it did not know are looked up again once it has changed.
static void forget_unknown_private_nodes() {
  if (state.private_unknown.empty() || local_directory_version() == state.private_unknown_version) return;
  for (const std::string& node : state.private_unknown) state.lookup_cache.erase(node);
  state.private_unknown.clear();
}

std::string lookup_callsign(const std::string& node) {
  if (node.empty()) return "Unknown";
  if (!is_allstar_node(node)) return node;  // an EchoLink node or a callsign-named connection
  forget_unknown_private_nodes();
  if (auto it = state.lookup_cache.find(node); it != state.lookup_cache.end()) {
    const auto retry = state.callsign_retry_at.find(node);
    if (retry == state.callsign_retry_at.end() || program_clock().now() < retry->second) return it->second;
    // The node text stood in while a service could not be asked: ask again.
    state.lookup_cache.erase(it);
    state.callsign_retry_at.erase(retry);
  }
  if (is_private_node(node)) {
    // Only the node's own directory may know a private node.
    const auto callsign = callsign_from_local_directory(node);
    cache_callsign(node, callsign ? *callsign : node);
    if (!callsign) {
      state.private_unknown.insert(node);
      state.private_unknown_version = local_directory_version();
    }
    return state.lookup_cache.at(node);
  }
  queue_callsign(node);
  return node;
}

}  // namespace ostrel
