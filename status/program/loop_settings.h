// The loop's pace, its holds and the idle screen.
#pragma once

#include "config.h"

namespace ostrel {

inline constexpr double UPDATE_INTERVAL = 0.25;      // seconds between frames
inline constexpr double ACTIVITY_HOLD = 0.8;         // a short RX or TX stays on screen this long
inline constexpr double BOOT_SPLASH_DURATION = 6.0;

// The member initialisers are the built-in defaults.
struct LoopSettings {
  bool idle_screen_enabled = false;
  long idle_screen_timeout = DEFAULT_IDLE_TIMEOUT;  // seconds without RX or TX
};

// The values in force, set at start; tests change them through edit_loop_settings().
const LoopSettings& loop_settings();
LoopSettings& edit_loop_settings();

}  // namespace ostrel
