// The statistics answer read as it is parsed: the reader follows the parser's events and keeps
// only what the answer is read for (the keyed flag and, per item of linkedNodes, the link it names
// and its callsign), so a 1 MiB answer costs little more than the parse itself. The result is the one
// a reading of the whole document gives: repeated keys count with their last value (and, among
// linkedNodes given as an object, at their first place), and an answer fails only once it has been
// read to its end, a syntax error first.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <functional>
#include <vector>

#include "answers.h"
#include "first_places.h"
#include "json_builder.h"
#include "json_reader.h"
#include "node_status.h"
#include "text.h"

namespace ostrel {

namespace {

using answer_json = nlohmann::ordered_json;

// The link an item's value names, by the rules of RPT_ALINKS's names: a text that is an AllStarLink
// or EchoLink node number or a callsign-named connection as a whole, else the node number that
// begins the first run of digits in its text (or notation) that gives one; empty when there is none.
std::string item_name(std::string_view text, bool is_text) {
  const std::string_view whole = trim(text);
  if (is_text && link_kind(whole) != LinkKind::none) return std::string(whole);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (size_t i = 0; i < text.size(); ++i)
    if (digit(text[i]) && (i == 0 || !digit(text[i - 1])))
      if (const std::string_view name = leading_node_number(text.substr(i)); !name.empty())
        return std::string(name);
  return {};
}

// A value once read: whether it is true (null, false, zero and empty text, list or object are
// not), whether it is a text, and its text where the reader asked for it (a text unchanged, any
// other value in its JSON notation).
struct Value {
  bool truthy = false;
  bool is_text = false;
  std::string text;
};

// What a value stands for, by where it lies.
enum class Role : std::uint8_t {
  answer,    // the whole document
  stats,     // the answer's "stats"
  data,      // "data" inside stats
  keyed,     // "keyed" inside data
  links,     // "linkedNodes" inside data
  item,      // an item of linkedNodes
  field,     // an item's node, node_id, id or name
  callsign,  // an item's callsign
  other,     // anything else
};

// An open list or object: how it is followed.
enum class Walk : std::uint8_t {
  answer,   // the answer object: its members are looked up
  stats,    // the stats object
  data,     // the data object
  links,    // linkedNodes as a list or object: its members are items
  record,   // an item given as an object
  capture,  // taken whole, for its notation
  skip,     // passed over; only whether it holds anything counts
};

constexpr const char* FIELDS[] = {"node", "node_id", "id", "name"};
constexpr int FIELD_COUNT = 4;

// What an object of linkedNodes carried.
struct Record {
  Value fields[FIELD_COUNT];  // each valid where `has` says so
  std::array<bool, FIELD_COUNT> has = {};
  std::string callsign;
};

// An item of linkedNodes as read: the link it names, if any, and the callsign its record carries.
struct Item {
  std::string name;
  std::string callsign;
};

// The state of a part of the answer that counts.
enum class Shape : std::uint8_t { empty, object, not_object };

class StatsReader {
 public:
  using J = answer_json;
  using number_integer_t = J::number_integer_t;
  using number_unsigned_t = J::number_unsigned_t;
  using number_float_t = J::number_float_t;
  using string_t = J::string_t;
  using binary_t = J::binary_t;

  bool too_deep = false;

  bool null() {
    if (capturing()) return feed([](auto& b) { return b.null(); });
    return put(Value{false, false, "null"});
  }
  bool boolean(bool v) {
    if (capturing()) return feed([v](auto& b) { return b.boolean(v); });
    return put(Value{v, false, v ? "true" : "false"});
  }
  bool number_integer(number_integer_t v) {
    if (capturing()) return feed([v](auto& b) { return b.number_integer(v); });
    if (role_here() == Role::item) return put_item(item_name(std::to_string(v), false));
    return put(Value{v != 0, false, text_wanted() ? std::to_string(v) : std::string()});
  }
  bool number_unsigned(number_unsigned_t v) {
    if (capturing()) return feed([v](auto& b) { return b.number_unsigned(v); });
    if (role_here() == Role::item) return put_item(item_name(std::to_string(v), false));  // the common item
    return put(Value{v != 0, false, text_wanted() ? std::to_string(v) : std::string()});
  }
  bool number_float(number_float_t v, const string_t& s) {
    if (capturing()) return feed([&](auto& b) { return b.number_float(v, s); });
    return put(Value{v != 0.0, false, text_wanted() ? J(v).dump() : std::string()});
  }
  bool string(string_t& v) {
    if (capturing()) return feed([&](auto& b) { return b.string(v); });
    const bool truthy = !v.empty();
    return put(Value{truthy, true, std::move(v)});
  }
  bool binary(binary_t&) { return false; }  // not in JSON text
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    if (capturing()) return feed([&](auto& b) { return b.key(k); });
    open_.back().any = true;
    role_ = role_of_member(k);
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    throw e;
  }

