#include "answers.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <stdexcept>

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

}  // namespace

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
