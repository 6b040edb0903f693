#include "json_reader.h"

#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ostrel {

namespace {

// Objects of this many members and more find a repeated key through a hash index; smaller ones
// search their members.
constexpr size_t INDEXED_OBJECT = 16;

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
  struct Open {
    J* value;
    std::unordered_map<string_t, size_t> index;  // member positions, once the object is large
  };

  bool open(typename J::value_t type) {
    if (open_.size() >= static_cast<size_t>(MAX_JSON_DEPTH)) {
      too_deep = true;
      return false;
    }
    open_.push_back({place(J(type)), {}});
    return true;
  }

  bool close() {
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
    Open& top = open_.back();
    if (top.value->is_array()) {
      auto& list = top.value->template get_ref<typename J::array_t&>();
      list.push_back(std::move(v));
      return &list.back();
    }
    return put_member(top, std::move(v));
  }

  J* put_member(Open& top, J&& v) {
    auto& object = top.value->template get_ref<typename J::object_t&>();
    if constexpr (std::is_same_v<typename J::object_t, typename nlohmann::ordered_json::object_t>) {
      // The ordered map's own insert searches all members: keep it linear with an index.
      auto& members = static_cast<typename J::object_t::Container&>(object);
      size_t at = members.size();
      if (members.size() < INDEXED_OBJECT) {
        for (size_t i = 0; i < members.size(); ++i)
          if (members[i].first == key_) at = i;
      } else {
        if (top.index.empty())
          for (size_t i = 0; i < members.size(); ++i) top.index.emplace(members[i].first, i);
        at = top.index.emplace(key_, members.size()).first->second;
      }
      if (at < members.size()) {
        members[at].second = std::move(v);
        return &members[at].second;
      }
      members.emplace_back(std::move(key_), std::move(v));
      return &members.back().second;
    } else {
      J& slot = object[std::move(key_)];
      slot = std::move(v);
      return &slot;
    }
  }

  std::vector<Open> open_;
  string_t key_;
};

template <class J>
J read_bounded(std::string_view text) {
  BoundedBuilder<J> builder;
  if (!J::sax_parse(text.begin(), text.end(), &builder) && builder.too_deep)
    throw std::runtime_error("JSON nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels");
  return std::move(builder.root);
}

}  // namespace

nlohmann::json read_json(std::string_view text) { return read_bounded<nlohmann::json>(text); }

nlohmann::ordered_json read_ordered_json(std::string_view text) {
  return read_bounded<nlohmann::ordered_json>(text);
}

}  // namespace ostrel
