// Placeholder: the screens are being built.
#include "screens.h"

namespace ostrel {
MarqueeWindow marquee_window(std::string_view text, int, int pos) { return {std::string(text), pos}; }
void draw_splash_screen(Canvas&) {}
void draw_idle_screen(Canvas&) {}
void draw_status_screen(Canvas&, const StatusValues&, MarqueePositions&) {}
void draw_wifi_bars(Canvas&, int) {}
}  // namespace ostrel
