// Small text helpers shared by the parsers of host program output and configuration values.
#pragma once

#include <string_view>

namespace ostrel {

// White space as the output patterns see it: blanks, tabs, line ends, and the separator controls
// 0x1c to 0x1f.
inline bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace ostrel
