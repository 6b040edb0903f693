/*
 * Holds the one settings object that readers and editors share, and converts night modes and times
 * of day to and from configuration text.
 */
#include "loop_settings.h"

#include <cstdio>

#include "text.h"

namespace ostrel {

namespace {
LoopSettings current_settings;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

const LoopSettings& loop_settings() { return current_settings; }
LoopSettings& edit_loop_settings() { return current_settings; }

const char* night_mode_name(NightMode mode) {
  switch (mode) {
    case NightMode::dim: return "dim";
    case NightMode::off: return "off";
    case NightMode::none: break;
  }
  return "";
}

std::string time_of_day_text(TimeOfDay time) {
  char text[8];
  // Hours wrap at 24, so 1440 minutes prints as 00:00.
  std::snprintf(text, sizeof text, "%02d:%02d", time.minutes / 60 % 24, time.minutes % 60);
  return text;
}

std::optional<TimeOfDay> time_of_day_from(std::string_view text) {
  text = trim(text);
  const size_t colon = text.find(':');
  // A missing colon gives npos, which fails here too; passing means "7:30" or "07:30" in length,
  // keeping the indexing below in range.
  if (colon < 1 || colon > 2 || text.size() != colon + 3) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i)
    if (i != colon && !is_digit(text[i])) return std::nullopt;
  const int hours = colon == 1 ? text[0] - '0' : (text[0] - '0') * 10 + (text[1] - '0');
  const int minutes = (text[colon + 1] - '0') * 10 + (text[colon + 2] - '0');
  if (hours > 23 || minutes > 59) return std::nullopt;
  // "07:30" gives 7 * 60 + 30 = 450.
  return TimeOfDay{hours * 60 + minutes};
}

}  // namespace ostrel
