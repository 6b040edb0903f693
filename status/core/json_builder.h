// Builds a JSON value from the parser's events with the bounds of read_json: no list or object deeper
// than MAX_JSON_DEPTH, repeated keys of ordered objects merged in linear time. Readers that follow
// the events themselves use it to take one part of a document whole.
#pragma once
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json_reader.h"

namespace ostrel::json_detail {

// Objects of this many members and more find their repeated keys through a hash index; smaller
// ones compare their members.
constexpr size_t INDEXED_OBJECT = 16;

// Gives a repeated key of an ordered object its first place and its last value, as the library's
// own parser does, in time linear in the number of members. Done once the object is complete, so
// that the index can view the keys where they finally lie.
template <class Container>
void merge_repeated_keys(Container& members) {
  if (members.size() < 2) return;
  std::vector<bool> repeated(members.size());
  bool any = false;
  auto merge = [&](size_t first, size_t i) {
    members[first].second = std::move(members[i].second);
    repeated[i] = any = true;
  };
  if (members.size() < INDEXED_OBJECT) {
    for (size_t i = 1; i < members.size(); ++i)
      for (size_t j = 0; j < i; ++j)
        if (!repeated[j] && members[j].first == members[i].first) {
          merge(j, i);
          break;
        }
  } else {
    std::unordered_map<std::string_view, size_t> first;
    first.reserve(members.size());
    for (size_t i = 0; i < members.size(); ++i) {
      const auto [at, fresh] = first.emplace(members[i].first, i);
      if (!fresh) merge(at->second, i);
    }
  }
  if (!any) return;
  Container kept;
  kept.reserve(members.size());
  for (size_t i = 0; i < members.size(); ++i)
    if (!repeated[i]) kept.emplace_back(members[i].first, std::move(members[i].second));
  members = std::move(kept);
}

// Builds the value from the parser's events (the parser itself keeps no recursion), refusing a
// list or object one level too deep.
template <class J>
class BoundedBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  J root;
  bool too_deep = false;

  bool null() { return put(J(nullptr)); }
  bool boolean(bool v) { return put(J(v)); }
  bool number_integer(number_integer_t v) { return put(J(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(J(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(J(v)); }
  bool string(string_t& v) { return put(J(std::move(v))); }
  bool binary(binary_t& v) { return put(J::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(J::value_t::object); }
  bool start_array(std::size_t) { return open(J::value_t::array); }
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    throw e;
  }

 private:
  static constexpr bool ORDERED =
      std::is_same_v<typename J::object_t, typename nlohmann::ordered_json::object_t>;

  bool open(typename J::value_t type) {
    if (open_.size() >= static_cast<size_t>(MAX_JSON_DEPTH)) {
      too_deep = true;
      return false;
    }
    open_.push_back(place(J(type)));
    return true;
  }

  bool close() {
    if constexpr (ORDERED) {
      if (open_.back()->is_object())
        merge_repeated_keys(static_cast<typename J::object_t::Container&>(
            open_.back()->template get_ref<typename J::object_t&>()));
    }
    open_.pop_back();
    return true;
  }

  bool put(J&& v) {
    place(std::move(v));
    return true;
  }

  // Puts a value where the parser is and gives its address. Open values do not move: their
  // parent gets no new members while they are open.
  J* place(J&& v) {
    if (open_.empty()) {
      root = std::move(v);
      return &root;
    }
    J& top = *open_.back();
    if (top.is_array()) {
      auto& list = top.template get_ref<typename J::array_t&>();
      list.push_back(std::move(v));
      return &list.back();
    }
    auto& object = top.template get_ref<typename J::object_t&>();
    if constexpr (ORDERED) {
      // The ordered map's own insert searches all members; repeats are merged when it closes.
      auto& members = static_cast<typename J::object_t::Container&>(object);
      members.emplace_back(std::move(key_), std::move(v));
      return &members.back().second;
    } else {
      J& slot = object[std::move(key_)];
      slot = std::move(v);
      return &slot;
    }
  }

  std::vector<J*> open_;
  string_t key_;
};

// The failure of a text nested deeper than MAX_JSON_DEPTH.
inline std::runtime_error nested_too_deep() {
  return std::runtime_error("JSON nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels");
}

}  // namespace ostrel::json_detail