  // Once the whole answer has been read: sets `info` as the answer says, or throws.
  void finish(const std::string& own_node, RemoteInfo& info) {
    if (!answer_object_) throw std::runtime_error("the answer is not a JSON object");
    if (stats_ == Shape::not_object) throw std::runtime_error("'stats' is not an object");
    if (data_ == Shape::not_object) throw std::runtime_error("'data' is not an object");
    info.keyed = keyed_;
    if (links_refused_)
      throw std::runtime_error("'linkedNodes' is neither a list nor an object: " + *links_refused_);
    merge_repeated_items();
    const auto first = first_places(
        items_.size(), [&](size_t i) { return std::hash<std::string>()(items_[i].name); },
        [&](size_t i, size_t j) { return items_[i].name == items_[j].name; });
    for (size_t i = 0; i < items_.size(); ++i) {
      Item& item = items_[i];
      if (item.name.empty() || item.name == own_node || first[i] != i) continue;
      // Only AllStarLink nodes are looked up: the other links are shown by their names.
      if (!item.callsign.empty() && is_allstar_node(item.name))
        info.callsigns.emplace_back(item.name, std::move(item.callsign));
      info.linked.push_back(std::move(item.name));
    }
  }

 private:
  struct Open {
    Walk walk;
    Role role;  // what the list or object stands for
    bool object;
    bool any = false;  // it holds a member or element
  };

  // A list or object taken whole, for its notation. Only one at a time: everything inside it is
  // part of it. Its value is built from its first content on, so an empty one costs nothing.
  struct Capture {
    int depth = 0;  // open lists and objects of it
    bool object = false;
    std::optional<json_detail::BoundedBuilder<J>> builder;
  };

  bool capturing() const { return capture_.depth > 0; }

  // Gives an event to the value being taken whole.
  template <class Event>
  bool feed(Event event) {
    if (!capture_.builder) {
      capture_.builder.emplace();
      capture_.object ? capture_.builder->start_object(0) : capture_.builder->start_array(0);
    }
    return event(*capture_.builder);
  }

  // Whether the next value's notation is read: an item's or its node field's, and a linkedNodes
  // that is refused. Numbers elsewhere (a float's notation costs more than its parse) are not.
  bool text_wanted() const {
    const Role role = role_here();
    return role == Role::item || role == Role::field || role == Role::links;
  }

  // The role of the next value where the parser is.
  Role role_here() const {
    if (open_.empty()) return Role::answer;
    switch (open_.back().walk) {
      case Walk::links: return Role::item;
      case Walk::answer:
      case Walk::stats:
      case Walk::data:
      case Walk::record: return role_;  // a member's, named by its key
      default: return Role::other;
    }
  }

  // The role of the member whose key is `k`. A repeated key's later value replaces what its
  // earlier one gave.
  Role role_of_member(string_t& k) {
    switch (open_.back().walk) {
      case Walk::answer:
        if (k != "stats") return Role::other;
        stats_ = Shape::empty;
        forget_data();
        return Role::stats;
      case Walk::stats:
        if (k != "data") return Role::other;
        forget_data();
        return Role::data;
      case Walk::data:
        if (k == "keyed") {
          keyed_ = false;
          return Role::keyed;
        }
        if (k != "linkedNodes") return Role::other;
        forget_links();
        return Role::links;
      case Walk::links: item_key_ = std::move(k); return Role::item;
      case Walk::record:
        for (int f = 0; f < FIELD_COUNT; ++f)
          if (k == FIELDS[f]) {
            field_ = f;
            return Role::field;
          }
        if (k != "callsign") return Role::other;
        record_.callsign.clear();
        return Role::callsign;
      default: return Role::other;
    }
  }

  void forget_data() {
    data_ = Shape::empty;
    keyed_ = false;
    forget_links();
  }

  void forget_links() {
    links_refused_.reset();
    items_.clear();
    item_keys_.clear();
    links_object_ = false;
  }

  // A whole value where the parser is: a scalar, or a list or object that has just closed.
  bool put(Value v) {
    const Role role = role_here();
    if (!open_.empty()) open_.back().any = true;
    take(role, std::move(v));
    return true;
  }

  bool put_item(std::string name) {
    open_.back().any = true;
    add_item(Item{std::move(name), {}});
    return true;
  }

