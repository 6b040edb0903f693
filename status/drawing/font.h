// Monochrome FreeType faces with a glyph cache. The default face is built into the program.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct FT_FaceRec_;

namespace ostrel {

// A face keeps at most this many rendered glyphs (a few hundred kB at the panel's sizes); the cache
// starts afresh when it is full. Far more than one frame draws, so only text from outside with
// thousands of distinct characters makes it render again.
inline constexpr size_t MAX_CACHED_GLYPHS = 1024;

class Font;
using FontPtr = std::shared_ptr<const Font>;

// One rendered glyph: a one-bit picture placed relative to the pen on the baseline.
struct Glyph {
  int left = 0;  // from the pen to the picture's left column
  int top = 0;   // from the baseline up to the picture's top row
  int width = 0;
  int rows = 0;
  int advance = 0;            // whole pixels
  std::vector<uint8_t> bits;  // rows * width, one byte per pixel, 0 or 1
};

class Font {
 public:
  // A face at `size` pixels per em, or nullptr when FreeType cannot load it.
  static FontPtr from_file(const std::string& path, int size);
  static FontPtr from_memory(const unsigned char* data, size_t length, int size);
  ~Font();
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;

  // Pixels from the ascender line, where a text's origin lies, down to the baseline.
  int ascender() const { return ascender_; }
  // The glyph of a code point, rendered on first use and kept in the cache. A code point that the
  // face lacks gets the face's missing-glyph picture. The reference holds until the next call.
  const Glyph& glyph(char32_t code_point) const;
  size_t cached_glyphs() const { return cache_.size(); }

  // Shared FreeType state, opaque outside font.cpp.
  struct Library;

 private:
  Font(std::shared_ptr<Library> library, FT_FaceRec_* face, int32_t load_flags);
  static FontPtr open(const std::string* path, const unsigned char* data, size_t length, int size);

  std::shared_ptr<Library> library_;  // outlives the face
  FT_FaceRec_* face_;
  int32_t load_flags_;
  int ascender_ = 0;
  mutable std::unordered_map<char32_t, Glyph> cache_;
};

// The default face (Aileron Regular at 10 px), built into the program.
const Font& default_font();

// The bold faces that load_font tries, in order. Tests may replace the list.
extern std::vector<std::string> BOLD_FONT_PATHS;

// A bold TrueType face at `size` pixels from the system's font files, or nullptr.
FontPtr load_font(int size);

// The idle screen's bold faces, loaded at start (nullptr when absent).
extern FontPtr IDLE_CALLSIGN_FONT;
extern FontPtr IDLE_SMALL_FONT;

}  // namespace ostrel
