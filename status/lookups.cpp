/*
 * Answers two questions about a node number: which nodes it is linked to and whether it is keyed,
 * and which callsign belongs to it. Both look in a cache first and go outside on a miss, over
 * HTTPS or, for callsigns, first through a local command. Requests to the statistics service share
 * one budget, whichever question they serve. Failed lookups end in a debug line and a plainer
 * answer instead of an exception. The caches, the budget and the client are globals without a
 * lock, so calls must not overlap.
 */
#include "lookups.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_set>

#include "clock.h"
#include "config.h"
#include "text.h"
#include "debug.h"
#include "https_client.h"
#include "runner.h"

namespace ostrel {

// Expired entries stay in place, because remote_node_info falls back on them when the request
// budget is spent.
std::unordered_map<std::string, RemoteStatsEntry> REMOTE_STATS_CACHE;
// Entries have no expiry. A node without a known callsign is stored under its own number, so it is
// not looked up again until reset_lookup_state.
std::unordered_map<std::string, std::string> LOOKUP_CACHE;

namespace {

// Answers keep their members in document order: linkedNodes given as an object lists its nodes in
// that order.
using answer_json = nlohmann::ordered_json;

constexpr double STATS_TIMEOUT = 3.0;
constexpr double CALLSIGN_TIMEOUT = 4.0;
constexpr const char* STATS_USER_AGENT = "Ostrel-V2";

// The client is set up on first use; when that fails the lookups go on without HTTPS.
std::unique_ptr<HttpsClient> client;
// Tells "not tried yet" from "tried and failed", since the client pointer is null in both cases.
bool client_tried = false;

// Send times of the statistics requests inside the current window, oldest first.
std::deque<double> stats_request_times;

HttpsClient* https_client() {
  if (!client_tried) {
    // Set before the attempt, so that a constructor that throws is not run again on every lookup.
    client_tried = true;
    try {
      client = std::make_unique<HttpsClient>(CA_BUNDLE ? CA_BUNDLE : default_ca_trust());
    } catch (const std::exception& e) {
      debug(std::string("HTTPS client unavailable: ") + e.what());
    }
  }
  return client.get();
}

// Counts one statistics request sent now, or gives false when the window's budget is spent.
bool take_stats_request(double now) {
  // The times are in sending order, so dropping from the front is enough. A request stops counting
  // once it is exactly one window old.
  while (!stats_request_times.empty() && now - stats_request_times.front() >= STATS_BUDGET_WINDOW)
    stats_request_times.pop_front();
  // A refused request is not recorded, so asking repeatedly does not prolong the wait. A granted
  // one counts even if it fails later.
  if (stats_request_times.size() >= static_cast<size_t>(STATS_REQUEST_BUDGET)) return false;
  stats_request_times.push_back(now);
  return true;
}

std::string budget_spent_note() {
  return "request budget of " + std::to_string(STATS_REQUEST_BUDGET) + " per " +
         std::to_string(static_cast<int>(STATS_BUDGET_WINDOW)) + " s spent";
}

// Does not touch the budget itself: callers must get true from take_stats_request before each
// call.
HttpsResponse stats_request(HttpsClient& https, const std::string& node, const std::string& agent,
                            double timeout) {
  return https.get({STATS_URL + "/api/stats/" + url_encode(node), {}, agent, timeout});
}

// The answers' notion of a false value: null, false, zero, and empty text, list or object.
bool truthy(const answer_json& v) {
  switch (v.type()) {
    case answer_json::value_t::boolean:
      return v.get<bool>();
    case answer_json::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case answer_json::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case answer_json::value_t::number_float:
      return v.get<double>() != 0.0;
    case answer_json::value_t::string:
      // Text is judged by emptiness alone, so "0" counts as true while the number 0 does not.
      return !v.get_ref<const std::string&>().empty();  // json::empty() is false for any text
    case answer_json::value_t::array:
    case answer_json::value_t::object:
      return !v.empty();
    default:
      return false;
  }
}

// A text unchanged, any other value in its JSON notation.
std::string text_of(const answer_json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

template <class J>
const J* member(const J& object, const char* key) {
  // The pointer refers into `object` and holds while that is alive and unchanged. A value that is
  // not an object has no members, so the result is nullptr.
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Reads a member that must be an object when it holds a true value; false values count as empty.
const answer_json& object_member(const answer_json& object, const char* key) {
  // The shared empty object lets calls be chained: without "stats", looking up "data" in it gives
  // the empty object again.
  static const answer_json empty = answer_json::object();
  const answer_json* v = member(object, key);
  if (!v || !truthy(*v)) return empty;
  if (!v->is_object()) throw std::runtime_error(std::string("'") + key + "' is not an object");
  return *v;
}

// The first run of three to six decimal digits, as "\d{3,6}" finds it.
std::optional<std::string> first_node_number(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    // "ab12-546051" gives "546051", because the run "12" is too short, and "12345678" gives its
    // first six digits, "123456".
    if (end - i >= 3) return text.substr(i, std::min<size_t>(end - i, 6));
    i = end;
  }
  return std::nullopt;
}

// The node number an item of linkedNodes holds: the item itself, or an object's node, node_id or
// id member, the first of them with a true value.
const answer_json* item_node(const answer_json& item) {
  if (!item.is_object()) return &item;
  const answer_json* v = nullptr;
  for (const char* key : {"node", "node_id", "id"}) {
    v = member(item, key);
    if (v && truthy(*v)) return v;
  }
  // After the loop v belongs to "id", the last key tried, so a false id such as 0 is still
  // returned; first_node_number then finds no number in it.
  return v && !v->is_null() ? v : nullptr;
}

// Reads a statistics answer into `info`. Throws on a malformed answer; `info.keyed` is set first,
// so it survives a failure in the links.
void read_stats_answer(const std::string& body, RemoteInfo& info) {
  const answer_json answer = answer_json::parse(body);
  if (!answer.is_object()) throw std::runtime_error("the answer is not a JSON object");
  const answer_json& data = object_member(object_member(answer, "stats"), "data");
  const answer_json* keyed = member(data, "keyed");
  info.keyed = keyed && truthy(*keyed);

  const answer_json* links = member(data, "linkedNodes");
  // These point into `answer`, which has to stay alive until the loop below is done.
  std::vector<const answer_json*> items;
  if (links && truthy(*links)) {
    if (links->is_array() || links->is_object()) {
      // For an object this visits the member values, so the keys themselves are not read as node
      // numbers.
      for (const auto& item : *links) items.push_back(&item);
    } else if (!links->is_string()) {
      throw std::runtime_error("'linkedNodes' is neither a list nor an object: " + links->dump());
    }
  }
  for (const answer_json* item : items) {
    const answer_json* node = item_node(*item);
    if (!node) continue;
    auto number = first_node_number(text_of(*node));
    // Items without a usable number and this station's own node are left out.
    if (!number || *number == NODE_NUMBER) continue;
    // Searching the list itself drops duplicates and keeps the order of first appearance.
    if (std::find(info.linked.begin(), info.linked.end(), *number) == info.linked.end())
      info.linked.push_back(std::move(*number));
  }
}

// The callsign in one line of allmon3's output: "callsign\s*[:=]\s*(\S+)", ignoring case.
std::optional<std::string> callsign_in_line(std::string_view line) {
  constexpr std::string_view word = "callsign";
  for (size_t at = 0; at + word.size() <= line.size(); ++at) {
    bool same = true;
    for (size_t k = 0; k < word.size() && same; ++k)
      same = (line[at + k] | 0x20) == word[k];
    if (!same) continue;
    size_t i = at + word.size();
    while (i < line.size() && is_space(line[i])) ++i;
    // Goes on to a later "callsign" in the same line: "Callsign lookup, callsign = MYCALL" gives
    // "MYCALL".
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
  if (!ALLMON3_PATH) return std::nullopt;
  const std::string output = run_command({*ALLMON3_PATH, "--lookup", node}, CALLSIGN_TIMEOUT);
  std::string_view rest = output;
  while (!rest.empty()) {
    const size_t end = rest.find_first_of("\n\r\v\f\x1c\x1d\x1e");
    // With no terminator left, `end` is npos and substr takes the whole rest, so an unfinished
    // last line is read too. The empty line inside "\r\n" simply finds nothing.
    if (auto callsign = callsign_in_line(rest.substr(0, end))) return callsign;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::string trimmed(const std::string& s) {
  constexpr const char* ws = " \t\n\r\f\v";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  // The last search cannot fail, because b has already found a character that is not blank.
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::optional<std::string> callsign_from_directory(HttpsClient& https, const std::string& node) {
  try {
    const HttpsResponse r = https.get(
        {NODELIST_URL + "/nodelist/nodelist-server.php", {{"s", node}}, "", CALLSIGN_TIMEOUT});
    if (r.status >= 400) return std::nullopt;
    const answer_json records = answer_json::parse(r.body);
    if (!records.is_array()) return std::nullopt;
    for (const answer_json& record : records) {
      // Ends the whole search, even if a later record would match; the handler below turns it into
      // "not found".
      if (!record.is_object()) throw std::runtime_error("a record is not an object: " + record.dump());
      const answer_json* name = member(record, "name");
      // The search may return other nodes as well, so only an exact match of the name counts.
      if ((name ? text_of(*name) : std::string()) != node) continue;
      const answer_json* callsign = member(record, "callsign");
      // A matching record without a callsign does not end the search; a later one may have it.
      if (!callsign || !truthy(*callsign)) continue;
      if (!callsign->is_string())
        throw std::runtime_error("'callsign' is not text: " + callsign->dump());
      std::string found = trimmed(callsign->get<std::string>());
      if (!found.empty()) return found;
    }
  } catch (const std::exception& e) {
    debug("Node-directory lookup failed for " + node + ": " + e.what());
  }
  return std::nullopt;
}

std::optional<std::string> callsign_from_stats(HttpsClient& https, const std::string& node) {
  try {
    const HttpsResponse r = stats_request(https, node, "", CALLSIGN_TIMEOUT);
    if (r.status >= 400) return std::nullopt;
    const answer_json answer = answer_json::parse(r.body);
    if (!answer.is_object()) throw std::runtime_error("the answer is not a JSON object");
    // "callsign" is preferred, and "call" is read when that is absent or false.
    for (const char* key : {"callsign", "call"}) {
      const answer_json* v = member(answer, key);
      if (v && truthy(*v)) return text_of(*v);
    }
  } catch (const std::exception& e) {
    debug("Status API lookup failed for " + node + ": " + e.what());
  }
  return std::nullopt;
}

// Takes a base address from the configuration, or keeps the default with a debug line.
std::string base_address(const json& config, const char* key, const char* fallback) {
  const json* v = member(config, key);
  if (!v || v->is_null()) return fallback;
  // A value that is not text becomes empty here and is then refused by the scheme check.
  std::string url = v->is_string() ? v->get<std::string>() : std::string();
  std::string scheme = url.substr(0, 8);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "https://" || url.size() == 8) {
    debug(std::string("Refusing ") + key + " " + v->dump() +
          ": lookups go over https:// only; using " + fallback);
    return fallback;
  }
  while (url.size() > 8 && url.back() == '/') url.pop_back();  // the paths bring their own "/"
  return url;
}

}  // namespace

// Replaces the settings as a whole: a key absent from `config` returns to its default instead of
// keeping its earlier value. The caches and the request budget are left as they are.
void apply_lookup_settings(const json& config) {
  STATS_URL = base_address(config, "stats_url", DEFAULT_STATS_URL);
  NODELIST_URL = base_address(config, "nodelist_url", DEFAULT_NODELIST_URL);
  CA_BUNDLE.reset();
  if (const json* v = member(config, "ca_bundle"); v && !v->is_null()) {
    if (v->is_string() && !v->get<std::string>().empty())
      CA_BUNDLE = v->get<std::string>();
    else
      debug("Refusing ca_bundle " + v->dump() + ": not a file path");
  }
  // The old client was built with the previous trust setting, so the next lookup has to build a
  // new one.
  client.reset();
  client_tried = false;
}

// Forgets answers, spent budget and client, but keeps the addresses and CA_BUNDLE that
// apply_lookup_settings set.
void reset_lookup_state() {
  REMOTE_STATS_CACHE.clear();
  LOOKUP_CACHE.clear();
  stats_request_times.clear();
  client.reset();
  client_tried = false;
}

RemoteInfo remote_node_info(const std::string& node) {
  if (node.empty()) return {};
  const double now = program_clock().now();
  if (auto it = REMOTE_STATS_CACHE.find(node); it != REMOTE_STATS_CACHE.end() && it->second.expiry > now)
    return {it->second.linked, it->second.keyed};

  HttpsClient* https = https_client();
  if (!https) return {};
  // Comes after the client check, so a missing client uses up no budget.
  if (!take_stats_request(now)) {
    debug("Remote stats lookup skipped for " + node + ": " + budget_spent_note());
    // Nothing is stored, so the node is asked again once the budget allows.
    if (auto it = REMOTE_STATS_CACHE.find(node); it != REMOTE_STATS_CACHE.end())
      return {it->second.linked, it->second.keyed};
    return {};
  }

  RemoteInfo info;
  try {
    const HttpsResponse r = stats_request(*https, node, STATS_USER_AGENT, STATS_TIMEOUT);
    // A status of 400 or more leaves `info` empty, and that empty answer is cached like a good
    // one.
    if (r.status < 400) read_stats_answer(r.body, info);
  } catch (const std::exception& e) {
    // Links read before the failure are dropped so that no partial list is shown; the keyed state
    // is kept.
    info.linked.clear();
    debug("Remote stats lookup failed for " + node + ": " + e.what());
  }
  // Failures are stored too, so a node that does not answer is not asked again until the entry
  // expires. The time runs from before the request.
  REMOTE_STATS_CACHE[node] = {now + REMOTE_STATS_TTL, info.linked, info.keyed};
  return info;
}

// Walks outward from the direct links, one level deep. If 1001 is direct and links to 1002, which
// links to 1003, the result holds 1001 and 1002; 1002 is asked too, but only its keyed state is
// used.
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
    // A node can be queued both as a direct link and as a neighbour's link. The direct entries are
    // queued first, so its first visit has depth 0 and its own links are not lost.
    if (!visited.insert(node).second) continue;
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

// Tries the local allmon3 command, then the node directory, then the statistics service, and falls
// back on the node number. Only the last source draws on the request budget.
std::string lookup_callsign(const std::string& node) {
  if (node.empty()) return "Unknown";
  if (auto it = LOOKUP_CACHE.find(node); it != LOOKUP_CACHE.end()) return it->second;

  std::optional<std::string> callsign = callsign_from_allmon3(node);
  bool budget_spent = false;
  if (!callsign) {
    if (HttpsClient* https = https_client()) {
      callsign = callsign_from_directory(*https, node);
      if (!callsign) {
        if (take_stats_request(program_clock().now())) {
          callsign = callsign_from_stats(*https, node);
        } else {
          budget_spent = true;
          debug("Status API lookup skipped for " + node + ": " + budget_spent_note());
        }
      }
    }
  }
  // Returns before the cache is written, since storing the number now would make this temporary
  // answer permanent.
  if (!callsign && budget_spent) return node;  // asked again when the budget allows
  const std::string& result = LOOKUP_CACHE.emplace(node, callsign.value_or(node)).first->second;
  return result;
}

}  // namespace ostrel