  void take(Role role, Value v) {
    switch (role) {
      case Role::answer: answer_object_ = false; break;
      case Role::stats: stats_ = v.truthy ? Shape::not_object : Shape::empty; break;
      case Role::data: data_ = v.truthy ? Shape::not_object : Shape::empty; break;
      case Role::keyed: keyed_ = v.truthy; break;
      case Role::links:
        if (v.truthy && !v.is_text) links_refused_ = std::move(v.text);  // a text gives no items
        break;
      case Role::item: add_item(Item{item_name(v.text, v.is_text), {}}); break;
      case Role::field:
        record_.fields[field_] = std::move(v);
        record_.has[field_] = true;
        break;
      case Role::callsign:
        if (v.is_text) record_.callsign = trim(v.text);
        break;
      case Role::other: break;
    }
  }

  bool open(bool object) {
    if (open_.size() >= static_cast<size_t>(MAX_JSON_DEPTH)) {
      too_deep = true;
      return false;
    }
    if (capturing()) {
      open_.push_back({Walk::capture, Role::other, object});
      ++capture_.depth;
      return feed([object](auto& b) { return object ? b.start_object(0) : b.start_array(0); });
    }
    const Role role = role_here();
    if (!open_.empty()) open_.back().any = true;
    open_.push_back({walk_of(role, object), role, object});
    return true;
  }

  Walk walk_of(Role role, bool object) {
    switch (role) {
      case Role::answer: answer_object_ = object; return object ? Walk::answer : Walk::skip;
      case Role::stats:
        if (!object) return Walk::skip;
        stats_ = Shape::object;
        return Walk::stats;
      case Role::data:
        if (!object) return Walk::skip;
        data_ = Shape::object;
        return Walk::data;
      case Role::links: links_object_ = object; return Walk::links;
      case Role::item:
        if (object) {
          record_.has = {};
          record_.callsign.clear();
          return Walk::record;
        }
        [[fallthrough]];
      case Role::field: capture_ = Capture{1, object, std::nullopt}; return Walk::capture;
      default: return Walk::skip;
    }
  }

  bool close() {
    const Open done = open_.back();
    open_.pop_back();
    if (capturing()) {
      if (--capture_.depth > 0)
        return done.object ? capture_.builder->end_object() : capture_.builder->end_array();
      take(done.role, captured());
      return true;
    }
    if (done.walk == Walk::record) add_item(Item{record_name(), std::move(record_.callsign)});
    if (done.walk == Walk::skip) take(done.role, Value{done.any, false, {}});
    return true;
  }

  // The value taken whole, once it has closed: true when it holds anything.
  Value captured() {
    if (!capture_.builder) return Value{false, false, capture_.object ? "{}" : "[]"};
    capture_.object ? capture_.builder->end_object() : capture_.builder->end_array();
    Value v{true, false, capture_.builder->root.dump()};
    capture_.builder.reset();
    return v;
  }

  // The link that the record just closed names: in its first field with a true value.
  std::string record_name() const {
    for (int f = 0; f < FIELD_COUNT; ++f)
      if (record_.has[f] && record_.fields[f].truthy)
        return item_name(record_.fields[f].text, record_.fields[f].is_text);
    return {};
  }

  void add_item(Item item) {
    if (!links_object_ && item.name.empty()) return;  // a list's item naming no link leaves no trace
    items_.push_back(std::move(item));
    if (links_object_) item_keys_.push_back(std::move(item_key_));
  }

  // linkedNodes given as an object: an item under a repeated key takes the place of its first.
  void merge_repeated_items() {
    if (!links_object_ || items_.size() < 2) return;
    const auto first = first_places(
        items_.size(), [&](size_t i) { return std::hash<std::string_view>()(item_keys_[i]); },
        [&](size_t i, size_t j) { return item_keys_[i] == item_keys_[j]; });
    for (size_t i = 0; i < items_.size(); ++i)
      if (first[i] != i) items_[first[i]] = std::move(items_[i]);
    keep_first_places(items_, first);
  }

  std::vector<Open> open_;
  Capture capture_;
  Role role_ = Role::other;  // of the member whose key was read last
  int field_ = 0;            // which field that member is

  bool answer_object_ = true;
  Shape stats_ = Shape::empty;
  Shape data_ = Shape::empty;
  bool keyed_ = false;
  std::optional<std::string> links_refused_;  // the notation of a linkedNodes that is no list
  bool links_object_ = false;
  std::vector<Item> items_;
  std::vector<std::string> item_keys_;  // for linkedNodes given as an object
  std::string item_key_;
  Record record_;
};

}  // namespace

void read_stats_answer(std::string_view body, const std::string& own_node, RemoteInfo& info) {
  StatsReader reader;
  if (!answer_json::sax_parse(body.begin(), body.end(), &reader) && reader.too_deep)
    throw json_detail::nested_too_deep();
  reader.finish(own_node, info);
}

}  // namespace ostrel
