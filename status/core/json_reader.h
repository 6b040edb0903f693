// JSON from outside the program (service answers, the configuration file), read with bounds: no
// nesting deeper than MAX_JSON_DEPTH, and time linear in the text's length. Every later copy,
// comparison and dump of the value then recurses at most that deep.
#pragma once
#include <nlohmann/json.hpp>

#include <string_view>

namespace ostrel {

inline constexpr int MAX_JSON_DEPTH = 64;

// Both throw a std::exception with a description on a syntax error, text that is not UTF-8, or
// nesting deeper than MAX_JSON_DEPTH (each list or object is one level).
nlohmann::json read_json(std::string_view text);
// Objects keep their members in document order; a repeated key keeps its first place and takes
// the last value.
nlohmann::ordered_json read_ordered_json(std::string_view text);

}  // namespace ostrel
