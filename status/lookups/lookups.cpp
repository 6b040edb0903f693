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

// A lookup step that does not fit into the cycle's wait. Not a std::exception, so the steps' own
// failure handling lets it through to the lookup, which then caches nothing.
struct CycleWaitSpent {};

std::string cycle_wait_note() {
  return "the cycle's " + std::to_string(static_cast<int>(LOOKUP_WAIT_PER_CYCLE)) +
         " s for lookups are spent";
}

// Charges the real time from its creation to its end against the cycle's wait.
class WaitCharge {
 public:
  WaitCharge() : start_(std::chrono::steady_clock::now()) {}
  ~WaitCharge() {
    const auto spent = std::chrono::steady_clock::now() - start_;
    state.cycle_wait_left -= std::chrono::duration<double>(spent).count();
  }
  WaitCharge(const WaitCharge&) = delete;
  WaitCharge& operator=(const WaitCharge&) = delete;

 private:
  std::chrono::steady_clock::time_point start_;
};

// One request within what is left of the cycle's wait. A request that the cycle's wait (not its
// own total time) cut short has no outcome: it is skipped like one that did not start.
HttpsResponse timed_get(HttpsClient& https, HttpsRequest request) {
  if (state.cycle_wait_left <= 0) throw CycleWaitSpent{};
  const bool cut = state.cycle_wait_left < request.total;
  request.total = std::min(request.total, state.cycle_wait_left);
  WaitCharge charge;
  try {
    return https.get(request);
  } catch (const HttpsDeadline&) {
    if (cut) throw CycleWaitSpent{};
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

// Counts one statistics request sent now, or gives false when the window's budget is spent.
bool take_stats_request(double now) {
  while (!state.stats_request_times.empty() && now - state.stats_request_times.front() >= STATS_BUDGET_WINDOW)
    state.stats_request_times.pop_front();
  if (state.stats_request_times.size() >= static_cast<size_t>(STATS_REQUEST_BUDGET)) return false;
  state.stats_request_times.push_back(now);
  return true;
}

std::string budget_spent_note() {
  return "request budget of " + std::to_string(STATS_REQUEST_BUDGET) + " per " +
         std::to_string(static_cast<int>(STATS_BUDGET_WINDOW)) + " s spent";
}

HttpsResponse stats_request(HttpsClient& https, const std::string& node, const std::string& agent,
                            double timeout) {
  return timed_get(https, {lookup_settings().stats_url + "/api/stats/" + url_encode(node), {}, agent, timeout});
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

std::optional<std::string> callsign_from_allmon3(const std::string& node) {
  if (!lookup_settings().allmon3_path) return std::nullopt;
  if (state.cycle_wait_left <= 0) throw CycleWaitSpent{};
  const bool cut = state.cycle_wait_left < CALLSIGN_TIMEOUT;
  std::string output;
  {
    WaitCharge charge;
    output = run_command({*lookup_settings().allmon3_path, "--lookup", node},
                         std::min(CALLSIGN_TIMEOUT, state.cycle_wait_left));
  }
  std::string_view rest = output;
  while (!rest.empty()) {
    const size_t end = rest.find_first_of("\n\r\v\f\x1c\x1d\x1e");
    if (auto callsign = callsign_in_line(rest.substr(0, end))) return callsign;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (cut && state.cycle_wait_left <= 0) throw CycleWaitSpent{};  // stopped by the cycle, not by allmon3
  return std::nullopt;
}

std::optional<std::string> callsign_from_directory(HttpsClient& https, const std::string& node) {
  try {
    const HttpsResponse r = timed_get(https,
        {lookup_settings().nodelist_url + "/nodelist/nodelist-server.php", {{"s", node}}, "", CALLSIGN_TIMEOUT});
    if (r.status >= 400) return std::nullopt;
    return read_directory_answer(r.body, node);
  } catch (const std::exception& e) {
    debug("Node-directory lookup failed for " + node + ": " + e.what());
  }
  return std::nullopt;
}

std::optional<std::string> callsign_from_stats(HttpsClient& https, const std::string& node) {
  try {
    const HttpsResponse r = stats_request(https, node, "", CALLSIGN_TIMEOUT);
    if (r.status >= 400) return std::nullopt;
    return read_stats_callsign(r.body);
  } catch (const std::exception& e) {
    debug("Status API lookup failed for " + node + ": " + e.what());
  }
  return std::nullopt;
}

}  // namespace

LookupState& lookup_state() { return state; }

void start_lookup_cycle() { state.cycle_wait_left = LOOKUP_WAIT_PER_CYCLE; }

void reset_lookup_state() {
  state = LookupState{};
  client.reset();
  client_tried = false;
  reset_local_directory();
}

RemoteInfo remote_node_info(const std::string& node) {
  if (node.empty()) return {};
  const double now = program_clock().now();
  if (auto it = state.remote_stats_cache.find(node);
      it != state.remote_stats_cache.end() && it->second.expiry > now)
    return {it->second.linked, it->second.keyed, {}};

  HttpsClient* https = https_client();
  if (!https) return {};
  // A skipped request stores nothing, so the node is asked again once the budget or a later
  // cycle allows; meanwhile the last stored answer serves.
  auto skipped = [&](const std::string& why) -> RemoteInfo {
    debug("Remote stats lookup skipped for " + node + ": " + why);
    if (auto it = state.remote_stats_cache.find(node); it != state.remote_stats_cache.end())
      return {it->second.linked, it->second.keyed, {}};
    return {};
  };
  if (state.cycle_wait_left <= 0) return skipped(cycle_wait_note());
  if (!take_stats_request(now)) return skipped(budget_spent_note());

  RemoteInfo info;
  try {
    const HttpsResponse r = stats_request(*https, node, STATS_USER_AGENT, STATS_TIMEOUT);
    if (r.status < 400) read_stats_answer(r.body, node_settings().node_number, info);
  } catch (const CycleWaitSpent&) {
    return skipped(cycle_wait_note());
  } catch (const std::exception& e) {
    info.linked.clear();
    debug("Remote stats lookup failed for " + node + ": " + e.what());
  }
  state.remote_stats_cache[node] = {now + REMOTE_STATS_TTL, info.linked, info.keyed};
  // Callsigns that come with the linked nodes' records save those nodes their own lookups.
  for (auto& [linked, callsign] : info.callsigns)
    if (state.lookup_cache.emplace(linked, std::move(callsign)).second) state.callsign_steps.erase(linked);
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
    const RemoteInfo info = remote_node_info(node);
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
  if (auto it = state.lookup_cache.find(node); it != state.lookup_cache.end()) return it->second;
  if (auto callsign = callsign_from_local_directory(node)) {
    state.callsign_steps.erase(node);
    return state.lookup_cache.emplace(node, std::move(*callsign)).first->second;
  }

  // Each step that answers without a callsign is marked done before the next one starts.
  CallsignSteps& done = state.callsign_steps[node];
  std::optional<std::string> callsign;
  try {
    if (!done.allmon3) {
      callsign = callsign_from_allmon3(node);
      done.allmon3 = true;
    }
    HttpsClient* https = callsign ? nullptr : https_client();
    if (https && !done.directory) {
      callsign = callsign_from_directory(*https, node);
      done.directory = true;
    }
    if (https && !callsign) {
      if (state.cycle_wait_left <= 0) throw CycleWaitSpent{};
      if (!take_stats_request(program_clock().now())) {
        debug("Status API lookup skipped for " + node + ": " + budget_spent_note());
        return node;  // asked again when the budget allows
      }
      callsign = callsign_from_stats(*https, node);
    }
  } catch (const CycleWaitSpent&) {
    debug("Callsign lookup skipped for " + node + ": " + cycle_wait_note());
    return node;  // asked again in a later cycle
  }
  state.callsign_steps.erase(node);
  const std::string& result = state.lookup_cache.emplace(node, callsign.value_or(node)).first->second;
  return result;
}

}  // namespace ostrel
