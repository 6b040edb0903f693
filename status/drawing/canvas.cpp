/*
 * Draws points, lines, filled boxes and text into a frame of one byte per pixel, clipped at the
 * edges. Text is walked one code point at a time: each glyph is placed from a pen and a baseline,
 * then the pen moves by its advance. text_bbox() makes the same walk without drawing, so a change
 * of placement must be made in both.
 */
#include "canvas.h"

#include "font.h"
#include "text.h"

#include <algorithm>
#include <cstdlib>

namespace ostrel {

namespace {

BBox united(const BBox& a, const BBox& b) {
  return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
          std::max(a.bottom, b.bottom)};
}

}  // namespace

Canvas::Canvas(int width, int height)
    : width_(width), height_(height), pixels_(static_cast<size_t>(width * height), 0) {}

bool Canvas::pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return false;
  return pixels_[static_cast<size_t>(y * width_ + x)] != 0;
}

void Canvas::clear() {
  std::fill(pixels_.begin(), pixels_.end(), 0);
  texts_ = {};
}

void Canvas::point(int x, int y, Color color) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  pixels_[static_cast<size_t>(y * width_ + x)] = static_cast<uint8_t>(color);
}

void Canvas::line(int x0, int y0, int x1, int y1, Color color) {
  // Bresenham, both ends included.
  int dx = std::abs(x1 - x0), sx = x0 < x1 ? 1 : -1;
  int dy = -std::abs(y1 - y0), sy = y0 < y1 ? 1 : -1;
  // The error is tested against both axes, so one turn can step diagonally: (0, 0) to (4, 2)
  // starts with err 2 and plots (0,0), (1,1), (2,1), (3,2), (4,2).
  int err = dx + dy;
  for (;;) {
    point(x0, y0, color);
    if (x0 == x1 && y0 == y1) break;
    // Taken once before either step, so that both tests see the same error.
    int e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x0 += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y0 += sy;
    }
  }
}

void Canvas::rectangle(int x0, int y0, int x1, int y1, Color fill) {
  // Corners may come in any order. A box wholly outside gives an empty range (x 130 to 140 on a
  // width of 128: left 130, right 127), so the loops need no bounds check.
  int left = std::max(std::min(x0, x1), 0), right = std::min(std::max(x0, x1), width_ - 1);
  int top = std::max(std::min(y0, y1), 0), bottom = std::min(std::max(y0, y1), height_ - 1);
  for (int y = top; y <= bottom; ++y)
    for (int x = left; x <= right; ++x)
      pixels_[static_cast<size_t>(y * width_ + x)] = static_cast<uint8_t>(fill);
}

void Canvas::text(int x, int y, std::string_view utf8, const Font& font, Color color) {
  const int baseline = y + font.ascender();
  int pen = x;
  BBox ink;
  bool inked = false;
  for (size_t i = 0; i < utf8.size();) {
    const Glyph& glyph = font.glyph(next_code_point(utf8, i));
    const int left = pen + glyph.left, top = baseline - glyph.top;
    if (glyph.width > 0 && glyph.rows > 0) {
      const BBox box{left, top, left + glyph.width, top + glyph.rows};
      ink = inked ? united(ink, box) : box;
      inked = true;
    }
    // The glyph columns that fall inside the frame: with width 128, a glyph 8 wide at left 124
    // draws columns 0 to 3, and at left -3 it starts at column 3.
    const int col0 = std::max(0, -left), col1 = std::min(glyph.width, width_ - left);
    const int row0 = std::max(0, -top), row1 = std::min(glyph.rows, height_ - top);
    for (int row = row0; row < row1; ++row) {
      const uint8_t* bits = glyph.bits.data() + row * glyph.width;
      uint8_t* out = pixels_.data() + (top + row) * width_ + left;
      for (int col = col0; col < col1; ++col)
        if (bits[col]) out[col] = static_cast<uint8_t>(color);
    }
    pen += glyph.advance;
  }
  if (!inked) return;
  const BBox shown{std::max(ink.left, 0), std::max(ink.top, 0), std::min(ink.right, width_),
                   std::min(ink.bottom, height_)};
  if (shown.width() <= 0 || shown.height() <= 0) return;
  // Width 0 means no text yet, which holds because empty boxes returned above. Colour plays no
  // part, and later drawing over a text does not shrink the box.
  texts_ = texts_.width() == 0 ? shown : united(texts_, shown);
}

// The box spans the inked pixels and the pen's run from the origin to the end of the last advance,
// so a text's width includes its spacing (what centring needs), while top and bottom follow the ink
// alone, measured down from the ascender line. Right and bottom are exclusive. A text without ink
// (blanks) is 0 high.
BBox text_bbox(std::string_view utf8, const Font& font) {
  if (utf8.empty()) return {};
  BBox box;
  bool inked = false;
  int pen = 0;
  for (size_t i = 0; i < utf8.size();) {
    const Glyph& glyph = font.glyph(next_code_point(utf8, i));
    if (glyph.width > 0 && glyph.rows > 0) {
      const int left = pen + glyph.left, top = font.ascender() - glyph.top;
      // The first ink sets top and bottom outright; the initial zeros would otherwise pull the top
      // up to the ascender line.
      if (!inked) {
        box.top = top;
        box.bottom = top + glyph.rows;
        inked = true;
      }
      // Left starts at 0, the origin, so only ink reaching left of it moves this edge.
      box.left = std::min(box.left, left);
      box.right = std::max(box.right, left + glyph.width);
      box.top = std::min(box.top, top);
      box.bottom = std::max(box.bottom, top + glyph.rows);
    }
    pen += glyph.advance;
  }
  box.right = std::max(box.right, pen);
  return box;
}

}  // namespace ostrel
