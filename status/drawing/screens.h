// The three screens: the start-up splash, the idle screen and the status screen.
#pragma once
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "canvas.h"

namespace ostrel {

class Font;

inline constexpr int WIDTH = 128;
inline constexpr int HEIGHT = 64;
inline constexpr int DIV_X = 51;  // whole part of 128 * 0.4
inline constexpr int LEFT_X = 2;  // where the left column's texts begin

// The configured values that the screens show, in their text forms.
struct ScreenConfig {
  std::string_view callsign;
  std::string_view node_number;
  std::string_view frequency;
  bool high_power = false;                   // the power letter: "H", else "L"
  const Font* idle_callsign_font = nullptr;  // absent: the default face
  const Font* idle_small_font = nullptr;
};

// A node's callsign, never empty. The status screen asks for every node it names, in every frame.
using CallsignOf = std::function<std::string(const std::string& node)>;

// What one status frame shows, besides the configuration values.
struct StatusValues {
  std::optional<std::tm> local_time;  // none until the wall clock can be believed: "--:--"
  std::string ip;  // "No IP" when there is none
  std::optional<int> wifi;  // none: no wireless interface, and no glyph
  std::string service_status;
  // What the service line says when the service runs but Asterisk is not ready for a known reason,
  // or the service is starting; empty: "ACTIVE" when service_status is "active", else "INACTIVE".
  std::string service_fault;
  bool effective_rx = false;
  bool effective_tx = false;
  std::vector<std::string> remotes;  // the direct links first, then the nodes behind them
  std::vector<std::string> keyed;
  // How many nodes the links reach as app_rpt counts them, direct and beyond; 0 when not known.
  // The bottom line counts this or the nodes of remotes, whichever are more.
  size_t linked_count = 0;
};

// With more linked nodes than this, the bottom line begins with their count.
inline constexpr size_t COUNTED_LINKS = 20;

// The marquee positions kept by the main loop for its whole run.
struct MarqueePositions {
  int top_scroll_pos = 0;
  int remote_scroll_pos = 0;
  int scroll_pos = 0;
};

struct MarqueeWindow {
  std::string text;  // what to show
  int next_pos;      // the position for the next frame
};

// Lengths and windows count characters (UTF-8 code points), not bytes.
MarqueeWindow marquee_window(std::string_view text, int width, int pos);

void draw_splash_screen(Canvas& frame, const ScreenConfig& config);
void draw_idle_screen(Canvas& frame, const ScreenConfig& config);
void draw_status_screen(Canvas& frame, const ScreenConfig& config, const StatusValues& values,
                        const CallsignOf& callsign_of, MarqueePositions& positions);
void draw_wifi_bars(Canvas& frame, int strength);

}  // namespace ostrel
