#include "answers.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <unordered_set>

#include "json_reader.h"
#include "text.h"

namespace ostrel {

namespace {

// Answers keep their members in document order: linkedNodes given as an object lists its nodes in
// that order. They are read with bounds (json_reader.h): a hostile answer fails like any bad one.
using answer_json = nlohmann::ordered_json;

// The answers' notion of a false value: null, false, zero, and empty text, list or object.
bool truthy(const answer_json& v) {
  switch (v.type()) {
    case answer_json::value_t::boolean: return v.get<bool>();
    case answer_json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case answer_json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case answer_json::value_t::number_float: return v.get<double>() != 0.0;
    case answer_json::value_t::string:
      return !v.get_ref<const std::string&>().empty();  // json::empty() is false for any text
    case answer_json::value_t::array:
    case answer_json::value_t::object: return !v.empty();
    default: return false;
  }
}

// A text unchanged, any other value in its JSON notation.
std::string text_of(const answer_json& v) {
  switch (v.type()) {
    case answer_json::value_t::string: return v.get<std::string>();
    // The notation of whole numbers without the serializer, which costs more than the rest of
    // reading a node.
    case answer_json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case answer_json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    default: return v.dump();
  }
}

template <class J>
const J* member(const J& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Reads a member that must be an object when it holds a true value; false values count as empty.
const answer_json& object_member(const answer_json& object, const char* key) {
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
    if (end - i >= 3) return text.substr(i, std::min<size_t>(end - i, 6));
    i = end;
  }
  return std::nullopt;
}

// The node number an item of linkedNodes holds: the item itself, or an object's node, node_id, id
// or name member, the first of them with a true value (the service's records name a node by "name").
const answer_json* item_node(const answer_json& item) {
  if (!item.is_object()) return &item;
  const answer_json* v = nullptr;
  for (const char* key : {"node", "node_id", "id", "name"}) {
    v = member(item, key);
    if (v && truthy(*v)) return v;
  }
  return v && !v->is_null() ? v : nullptr;
}

}  // namespace

void read_stats_answer(std::string_view body, const std::string& own_node, RemoteInfo& info) {
  const answer_json answer = read_ordered_json(body);
  if (!answer.is_object()) throw std::runtime_error("the answer is not a JSON object");
  const answer_json& data = object_member(object_member(answer, "stats"), "data");
  const answer_json* keyed = member(data, "keyed");
  info.keyed = keyed && truthy(*keyed);

  const answer_json* links = member(data, "linkedNodes");
  std::vector<const answer_json*> items;
  if (links && truthy(*links)) {
    if (links->is_array() || links->is_object()) {
      for (const auto& item : *links) items.push_back(&item);
    } else if (!links->is_string()) {
      throw std::runtime_error("'linkedNodes' is neither a list nor an object: " + links->dump());
    }
  }
  std::unordered_set<std::string> listed;
  listed.reserve(items.size());
  for (const answer_json* item : items) {
    const answer_json* node = item_node(*item);
    if (!node) continue;
    auto number = first_node_number(text_of(*node));
    if (!number || *number == own_node || !listed.insert(*number).second) continue;
    if (const answer_json* callsign = item->is_object() ? member(*item, "callsign") : nullptr;
        callsign && callsign->is_string()) {
      const std::string_view text = trim(callsign->get_ref<const std::string&>());
      if (!text.empty()) info.callsigns.emplace_back(*number, text);
    }
    info.linked.push_back(std::move(*number));
  }
}

std::optional<std::string> read_directory_answer(std::string_view body, const std::string& node) {
  const answer_json records = read_ordered_json(body);
  if (!records.is_array()) return std::nullopt;
  for (const answer_json& record : records) {
    if (!record.is_object()) throw std::runtime_error("a record is not an object: " + record.dump());
    const answer_json* name = member(record, "name");
    if ((name ? text_of(*name) : std::string()) != node) continue;
    const answer_json* callsign = member(record, "callsign");
    if (!callsign || !truthy(*callsign)) continue;
    if (!callsign->is_string()) throw std::runtime_error("'callsign' is not text: " + callsign->dump());
    std::string found(trim(callsign->get_ref<const std::string&>()));
    if (!found.empty()) return found;
  }
  return std::nullopt;
}

std::optional<std::string> read_stats_callsign(std::string_view body) {
  const answer_json answer = read_ordered_json(body);
  if (!answer.is_object()) throw std::runtime_error("the answer is not a JSON object");
  for (const char* key : {"callsign", "call"}) {
    const answer_json* v = member(answer, key);
    if (v && truthy(*v)) return text_of(*v);
  }
  // The service's own form: the node's record, and the record of the user behind its statistics.
  const answer_json* stats = member(answer, "stats");
  for (const answer_json* record :
       {member(answer, "node"), stats && stats->is_object() ? member(*stats, "user_node") : nullptr}) {
    const answer_json* v = record && record->is_object() ? member(*record, "callsign") : nullptr;
    if (v && truthy(*v)) return text_of(*v);
  }
  return std::nullopt;
}

}  // namespace ostrel
