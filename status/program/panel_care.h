// The care an always-on OLED needs: its contrast, dimmed or asleep at night, asleep after a quiet
// spell, and the picture moved a pixel at a time so that no line or label stays lit around the clock.
// Decided anew in every cycle from the loop's state, the local time and the frame just drawn; the
// driver sends a command only when something changes.
#pragma once
#include <cstdint>
#include <ctime>
#include <optional>

#include "canvas.h"
#include "loop_settings.h"
#include "main_loop.h"
#include "ssd1306.h"

namespace ostrel {

inline constexpr double NIGHT_WAKE_HOLD = 30.0;  // seconds a night panel stays woken after held RX or TX
inline constexpr uint8_t NIGHT_DIM_CONTRAST = 1;
inline constexpr double PIXEL_SHIFT_INTERVAL = 180.0;  // seconds on each position of the path

struct PanelCare {
  bool asleep = false;
  uint8_t contrast = DEFAULT_CONTRAST;
  PictureOffset offset;
};

// Whether the local time lies in the night from `start` up to `end`; the night crosses midnight when
// `end` comes first, and equal times make no night.
bool in_night(TimeOfDay start, TimeOfDay end, const std::tm& local);

// The picture's place `since_start` seconds after the loop began: the positions within one pixel of
// home, in x and y, that keep every text of `frame` on the glass as far as it shows at home (a text
// that would be whole stays whole), walked around their border one pixel per step,
// PIXEL_SHIFT_INTERVAL on each.
PictureOffset pixel_shift_offset(const Canvas& frame, double since_start);

// What the panel gets this cycle: `screen` is the one drawn into `frame`, `now` the loop's clock.
// `local` is none while the wall clock cannot be believed: then there is no night.
PanelCare panel_care(const LoopState& state, double now, const std::optional<std::tm>& local, Screen screen,
                     const Canvas& frame);

}  // namespace ostrel
