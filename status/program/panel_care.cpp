#include "panel_care.h"

#include <array>
#include <cmath>

#include "panel_settings.h"

namespace ostrel {

namespace {

// The offsets a frame may take along one axis: one pixel either way, unless a text touches that
// edge. `low` and `high` are the text box's first and last-plus-one pixel, `size` the frame's.
struct Span {
  int low, high;
};
Span free_span(int low, int high, int size, bool has_text) {
  if (!has_text) return {-1, 1};
  return {low >= 1 ? -1 : 0, high <= size - 1 ? 1 : 0};
}

// The border of the rectangle of allowed offsets, clockwise from its top left, each position one
// pixel from the next and the last one from the first. A rectangle one position wide or high is
// walked there and back.
struct Path {
  std::array<PictureOffset, 8> positions;
  int length = 0;
  void add(int dx, int dy) { positions[static_cast<size_t>(length++)] = {dx, dy}; }
};
Path border_path(Span x, Span y) {
  Path path;
  if (x.low == x.high || y.low == y.high) {
    for (int dx = x.low; dx <= x.high; ++dx)
      for (int dy = y.low; dy <= y.high; ++dy) path.add(dx, dy);
    // Back through the middle of a run of three, so the last step is one pixel too.
    if (path.length == 3) path.add(path.positions[1].dx, path.positions[1].dy);
    return path;
  }
  for (int dx = x.low; dx < x.high; ++dx) path.add(dx, y.low);
  for (int dy = y.low; dy < y.high; ++dy) path.add(x.high, dy);
  for (int dx = x.high; dx > x.low; --dx) path.add(dx, y.high);
  for (int dy = y.high; dy > y.low; --dy) path.add(x.low, dy);
  return path;
}

}  // namespace

bool in_night(TimeOfDay start, TimeOfDay end, const std::tm& local) {
  const int minute = local.tm_hour * 60 + local.tm_min;
  if (start.minutes <= end.minutes) return minute >= start.minutes && minute < end.minutes;
  return minute >= start.minutes || minute < end.minutes;
}

PictureOffset pixel_shift_offset(const Canvas& frame, double since_start) {
  const BBox texts = frame.texts();
  const bool has_text = texts.width() > 0;
  const Path path = border_path(free_span(texts.left, texts.right, frame.width(), has_text),
                                free_span(texts.top, texts.bottom, frame.height(), has_text));
  const auto step = static_cast<long long>(std::floor(std::max(0.0, since_start) / PIXEL_SHIFT_INTERVAL));
  return path.positions[static_cast<size_t>(step % path.length)];
}

PanelCare panel_care(const LoopState& state, double now, const std::optional<std::tm>& local, Screen screen,
                     const Canvas& frame) {
  const LoopSettings& s = loop_settings();
  PanelCare care;
  care.contrast = static_cast<uint8_t>(panel_settings().contrast);
  if (s.pixel_shift) care.offset = pixel_shift_offset(frame, now - state.app_start);
  // The splash is shown as by day, so that a start can be seen at any hour.
  if (screen == Screen::Splash) return care;
  // A clock not yet set (1970, or the time it last saved) would put the night anywhere: the panel
  // stays as by day until the clock is synchronised.
  if (now - state.last_held >= NIGHT_WAKE_HOLD && local && in_night(s.night_start, s.night_end, *local)) {
    if (s.night_mode == NightMode::dim) care.contrast = NIGHT_DIM_CONTRAST;
    if (s.night_mode == NightMode::off) care.asleep = true;
  }
  // Counted like the idle time-out, from the loop's start when there has been no RX or TX.
  if (s.screen_off_after > 0 && now - state.last_radio_activity >= static_cast<double>(s.screen_off_after))
    care.asleep = true;
  return care;
}

}  // namespace ostrel
