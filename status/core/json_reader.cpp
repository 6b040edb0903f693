/*
 * Builds JSON values from parse events, so text nested too deeply is refused while it is being
 * read.
 */
#include "json_reader.h"

#include "json_builder.h"

#include <string_view>
#include <utility>

namespace ostrel {

namespace {

using json_detail::BoundedBuilder;

template <class J>
J read_bounded(std::string_view text) {
  BoundedBuilder<J> builder;
  // Syntax errors leave as exceptions; open() returns false at the 65th level, which ends the
  // parse.
  if (!J::sax_parse(text.begin(), text.end(), &builder) && builder.too_deep)
    throw json_detail::nested_too_deep();
  return std::move(builder.root);
}

}  // namespace

nlohmann::json read_json(std::string_view text) { return read_bounded<nlohmann::json>(text); }

nlohmann::ordered_json read_ordered_json(std::string_view text) {
  return read_bounded<nlohmann::ordered_json>(text);
}

}  // namespace ostrel
