// The three screens: the start-up splash, the idle screen and the status screen.
#pragma once
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "canvas.h"

namespace ostrel {

// What one status frame shows, besides the configuration values.
struct StatusValues {
  std::tm local_time{};
  std::string ip;  // "No IP" when there is none
  int wifi = 0;
  std::string service_status;
  bool effective_rx = false;
  bool effective_tx = false;
  std::vector<std::string> remotes;
  std::vector<std::string> keyed;
};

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

void draw_splash_screen(Canvas& frame);
void draw_idle_screen(Canvas& frame);
void draw_status_screen(Canvas& frame, const StatusValues& values, MarqueePositions& positions);
void draw_wifi_bars(Canvas& frame, int strength);

}  // namespace ostrel
