/*
 * Implements the ASCII case, UTF-8 and descriptor-writing helpers. decode_utf8 holds the one set
 * of validity rules and reports a bad start as length 0; next_code_point turns that into a
 * one-byte step, and counting and prefixing both advance through it, so they agree on where a
 * character ends. drop_invalid_utf8 asks decode_utf8 directly because it must tell bad bytes from
 * good ones. No state is shared between calls.
 */
#include "text.h"

#include <unistd.h>

#include <cerrno>

namespace ostrel {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// `index` must lie inside the text: the lead byte is read before any bound is checked.
Utf8Sequence decode_utf8(std::string_view text, size_t index) {
  const auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char lead = byte(index);
  if (lead < 0x80) return {lead, 1};
  size_t length;
  char32_t value;
  char32_t minimum;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    minimum = 0x10000;
  } else
    return {};
  if (index + length > text.size()) return {};
  for (size_t k = 1; k < length; ++k) {
    const unsigned char next = byte(index + k);
    if ((next & 0xC0) != 0x80) return {};
    value = (value << 6) | (next & 0x3F);
  }
  // The lead and continuation checks let some bad values through: E0 80 80 decodes to 0, below the
  // 0x800 minimum, and F4 90 80 80 to 0x110000.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {};
  return {value, length};
}

char32_t next_code_point(std::string_view text, size_t& index) {
  const Utf8Sequence sequence = decode_utf8(text, index);
  if (sequence.length == 0) {
    ++index;
    return 0xFFFD;
  }
  index += sequence.length;
  return sequence.code_point;
}

size_t utf8_length(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) next_code_point(text, i);
  return count;
}

std::string_view utf8_prefix(std::string_view text, size_t count) {
  size_t i = 0;
  for (size_t n = 0; n < count && i < text.size(); ++n) next_code_point(text, i);
  return text.substr(0, i);
}

void drop_invalid_utf8(std::string& text) {
  size_t in = 0, out = 0;
  while (in < text.size()) {
    // Plain ASCII needs no decoding. After a byte that starts no valid sequence, the bytes that
    // follow are looked at afresh, so a good sequence right behind a broken one is kept.
    const size_t length = static_cast<unsigned char>(text[in]) < 0x80 ? 1 : decode_utf8(text, in).length;
    if (length == 0) {
      ++in;
      continue;
    }
    // `out` never passes `in`, so the copy cannot overwrite bytes still to be read.
    for (size_t k = 0; k < length; ++k) text[out++] = text[in++];
  }
  text.resize(out);
}

bool write_all(int fd, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t n = ::write(fd, p, length);
    // A call interrupted with -1 wrote nothing, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace ostrel
