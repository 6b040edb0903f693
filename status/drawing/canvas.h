// A one-bit frame with the drawing operations the screens use. Everything outside the frame is cut
// off without error.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

namespace ostrel {

class Font;

enum class Color : uint8_t { Black = 0, White = 1 };

// Bounding box of a text drawn with its origin at (0, 0), in whole pixels.
struct BBox {
  int left = 0, top = 0, right = 0, bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
};

class Canvas {
 public:
  Canvas(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  // False outside the frame.
  bool pixel(int x, int y) const;

  void clear();
  void point(int x, int y, Color color = Color::White);
  // One pixel wide, both end points included.
  void line(int x0, int y0, int x1, int y1, Color color = Color::White);
  // Filled, both corners included.
  void rectangle(int x0, int y0, int x1, int y1, Color fill = Color::White);
  // The origin is the left edge of the text on the font's ascender line.
  void text(int x, int y, std::string_view utf8, const Font& font, Color color = Color::White);

  // The box around the glyphs of every text on the frame, as far as the frame shows them (right and
  // bottom exclusive), since the last clear; 0 by 0 when there is none. A picture moved on the glass
  // keeps this box on it, so that moving never cuts a text.
  BBox texts() const { return texts_; }

 private:
  int width_;
  int height_;
  std::vector<uint8_t> pixels_;  // one byte per pixel, row-major
  BBox texts_;
};

// Bounding box of a text with its origin at (0, 0); an empty text measures 0 by 0.
BBox text_bbox(std::string_view utf8, const Font& font);

}  // namespace ostrel
