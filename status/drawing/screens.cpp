/*
 * Draws the splash, idle and status screens into a Canvas that the caller provides. Everything
 * shown arrives as arguments, and nothing is remembered here between frames: the caller keeps the
 * marquee positions and passes them in again, and draw_status_screen moves them on. Long texts go
 * through draw_marquee, which takes the visible part from marquee_window, while other texts are
 * cut to a number of characters or centred by their measured width.
 */
#include "screens.h"

#include <algorithm>

#include "font.h"
#include "text.h"

namespace ostrel {

namespace {

constexpr int RIGHT_X = DIV_X + 2;
constexpr size_t IP_WINDOW = 11;      // the room between the clock and the Wi-Fi glyph
constexpr size_t COLUMN_WINDOW = 14;  // the right column up to the frame's edge
constexpr size_t BOTTOM_WINDOW = 24;  // the frame's width

// Division by two rounded toward minus infinity, as centring needs for texts wider than the frame.
int floor_half(int value) { return value >= 0 ? value / 2 : -((1 - value) / 2); }

// A text wider than the frame gets a negative x and runs over both edges: width 131 leaves -3,
// which is halved down to -2.
int centred_x(int width) { return floor_half(WIDTH - width); }

const Font& or_default(const Font* font) { return font ? *font : default_font(); }

std::string joined_callsigns(const std::vector<std::string>& nodes, const CallsignOf& callsign_of) {
  std::string text;
  for (const std::string& node : nodes) {
    if (!text.empty()) text += ", ";
    text += callsign_of(node);
  }
  return text;
}

// "Linked: ", or with many links "Linked (387): ", so that a hub's hundreds of names, which take
// minutes to pass, begin with how many they are.
std::string linked_label(const StatusValues& values) {
  // The larger count wins, so an unknown linked_count of 0 does not hide the links: 30 remotes and
  // 0 give "Linked (30): ", while a count of exactly 20 keeps the plain label.
  const size_t count = std::max(values.remotes.size(), values.linked_count);
  if (values.remotes.empty() || count <= COUNTED_LINKS) return "Linked: ";
  return "Linked (" + std::to_string(count) + "): ";
}

// Draws a text that scrolls through a window of `width` characters when it is longer than that,
// and advances the marquee position only then.
void draw_marquee(Canvas& frame, int x, int y, std::string_view text, size_t width, int& pos) {
  if (utf8_length(text) <= width) {
    frame.text(x, y, text, default_font());
    return;
  }
  // A position left over from a longer text may lie past this one; the window is then empty for
  // one frame, and next_pos is back in range.
  MarqueeWindow window = marquee_window(text, static_cast<int>(width), pos);
  pos = window.next_pos;
  frame.text(x, y, window.text, default_font());
}

}  // namespace

// For the 12 characters "ABCDEFGHIJKL", width 11 and position 10 show "KL   ABCDEF". The cycle is
// 15, so position 14 is followed by 0.
MarqueeWindow marquee_window(std::string_view text, int width, int pos) {
  const int length = static_cast<int>(utf8_length(text));
  const int cycle = length + 3;
  // The window reads from the cycle text: the text, three blanks, the text again.
  std::string shown;
  int index = 0;
  auto take = [&](std::string_view part) {
    for (size_t i = 0; i < part.size();) {
      size_t start = i;
      next_code_point(part, i);
      if (index >= pos && index < pos + width) shown.append(part.substr(start, i - start));
      ++index;
    }
  };
  if (width > 0 && pos >= 0 && pos < length * 2 + 3) {
    take(text);
    take("   ");
    take(text);
  }
  // The cycle is at least 3, so an empty text does not divide by zero. A negative remainder is
  // lifted into range: position -5 with cycle 15 gives -4, then 11.
  int next = (pos + 1) % cycle;
  if (next < 0) next += cycle;
  return {std::move(shown), next};
}

void draw_splash_screen(Canvas& frame, const ScreenConfig& config) {
  const std::string_view lines[] = {"Ostrel", "V3", config.frequency};
  BBox boxes[3];
  int total = 4;  // two gaps of 2 px
  for (int i = 0; i < 3; ++i) {
    boxes[i] = text_bbox(lines[i], default_font());
    total += boxes[i].height();
  }
  // Three lines of 7 px and the gaps total 25, so drawing starts at y 19; a block taller than the
  // frame starts at 0.
  int y = std::max(0, floor_half(HEIGHT - total));
  for (int i = 0; i < 3; ++i) {
    frame.text(std::max(0, centred_x(boxes[i].width())), y, lines[i], default_font());
    y += boxes[i].height() + 2;
  }
}

void draw_idle_screen(Canvas& frame, const ScreenConfig& config) {
  const Font& small = or_default(config.idle_small_font);
  constexpr std::string_view title = "Ostrel V3";
  frame.text(centred_x(text_bbox(title, small).width()), 1, title, small);

  std::string_view callsign = utf8_prefix(config.callsign, 20);
  if (callsign.empty()) callsign = "MYCALL";
  const Font& big = or_default(config.idle_callsign_font);
  int width = text_bbox(callsign, big).width();
  if (config.idle_callsign_font) {
    // Drops one character at a time until the text is at most 124 px wide or a single character is
    // left. With the default face as fallback the text is not shortened this way.
    for (size_t length = utf8_length(callsign); length > 1 && width > WIDTH - 4;) {
      callsign = utf8_prefix(callsign, --length);
      width = text_bbox(callsign, big).width();
    }
  }
  frame.text(centred_x(width), 20, callsign, big);
}

void draw_wifi_bars(Canvas& frame, int strength) {
  // The limits are exclusive: 80 lights four bars and 5 lights none.
  const int lit = strength > 80   ? 5
                  : strength > 60 ? 4
                  : strength > 40 ? 3
                  : strength > 20 ? 2
                  : strength > 5  ? 1
                                  : 0;
  for (int i = 0; i < 5; ++i) {
    const int x = 110 + 3 * i;
    if (i < lit)
      frame.rectangle(x, 10 - (i + 1) * 2, x + 1, 10);
    else
      frame.point(x, 10);
  }
}

void draw_status_screen(Canvas& frame, const ScreenConfig& config, const StatusValues& values,
                        const CallsignOf& callsign_of, MarqueePositions& positions) {
  const Font& font = default_font();

  char clock[8] = "--:--";
  if (values.local_time) std::strftime(clock, sizeof clock, "%H:%M", &*values.local_time);
  frame.text(0, 0, clock, font);
  draw_marquee(frame, 40, 0, "IP: " + values.ip, IP_WINDOW, positions.top_scroll_pos);
  if (values.wifi) draw_wifi_bars(frame, *values.wifi);
  frame.line(0, 12, WIDTH - 1, 12);
  frame.line(DIV_X, 12, DIV_X, 52);

  frame.text(LEFT_X, 14, utf8_prefix(config.callsign, 16), font);
  frame.text(LEFT_X, 28, std::string(config.node_number) + (config.high_power ? " H" : " L"), font);
  const std::string& fault = values.service_fault;
  const std::string_view state_word = values.service_status == "active" ? "ACTIVE" : "INACTIVE";
  frame.text(LEFT_X, 40, fault.empty() ? state_word : std::string_view(fault), font);

  // Asked once per frame and shared by the right column and the bottom line.
  const std::string linked = joined_callsigns(values.remotes, callsign_of);
  // A keyed node is preferred to one that is merely linked. The pointer refers into `values`,
  // which outlives this call.
  const std::string* chosen = !values.keyed.empty()     ? &values.keyed.front()
                              : !values.remotes.empty() ? &values.remotes.front()
                                                        : nullptr;
  // Deferred, so the branches that do not name the chosen node skip this lookup.
  auto chosen_callsign = [&] { return chosen ? callsign_of(*chosen) : std::string("None"); };

  if (values.effective_rx || values.effective_tx) {
    const bool rx = values.effective_rx;
    frame.text(RIGHT_X, 14, rx ? "Remote TX" : "Remote RX", font);
    if (rx && values.remotes.size() > 1)
      draw_marquee(frame, RIGHT_X, 26, linked, COLUMN_WINDOW, positions.remote_scroll_pos);
    else
      frame.text(RIGHT_X, 26, utf8_prefix(chosen_callsign(), COLUMN_WINDOW), font);
    // The box has to come first, because its label is drawn over it in black.
    frame.rectangle(DIV_X, 38, WIDTH - 1, 50);
    frame.text(RIGHT_X, 40, rx ? "LOCAL RX" : "LOCAL TX", font, Color::Black);
  } else {
    frame.text(RIGHT_X, 14, "Ostrel", font);
    frame.text(RIGHT_X, 26, "V3", font);
    frame.text(RIGHT_X, 38, utf8_prefix(config.frequency, COLUMN_WINDOW), font);
  }

  frame.line(0, 52, WIDTH - 1, 52);
  const std::string bottom = linked_label(values) + (values.remotes.empty() ? std::string("None") : linked);
  // A single remote is drawn without scrolling, however long the line is, and scroll_pos then
  // stays as it was.
  if (values.remotes.size() > 1)
    draw_marquee(frame, 0, 54, bottom, BOTTOM_WINDOW, positions.scroll_pos);
  else
    frame.text(0, 54, bottom, font);
}

}  // namespace ostrel
