#include "lookups.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_set>

#include "answers.h"
#include "clock.h"
#include "config.h"
#include "local_directory.h"
#include "lookup_settings.h"
#include "node_status.h"
#include "text.h"
#include "debug.h"
#include "https_client.h"
#include "runner.h"

namespace ostrel {

namespace {

constexpr double STATS_TIMEOUT = 3.0;
constexpr double CALLSIGN_TIMEOUT = 4.0;
constexpr const char* STATS_USER_AGENT = "Ostrel-V2";

// The client is set up on first use; when that fails the lookups go on without HTTPS.
std::unique_ptr<HttpsClient> client;
bool client_tried = false;

LookupState state;

// Caches a node's callsign unless one is there, within MAX_CACHED_CALLSIGNS: a full cache starts
// again empty, and with it the retry times of the callsigns it held.
std::pair<std::unordered_map<std::string, std::string>::iterator, bool> cache_callsign(
    const std::string& node, std::string callsign) {
  if (state.lookup_cache.size() >= MAX_CACHED_CALLSIGNS && !state.lookup_cache.count(node)) {
    state.lookup_cache.clear();
    state.callsign_retry_at.clear();
  }
  return state.lookup_cache.emplace(node, std::move(callsign));
}

// Charges the real time from its creation to its end against the cycle's wait. Reading an answer
// is charged like waiting for it: a large one costs the cycle as much.
class WaitCharge {
 public:
  WaitCharge() : start_(std::chrono::steady_clock::now()) {}
  ~WaitCharge() {
    const auto spent = std::chrono::steady_clock::now() - start_;
    state.budget.charge(std::chrono::duration<double>(spent).count());
  }
  WaitCharge(const WaitCharge&) = delete;
  WaitCharge& operator=(const WaitCharge&) = delete;

