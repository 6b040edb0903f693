/*
 * Draws into a buffer of one byte per pixel, row after row, so (x, y) lies at y * width_ + x. line
 * plots through point, which drops what falls outside, while rectangle clips its corners first and
 * then writes to the buffer directly.
 */
#include "canvas.h"

#include <algorithm>
#include <cstdlib>

namespace ostrel {

Canvas::Canvas(int width, int height)
    : width_(width), height_(height), pixels_(static_cast<size_t>(width * height), 0) {}

bool Canvas::pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return false;
  return pixels_[static_cast<size_t>(y * width_ + x)] != 0;
}

void Canvas::clear() { std::fill(pixels_.begin(), pixels_.end(), 0); }

void Canvas::point(int x, int y, Color color) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  pixels_[static_cast<size_t>(y * width_ + x)] = static_cast<uint8_t>(color);
}

void Canvas::line(int x0, int y0, int x1, int y1, Color color) {
  // Bresenham, both ends included.
  int dx = std::abs(x1 - x0), sx = x0 < x1 ? 1 : -1;
  int dy = -std::abs(y1 - y0), sy = y0 < y1 ? 1 : -1;
  // From (0,0) to (3,1), dx is 3, dy is -1 and err starts at 2; the points are (0,0), (1,0),
  // (2,1), (3,1).
  int err = dx + dy;
  for (;;) {
    point(x0, y0, color);
    if (x0 == x1 && y0 == y1) break;
    int e2 = 2 * err;
    if (e2 >= dy) { err += dy; x0 += sx; }
    if (e2 <= dx) { err += dx; y0 += sy; }
  }
}

void Canvas::rectangle(int x0, int y0, int x1, int y1, Color fill) {
  // The corners may come in either order. A rectangle wholly outside leaves left > right or top >
  // bottom, so the loops draw nothing.
  int left = std::max(std::min(x0, x1), 0), right = std::min(std::max(x0, x1), width_ - 1);
  int top = std::max(std::min(y0, y1), 0), bottom = std::min(std::max(y0, y1), height_ - 1);
  for (int y = top; y <= bottom; ++y)
    for (int x = left; x <= right; ++x) pixels_[static_cast<size_t>(y * width_ + x)] = static_cast<uint8_t>(fill);
}

// Placeholder until the font layer lands.
void Canvas::text(int, int, std::string_view, const Font&, Color) {}
BBox text_bbox(std::string_view, const Font&) { return {}; }

}  // namespace ostrel
