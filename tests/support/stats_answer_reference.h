// The statistics answer read the plain way: the whole document first, then looked up. Slow on large
// answers, but its meaning is obvious; the program's streaming reader must give the same result
// and fail in the same cases with the same description.
#pragma once
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "answers.h"
#include "json_reader.h"
#include "node_status.h"
#include "text.h"

namespace ostrel::testing {

namespace reference {

using answer_json = nlohmann::ordered_json;

// Null counts as false along with zero, the empty string and an empty list or object. A string is
// judged by length alone, so "0" and "false" are true.
inline bool truthy(const answer_json& v) {
  switch (v.type()) {
    case answer_json::value_t::boolean: return v.get<bool>();
    case answer_json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case answer_json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case answer_json::value_t::number_float: return v.get<double>() != 0.0;
    case answer_json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case answer_json::value_t::array:
    case answer_json::value_t::object: return !v.empty();
    default: return false;
  }
}

// A string comes back without its quotes; anything else as its JSON text, so the number 2000 gives
// "2000" and a list keeps its brackets.
inline std::string text_of(const answer_json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// The pointer leads into the document and is valid only while that lives; it is null when the key
// is absent.
inline const answer_json* member(const answer_json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// An absent or falsy value reads as an empty object, so {"stats": []} passes while {"stats": [1]}
// throws. The empty object is static because a reference to it is returned.
inline const answer_json& object_member(const answer_json& object, const char* key) {
  static const answer_json empty = answer_json::object();
  const answer_json* v = member(object, key);
  if (!v || !truthy(*v)) return empty;
  if (!v->is_object()) throw std::runtime_error(std::string("'") + key + "' is not an object");
  return *v;
}

// The link a value names: a text as a whole when link_kind knows it, else the first run of digits
// in its text that begins a node number.
inline std::optional<std::string> link_name(const answer_json& value) {
  const std::string text = text_of(value);
  const std::string_view whole = trim(text);
  if (value.is_string() && link_kind(whole) != LinkKind::none) return std::string(whole);
  for (size_t i = 0; i < text.size(); ++i) {
    // Only the first digit of a run is tried, so a run that is turned down is not tried again from
    // its second digit.
    if (text[i] < '0' || text[i] > '9' || (i > 0 && text[i - 1] >= '0' && text[i - 1] <= '9')) continue;
    const std::string_view name = leading_node_number(std::string_view(text).substr(i));
    if (!name.empty()) return std::string(name);
  }
  return std::nullopt;
}

// An item that is not an object stands for itself. In an object the first truthy key wins, in the
// order listed.
inline const answer_json* item_node(const answer_json& item) {
  if (!item.is_object()) return &item;
  const answer_json* v = nullptr;
  for (const char* key : {"node", "node_id", "id", "name"}) {
    v = member(item, key);
    if (v && truthy(*v)) return v;
  }
  // Here v holds the lookup of "name", the last key: {"name": 0} still gives its 0, but {"node":
  // 0} gives null.
  return v && !v->is_null() ? v : nullptr;
}

}  // namespace reference

inline void read_stats_answer_whole(std::string_view body, const std::string& own_node, RemoteInfo& info) {
  using namespace reference;
  const answer_json answer = read_ordered_json(body);
  if (!answer.is_object()) throw std::runtime_error("the answer is not a JSON object");
  const answer_json& data = object_member(object_member(answer, "stats"), "data");
  const answer_json* keyed = member(data, "keyed");
  info.keyed = keyed && truthy(*keyed);
  const answer_json* links = member(data, "linkedNodes");
  // The pointers lead into answer, in document order; for an object its values are taken and its
  // keys ignored.
  std::vector<const answer_json*> items;
  if (links && truthy(*links)) {
    if (links->is_array() || links->is_object()) {
      for (const auto& item : *links) items.push_back(&item);
    } else if (!links->is_string()) {
      // A non-empty string passes as no links, while true or a number other than 0 ends here.
      throw std::runtime_error("'linkedNodes' is neither a list nor an object: " + links->dump());
    }
  }
  std::unordered_set<std::string> listed;
  for (const answer_json* item : items) {
    const answer_json* node = item_node(*item);
    if (!node) continue;
    auto number = link_name(*node);
    // The first entry for a link wins: a repeat is dropped whole, with any callsign it carries.
    if (!number || *number == own_node || !listed.insert(*number).second) continue;
    if (const answer_json* callsign = item->is_object() ? member(*item, "callsign") : nullptr;
        callsign && callsign->is_string() && is_allstar_node(*number)) {
      const std::string_view text = trim(callsign->get_ref<const std::string&>());
      if (!text.empty()) info.callsigns.emplace_back(*number, text);
    }
    // The move comes last because the callsign entry above still needs the number.
    info.linked.push_back(std::move(*number));
  }
}

}  // namespace ostrel::testing
