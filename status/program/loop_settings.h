// The loop's pace, its holds, the idle screen and the panel's care.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config.h"

namespace ostrel {

inline constexpr double UPDATE_INTERVAL = 0.25;  // seconds between frames
inline constexpr double ACTIVITY_HOLD = 0.8;     // a short RX or TX stays on screen this long
inline constexpr double BOOT_SPLASH_DURATION = 6.0;

// What the night does to the panel: nothing, contrast 1, or the panel asleep.
enum class NightMode { none, dim, off };

// "", "dim", "off": as the configuration names the modes.
const char* night_mode_name(NightMode mode);

// A time of the local day, in minutes from midnight (0 to 1439).
struct TimeOfDay {
  int minutes = 0;
  bool operator==(const TimeOfDay&) const = default;
};

// "07:30"; read from "HH:MM" or "H:MM", 00:00 to 23:59, with blanks around it allowed.
std::string time_of_day_text(TimeOfDay time);
std::optional<TimeOfDay> time_of_day_from(std::string_view text);

inline constexpr long MAX_SCREEN_OFF_AFTER = 7 * 24 * 3600;  // a week

// The member initialisers are the built-in defaults.
struct LoopSettings {
  bool idle_screen_enabled = false;
  long idle_screen_timeout = DEFAULT_IDLE_TIMEOUT;  // seconds without RX or TX
  // The panel's care; the defaults keep the picture as it always was.
  NightMode night_mode = NightMode::none;
  TimeOfDay night_start{23 * 60};  // the night runs from start up to end, across midnight when
  TimeOfDay night_end{7 * 60};     // end comes first; equal times make no night
  long screen_off_after = 0;       // seconds without RX or TX before the panel sleeps; 0: never
  bool pixel_shift = false;
};

// The values in force, set at start; tests change them through edit_loop_settings().
const LoopSettings& loop_settings();
LoopSettings& edit_loop_settings();

}  // namespace ostrel