 private:
  std::chrono::steady_clock::time_point start_;
};

// One request within the wait it was allowed. No response: the cycle's wait (not the request's
// own total time) cut it short, so it has no outcome and counts as not sent.
std::optional<HttpsResponse> timed_get(HttpsClient& https, HttpsRequest request, const Allowance& allowed) {
  request.total = std::min(request.total, allowed.wait);
  try {
    WaitCharge charge;  // charged before the handler asks whose deadline it was
    return https.get(request);
  } catch (const HttpsDeadline&) {
    if (state.budget.cut_short(allowed)) return std::nullopt;
    throw;
  }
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

template <class J>
const J* member(const J& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The callsign in one line of allmon3's output: "callsign\s*[:=]\s*(\S+)", ignoring case.
std::optional<std::string> callsign_in_line(std::string_view line) {
  constexpr std::string_view word = "callsign";
  for (size_t at = 0; at + word.size() <= line.size(); ++at) {
    if (!iequals(line.substr(at, word.size()), word)) continue;
    size_t i = at + word.size();
    while (i < line.size() && is_space(line[i])) ++i;
    if (i >= line.size() || (line[i] != ':' && line[i] != '=')) continue;
    ++i;
    while (i < line.size() && is_space(line[i])) ++i;
    size_t end = i;
    while (end < line.size() && !is_space(line[end])) ++end;
    if (end > i) return std::string(line.substr(i, end - i));
  }
  return std::nullopt;
}

// What one step of a callsign lookup came to: a callsign or none, or skipped without an outcome.
// `unanswered`: the service could not be asked (no connection, time-out, status 429 or 5xx), so its
// "none" says nothing about the node.
struct CallsignStep {
  std::optional<std::string> callsign;
  std::optional<Refusal> skipped;
  bool unanswered = false;
};

// A status that says the service could not answer now, not that it has nothing for the node.
bool unanswered_status(long status) { return status == 429 || status >= 500; }

CallsignStep callsign_from_allmon3(const std::string& node) {
  if (!lookup_settings().allmon3_path) return {};
  const Allowance allowed = state.budget.allow_wait(CALLSIGN_TIMEOUT);
  if (allowed.refused) return {std::nullopt, allowed.refused};
  std::string output;
  {
    WaitCharge charge;
    output = run_command({*lookup_settings().allmon3_path, "--lookup", node}, allowed.wait);
  }
  const bool cut_short = state.budget.cut_short(allowed);
  WaitCharge reading;
  std::string_view rest = output;
  while (!rest.empty()) {
    const size_t end = rest.find_first_of("\n\r\v\f\x1c\x1d\x1e");
    if (auto callsign = callsign_in_line(rest.substr(0, end))) return {callsign, std::nullopt};
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // Stopped by the cycle, not by allmon3: no outcome.
  if (cut_short) return {std::nullopt, Refusal::cycle_wait_spent};
  return {};
}

CallsignStep callsign_from_directory(HttpsClient& https, const std::string& node) {
  const Allowance allowed = state.budget.allow_wait(HTTPS_TOTAL_TIMEOUT);
  if (allowed.refused) return {std::nullopt, allowed.refused};
  try {
    const auto r = timed_get(https,
                             {lookup_settings().nodelist_url + "/nodelist/nodelist-server.php",
                              {{"s", node}},
                              "",
                              CALLSIGN_TIMEOUT},
                             allowed);
    if (!r) return {std::nullopt, Refusal::cycle_wait_spent};
    if (r->status >= 400) return {std::nullopt, std::nullopt, unanswered_status(r->status)};
    WaitCharge reading;
    return {read_directory_answer(r->body, node), std::nullopt};
  } catch (const HttpsTooLarge& e) {
    debug("Node-directory lookup failed for " + node + ": " + e.what());
  } catch (const HttpsError& e) {
    debug("Node-directory lookup failed for " + node + ": " + e.what());
    return {std::nullopt, std::nullopt, true};
  } catch (const std::exception& e) {
    debug("Node-directory lookup failed for " + node + ": " + e.what());
  }
  return {};
}

CallsignStep callsign_from_stats(HttpsClient& https, const std::string& node) {
  const Allowance allowed = state.budget.allow_stats_request(program_clock().now(), HTTPS_TOTAL_TIMEOUT);
  if (allowed.refused) return {std::nullopt, allowed.refused};
  try {
    const auto r = timed_get(https, stats_request(node, "", CALLSIGN_TIMEOUT), allowed);
    if (!r) return {std::nullopt, Refusal::cycle_wait_spent};
    if (r->status >= 400) return {std::nullopt, std::nullopt, unanswered_status(r->status)};
    WaitCharge reading;
    return {read_stats_callsign(r->body), std::nullopt};
  } catch (const HttpsTooLarge& e) {
    debug("Status API lookup failed for " + node + ": " + e.what());
  } catch (const HttpsError& e) {
    debug("Status API lookup failed for " + node + ": " + e.what());
    return {std::nullopt, std::nullopt, true};
  } catch (const std::exception& e) {
    debug("Status API lookup failed for " + node + ": " + e.what());
  }
  return {};
}

// A callsign lookup that the budget stopped: nothing is cached, and the steps not yet done are
// tried again when the budget allows.
std::string callsign_skipped(const std::string& node, Refusal why) {
  const char* what = why == Refusal::request_budget_spent ? "Status API" : "Callsign";
  debug(std::string(what) + " lookup skipped for " + node + ": " + refusal_note(why));
  return node;
}

static_assert(REMOTE_STATS_TTL + REMOTE_STATS_KEPT_EXPIRED <= 2 * STATS_BUDGET_WINDOW,
              "an entry outlives two budget windows");

// Stores a node's entry, and lets entries long past their expiry go: this bounds the cache (see
// MAX_REMOTE_STATS_ENTRIES). Scanning its few dozen entries once per request costs nothing.
void store_remote_stats(const std::string& node, RemoteStatsEntry entry, double now) {
  std::erase_if(state.remote_stats_cache,
                [&](const auto& kept) { return kept.second.expiry + REMOTE_STATS_KEPT_EXPIRED <= now; });
  state.remote_stats_cache.insert_or_assign(node, std::move(entry));
}

// One request on its own, timed; a request the budget refuses (`allow` asks it) is not sent.
template <class Allow>
ServiceAnswer ask_service(HttpsClient* https, const HttpsRequest& request, Allow allow) {
  ServiceAnswer answer;
  answer.url = request.url;
  for (const auto& [name, value] : request.query)
    answer.url += (&name == &request.query.front().first ? "?" : "&") + name + "=" + url_encode(value);
  if (!https) {
    answer.failure = "no HTTPS client";
    return answer;
  }
  const Allowance allowed = allow();
  if (allowed.refused) {
    answer.failure = "not asked: " + refusal_note(*allowed.refused);
    return answer;
  }
  const auto start = std::chrono::steady_clock::now();
  try {
    if (const auto r = timed_get(*https, request, allowed))
      answer.status = r->status;
    else
      answer.failure = refusal_note(Refusal::cycle_wait_spent);
  } catch (const std::exception& e) {
    answer.failure = e.what();
  }
  answer.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return answer;
}

}  // namespace

std::array<ServiceAnswer, 2> ask_public_services(const std::string& node) {
  HttpsClient* https = https_client();
  ServiceAnswer stats = ask_service(https, stats_request(node, STATS_USER_AGENT, STATS_TIMEOUT), [&] {
    return state.budget.allow_stats_request(program_clock().now(), HTTPS_TOTAL_TIMEOUT);
  });
  ServiceAnswer directory = ask_service(
      https,
      {lookup_settings().nodelist_url + "/nodelist/nodelist-server.php", {{"s", node}}, "", CALLSIGN_TIMEOUT},
      [&] { return state.budget.allow_wait(HTTPS_TOTAL_TIMEOUT); });
  return {std::move(stats), std::move(directory)};
}

LookupState& lookup_state() { return state; }

void start_lookup_cycle() { state.budget.start_cycle(); }

void reset_lookup_state() {
  state = LookupState{};
  client.reset();
  client_tried = false;
  reset_local_directory();
}

RemoteInfo remote_node_info(const std::string& node, Links links) {
  if (node.empty()) return {};
  const double now = program_clock().now();
  if (auto it = state.remote_stats_cache.find(node); it != state.remote_stats_cache.end() &&
                                                     it->second.expiry > now &&
                                                     (it->second.links_kept || links == Links::ignored))
    return {it->second.linked, it->second.keyed, {}};

  HttpsClient* https = https_client();
  if (!https) return {};
  // A skipped request stores nothing, so the node is asked again once the budget or a later
  // cycle allows; meanwhile the last stored answer serves.
  auto skipped = [&](Refusal why) -> RemoteInfo {
    debug("Remote stats lookup skipped for " + node + ": " + refusal_note(why));
    if (auto it = state.remote_stats_cache.find(node); it != state.remote_stats_cache.end())
      return {it->second.linked, it->second.keyed, {}};
    return {};
  };
  const Allowance allowed = state.budget.allow_stats_request(now, HTTPS_TOTAL_TIMEOUT);
  if (allowed.refused) return skipped(*allowed.refused);

  RemoteInfo info;
  try {
    const auto r = timed_get(*https, stats_request(node, STATS_USER_AGENT, STATS_TIMEOUT), allowed);
    if (!r) return skipped(Refusal::cycle_wait_spent);
    if (r->status < 400) {
      WaitCharge reading;
      read_stats_answer(r->body, node_settings().node_number, info);
    }
  } catch (const std::exception& e) {
    info.linked.clear();
    debug("Remote stats lookup failed for " + node + ": " + e.what());
  }
  if (links == Links::ignored) info.linked.clear();
  if (info.linked.size() > MAX_LINKED_NODES) info.linked.resize(MAX_LINKED_NODES);
  store_remote_stats(node, {now + REMOTE_STATS_TTL, info.linked, info.keyed, links == Links::followed}, now);
  // Callsigns that come with the kept linked nodes' records save those nodes their own lookups.
  // They come in the list's order, so the first one past the kept nodes ends them.
  const std::unordered_set<std::string_view> kept(info.linked.begin(), info.linked.end());
  for (auto& [linked, callsign] : info.callsigns) {
    if (!kept.count(linked)) break;
    if (cache_callsign(linked, std::string(utf8_prefix(callsign, MAX_CALLSIGN_LENGTH))).second)
      state.callsign_steps.erase(linked);
  }
  info.callsigns.clear();
  return info;
}

std::pair<std::vector<std::string>, std::vector<std::string>> expand_remote_nodes(
    const std::vector<std::string>& remotes, const std::vector<std::string>& keyed) {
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

  std::unordered_set<std::string> visited;
  while (!queue.empty()) {
    auto [node, depth] = std::move(queue.front());
    queue.pop_front();
    if (!visited.insert(node).second || !is_allstar_node(node)) continue;
    // At depth 1 the links are not followed: only the keyed state is asked for.
    const RemoteInfo info = remote_node_info(node, depth == 0 ? Links::followed : Links::ignored);
    if (info.keyed && in_keyed.insert(node).second) keyed_out.push_back(node);
    if (depth != 0) continue;
    for (const auto& linked : info.linked) {
      if (in_expanded.insert(linked).second) expanded.push_back(linked);
      queue.emplace_back(linked, 1);
    }
  }
  return {std::move(expanded), std::move(keyed_out)};
}

std::string lookup_callsign(const std::string& node) {
  if (node.empty()) return "Unknown";
  if (!is_allstar_node(node)) return node;  // an EchoLink node or a callsign-named connection
  const double now = program_clock().now();
  if (auto it = state.lookup_cache.find(node); it != state.lookup_cache.end()) {
    const auto retry = state.callsign_retry_at.find(node);
    if (retry == state.callsign_retry_at.end() || now < retry->second) return it->second;
    // The node text stood in while a service could not be asked: ask again.
    state.lookup_cache.erase(it);
    state.callsign_retry_at.erase(retry);
  }
  if (auto callsign = callsign_from_local_directory(node)) {
    state.callsign_steps.erase(node);
    return cache_callsign(node, std::string(utf8_prefix(*callsign, MAX_CALLSIGN_LENGTH))).first->second;
  }

  // Each step that answers without a callsign is marked done before the next one starts.
  CallsignSteps& done = state.callsign_steps[node];
  CallsignStep step;
  if (!done.allmon3) {
    step = callsign_from_allmon3(node);
    if (step.skipped) return callsign_skipped(node, *step.skipped);
    done.allmon3 = true;
  }
  HttpsClient* https = step.callsign ? nullptr : https_client();
  bool unanswered = !step.callsign && !https;  // no HTTPS client: the services were not asked
  if (https && !done.directory) {
    step = callsign_from_directory(*https, node);
    if (step.skipped) return callsign_skipped(node, *step.skipped);
    done.directory = !step.unanswered;
    unanswered = unanswered || step.unanswered;
  }
  if (https && !step.callsign) {
    step = callsign_from_stats(*https, node);
    if (step.skipped) return callsign_skipped(node, *step.skipped);
    unanswered = unanswered || step.unanswered;
  }
  if (!step.callsign && unanswered) {
    // Shown as its number for now; the steps that did answer are not asked again.
    state.callsign_retry_at[node] = now + CALLSIGN_RETRY_AFTER;
    return cache_callsign(node, node).first->second;
  }
  state.callsign_steps.erase(node);
  const std::string callsign =
      step.callsign ? std::string(utf8_prefix(*step.callsign, MAX_CALLSIGN_LENGTH)) : node;
  return cache_callsign(node, callsign).first->second;
}

}  // namespace ostrel
