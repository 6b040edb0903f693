// Small helpers for text and bytes, one home each: the white-space rule, trimming, ASCII case,
// UTF-8 decoding and counting, and writing a whole buffer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel {

// White space as the output patterns see it: blanks, tabs, line ends, and the separator controls
// 0x1c to 0x1f.
inline bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

inline bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// ASCII letters only; other bytes, those of UTF-8 sequences among them, stay as they are.
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view s);
// Equal but for the case of ASCII letters.
bool iequals(std::string_view a, std::string_view b);

// The UTF-8 sequence at text[index]: its code point and length in bytes. The length is 0 where the
// bytes there start no valid sequence: a stray or missing continuation byte, an overlong form, a
// surrogate, or a value past U+10FFFF.
struct Utf8Sequence {
  char32_t code_point = 0;
  size_t length = 0;
};
Utf8Sequence decode_utf8(std::string_view text, size_t index);

// Text is counted in characters (code points). A byte that starts no valid sequence counts as one
// character and reads as U+FFFD.
char32_t next_code_point(std::string_view text, size_t& index);
size_t utf8_length(std::string_view text);
// The first `count` characters; the whole text when it is shorter.
std::string_view utf8_prefix(std::string_view text, size_t count);
// Drops every byte that is not part of a valid sequence, in place.
void drop_invalid_utf8(std::string& text);

// Writes all of `length` bytes, again after a signal cuts a write short. False when the descriptor
// takes no more (an error or a closed reader); errno tells why.
bool write_all(int fd, const void* data, size_t length);

}  // namespace ostrel
