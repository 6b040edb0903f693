/*
 * Loads font faces through FreeType and turns characters into one-bit pictures for the panel. Both
 * ways of loading end in Font::open, which gives nullptr on failure, so callers must check. A
 * rendered glyph goes into its face's cache, where later calls for the same character find it.
 * default_font builds the embedded face once, while load_font walks a list of system files and
 * takes the first that loads.
 */
#include "font.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <stdexcept>
#include <sys/stat.h>

extern "C" const unsigned char ostrel_default_face[];
extern "C" const unsigned char ostrel_default_face_end[];

namespace ostrel {

std::vector<std::string> BOLD_FONT_PATHS = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
    "/usr/share/fonts/truetype/liberation2/LiberationSans-Bold.ttf",
};
FontPtr IDLE_CALLSIGN_FONT;
FontPtr IDLE_SMALL_FONT;

struct Font::Library {
  FT_Library handle = nullptr;
  ~Library() {
    if (handle) FT_Done_FreeType(handle);
  }
};

// One FreeType library for every face; each face keeps it alive, so the order in which static
// fonts are destroyed does not matter.
static std::shared_ptr<Font::Library> freetype() {
  static std::shared_ptr<Font::Library> library = [] {
    auto lib = std::make_shared<Font::Library>();
    // A failed start leaves a null handle, which makes every open return nullptr; the static runs
    // once, so it is not retried.
    if (FT_Init_FreeType(&lib->handle) != 0) lib->handle = nullptr;
    return lib;
  }();
  return library;
}

// The face must already have its pixel size set, because the ascender is read from the scaled
// metrics. For example 593 / 64 is 9.27 px, and (593 + 63) >> 6 gives 10.
Font::Font(std::shared_ptr<Library> library, FT_FaceRec_* face, int32_t load_flags)
    : library_(std::move(library)), face_(face), load_flags_(load_flags) {
  // Size metrics are 26.6 fixed point; round up so that no ink pokes above the ascender line.
  ascender_ = static_cast<int>((face_->size->metrics.ascender + 63) >> 6);
}

// The body runs before library_ is released, so the face is closed while its library still exists.
Font::~Font() { FT_Done_Face(face_); }

FontPtr Font::open(const std::string* path, const unsigned char* data, size_t length, int size) {
  auto library = freetype();
  if (!library->handle || size <= 0) return nullptr;
  FT_Face face = nullptr;
  // A memory face reads from `data` in place, so those bytes must outlive the Font.
  FT_Error error = path ? FT_New_Face(library->handle, path->c_str(), 0, &face)
                        : FT_New_Memory_Face(library->handle, data, static_cast<FT_Long>(length), 0, &face);
  if (error) return nullptr;
  if (FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(size)) != 0) {
    FT_Done_Face(face);
    return nullptr;
  }
  // Monochrome hinting and rendering: the panel has no grey levels.
  int32_t flags = FT_LOAD_RENDER | FT_LOAD_TARGET_MONO;
  return FontPtr(new Font(std::move(library), face, flags));
}

FontPtr Font::from_file(const std::string& path, int size) { return open(&path, nullptr, 0, size); }

FontPtr Font::from_memory(const unsigned char* data, size_t length, int size) {
  return open(nullptr, data, length, size);
}

const Glyph& Font::glyph(char32_t code_point) const {
  auto found = cache_.find(code_point);
  if (found != cache_.end()) return found->second;

  if (cache_.size() >= MAX_CACHED_GLYPHS) cache_.clear();
  // The entry exists before loading, so a character that fails to render stays cached as an empty
  // glyph with no advance until the cache is cleared.
  Glyph& glyph = cache_[code_point];
  FT_UInt index = FT_Get_Char_Index(face_, code_point);
  if (FT_Load_Glyph(face_, index, load_flags_) != 0) return glyph;
  FT_GlyphSlot slot = face_->glyph;
  // Rounds 26.6 fixed point to the nearest pixel: 416 is 6.5 px, and (416 + 32) >> 6 gives 7.
  glyph.advance = static_cast<int>((slot->advance.x + 32) >> 6);
  const FT_Bitmap& bitmap = slot->bitmap;
  if (bitmap.pixel_mode != FT_PIXEL_MODE_MONO || bitmap.width == 0 || bitmap.rows == 0) return glyph;
  // Keep only the inked part, so that measuring a text finds its ink exactly.
  const int width = static_cast<int>(bitmap.width), rows = static_cast<int>(bitmap.rows);
  // Eight pixels share a byte, the leftmost in the highest bit: column 10 is in byte 1, shifted
  // right by 5.
  auto bit = [&](int row, int col) {
    return (bitmap.buffer[static_cast<ptrdiff_t>(row) * bitmap.pitch + (col >> 3)] >> (7 - (col & 7))) & 1;
  };
  int col0 = width, col1 = -1, row0 = rows, row1 = -1;
  for (int row = 0; row < rows; ++row)
    for (int col = 0; col < width; ++col)
      if (bit(row, col)) {
        col0 = std::min(col0, col);
        col1 = std::max(col1, col);
        row0 = std::min(row0, row);
        row1 = std::max(row1, row);
      }
  if (col1 < 0) return glyph;
  // Cropping moves the edges: bitmap_left 1 with two blank columns gives left 3, and bitmap_top 8
  // with one blank row gives top 7.
  glyph.left = slot->bitmap_left + col0;
  glyph.top = slot->bitmap_top - row0;
  glyph.width = col1 - col0 + 1;
  glyph.rows = row1 - row0 + 1;
  glyph.bits.resize(static_cast<size_t>(glyph.width) * static_cast<size_t>(glyph.rows));
  for (int row = 0; row < glyph.rows; ++row)
    for (int col = 0; col < glyph.width; ++col)
      glyph.bits[static_cast<size_t>(row * glyph.width + col)] =
          static_cast<uint8_t>(bit(row0 + row, col0 + col));
  return glyph;
}

const Font& default_font() {
  // A throw leaves the static unset, so the next call tries again.
  static FontPtr font = [] {
    auto length = static_cast<size_t>(ostrel_default_face_end - ostrel_default_face);
    // The face carries no hinting instructions, so FreeType's auto-hinter draws it.
    FontPtr face = Font::from_memory(ostrel_default_face, length, 10);
    if (!face) throw std::runtime_error("the built-in default font cannot be loaded");
    return face;
  }();
  return *font;
}

FontPtr load_font(int size) {
  for (const std::string& path : BOLD_FONT_PATHS) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) continue;
    if (FontPtr font = Font::from_file(path, size)) return font;
  }
  return nullptr;
}

}  // namespace ostrel
