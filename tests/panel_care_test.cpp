// The panel's care as pure decisions: the night window, and the pixel shift's path with the rule that
// a shift never cuts a text that the frame shows whole.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "canvas.h"
#include "font.h"
#include "panel_care.h"
#include "screens.h"

namespace ostrel {
namespace {

// Fields other than the hour and minute stay zero, so a result serves only as a time of day, not
// as a date.
std::tm at(int hour, int minute) {
  std::tm tm{};
  tm.tm_hour = hour;
  tm.tm_min = minute;
  return tm;
}

// The start minute is night and the end minute is already day: 23:00 to 07:00 covers 23:00 and
// 06:59 but not 07:00. When the start is later than the end, the window wraps past midnight. Equal
// times give an empty window, not a whole day, so 08:00 to 08:00 is day even at 08:00.
TEST(PanelCareNight, TheWindowRunsFromItsStartUpToItsEndAcrossMidnight) {
  struct Case {
    int start, end;  // minutes of the day
    int hour, minute;
    bool night;
  } cases[] = {
      {23 * 60, 7 * 60, 22, 59, false}, {23 * 60, 7 * 60, 23, 0, true},  {23 * 60, 7 * 60, 0, 0, true},
      {23 * 60, 7 * 60, 6, 59, true},   {23 * 60, 7 * 60, 7, 0, false},  {23 * 60, 7 * 60, 12, 0, false},
      {60, 5 * 60, 0, 59, false},       {60, 5 * 60, 1, 0, true},        {60, 5 * 60, 4, 59, true},
      {60, 5 * 60, 5, 0, false},        {8 * 60, 8 * 60, 8, 0, false},   {8 * 60, 8 * 60, 20, 0, false},
      {0, 24 * 60 - 1, 23, 58, true},   {0, 24 * 60 - 1, 23, 59, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(in_night({c.start}, {c.end}, at(c.hour, c.minute)), c.night)
        << time_of_day_text({c.start}) << "-" << time_of_day_text({c.end}) << " at " << c.hour << ":"
        << c.minute;
  }
}

// The hour may have one digit and blanks may surround the text, but the minutes need two digits
// and nothing may follow them. "7:05" gives 7 * 60 + 5 = 425.
TEST(PanelCareNight, TimesReadAsHoursAndMinutes) {
  const std::pair<const char*, int> good[] = {{"00:00", 0}, {"7:05", 425}, {" 23:59 ", 1439}, {"07:30", 450}};
  for (auto [text, minutes] : good) {
    // This has to be an ASSERT, because the next line dereferences the result, which is empty for
    // a refused text.
    ASSERT_TRUE(time_of_day_from(text)) << text;
    EXPECT_EQ(time_of_day_from(text)->minutes, minutes) << text;
  }
  for (const char* bad :
       {"24:00", "12:60", "1230", "12:3", "123:00", ":30", "ab:cd", "", "12:30:00", "-1:30"})
    EXPECT_FALSE(time_of_day_from(bad)) << bad;
  // Writing pads the hour to two digits: 450 is 7 * 60 + 30, hence "07:30".
  EXPECT_EQ(time_of_day_text({450}), "07:30");
}

// The status screen of a quiet node at a time of day.
Canvas quiet_status(int hour, int minute) {
  Canvas frame(WIDTH, HEIGHT);
  ScreenConfig config;
  config.callsign = "N0CALL";
  config.node_number = "41234";
  config.frequency = "145.000";
  StatusValues values;
  values.local_time = at(hour, minute);
  values.ip = "192.168.1.20";
  values.service_status = "active";
  // Fresh positions on each call keep scroll state from passing between frames, so the picture
  // depends on the hour and minute alone.
  MarqueePositions positions;
  draw_status_screen(
      frame, config, values, [](const std::string&) { return std::string("X"); }, positions);
  return frame;
}

// Collects the offset of `steps` successive intervals. The + 1 samples inside each interval
// instead of on its boundary, where the position changes.
std::vector<std::pair<int, int>> walk(const Canvas& frame, int steps) {
  std::vector<std::pair<int, int>> out;
  for (int k = 0; k < steps; ++k) {
    const PictureOffset o = pixel_shift_offset(frame, k * PIXEL_SHIFT_INTERVAL + 1);
    out.emplace_back(o.dx, o.dy);
  }
  return out;
}

// The expected path is the ring of offsets around the resting place, less those that would cut a
// text. By day dy = 1 is ruled out, so the ring closes through (0,0) with six positions. In the
// evening dx = -1 would also push column 0 off the glass, which leaves four. A blank frame keeps
// all eight and never rests at (0,0).
TEST(PixelShift, ThePictureWalksTheFreeBorderOnePixelAtATime) {
  using P = std::vector<std::pair<int, int>>;
  struct Case {
    const char* name;
    Canvas frame;
    P path;  // one round
  } cases[] = {
      // The bottom line's letters stand on the last row, so the status screen never moves down.
      {"status by day", quiet_status(13, 5), P{{-1, -1}, {0, -1}, {1, -1}, {1, 0}, {0, 0}, {-1, 0}}},
      // From 20:00 the clock's first digit stands in the first column.
      {"status in the evening", quiet_status(20, 5), P{{0, -1}, {1, -1}, {1, 0}, {0, 0}}},
      {"no text", Canvas(WIDTH, HEIGHT),
       P{{-1, -1}, {0, -1}, {1, -1}, {1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = static_cast<int>(c.path.size());
    // Two rounds are walked so that the second half can show the path repeating after n intervals.
    const P walked = walk(c.frame, 2 * n);
    EXPECT_EQ(P(walked.begin(), walked.begin() + n), c.path);
    EXPECT_EQ(P(walked.begin() + n, walked.end()), c.path) << "a closed path";
    for (int k = 0; k < 2 * n; ++k) {
      const auto [x0, y0] = walked[static_cast<size_t>(k)];
      // The modulo compares the last position with the first, so the step that closes the round is
      // checked too.
      const auto [x1, y1] = walked[static_cast<size_t>((k + 1) % (2 * n))];
      // A sum of 1 rules out both a diagonal move and standing still.
      EXPECT_EQ(std::abs(x1 - x0) + std::abs(y1 - y0), 1) << "step " << k;
    }
  }
  // A position lasts its interval, counted from the loop's start.
  const Canvas frame = quiet_status(13, 5);
  EXPECT_EQ(pixel_shift_offset(frame, 0), (PictureOffset{-1, -1}));
  EXPECT_EQ(pixel_shift_offset(frame, PIXEL_SHIFT_INTERVAL - 0.01), (PictureOffset{-1, -1}));
  // The boundary belongs to the next position: just before it the offset is still (-1,-1), exactly
  // on it (0,-1).
  EXPECT_EQ(pixel_shift_offset(frame, PIXEL_SHIFT_INTERVAL), (PictureOffset{0, -1}));
}

// Every screen at every position of its path: whatever leaves the glass is a line, a box or the
// Wi-Fi glyph (which may lose an edge); never a pixel of a text, whole or already cut at an edge.
TEST(PixelShift, EveryWholeTextStaysWholeAtEveryPosition) {
  // Both corners are inclusive, so {0, 12, 127, 12} is a line one pixel high.
  struct Rect {
    int x0, y0, x1, y1;
    bool has(int x, int y) const { return x >= x0 && x <= x1 && y >= y0 && y <= y1; }
  };
  const std::vector<Rect> status_shapes = {
      {0, 12, 127, 12}, {0, 52, 127, 52}, {110, 0, 124, 10}, {51, 38, 127, 50}};

  // The configurations hold bare pointers to these fonts, so both must live until the last case
  // has been drawn.
  const FontPtr bold18 = load_font(18), bold9 = load_font(9);
  auto config_with = [&](std::string_view callsign, std::string_view frequency, bool fonts) {
    ScreenConfig config;
    config.callsign = callsign;
    config.node_number = "41234";
    config.frequency = frequency;
    config.high_power = true;
    config.idle_callsign_font = fonts ? bold18.get() : nullptr;
    config.idle_small_font = fonts ? bold9.get() : nullptr;
    return config;
  };
  auto status = [&](ScreenConfig config, int hour, bool rx, bool tx, std::vector<std::string> remotes,
                    int wifi) {
    // Captures by value, since the parameters of `status` are gone by the time the case is drawn.
    return [=](Canvas& frame) {
      StatusValues values;
      values.local_time = at(hour, 59);
      values.ip = "10.100.200.254";
      values.wifi = wifi;
      values.service_status = "active";
      values.effective_rx = rx;
      values.effective_tx = tx;
      values.remotes = remotes;
      MarqueePositions positions;
      draw_status_screen(
          frame, config, values, [](const std::string& node) { return "W" + node; }, positions);
    };
  };
  struct Case {
    const char* name;
    std::function<void(Canvas&)> draw;
    // Regions in the unshifted frame's coordinates; an empty list means that no lit pixel may
    // leave.
    std::vector<Rect> may_leave;
  } cases[] = {
      {"splash", [&](Canvas& f) { draw_splash_screen(f, config_with("N0CALL", "145.000", true)); }, {}},
      {"splash, a long frequency",
       [&](Canvas& f) { draw_splash_screen(f, config_with("N0CALL", "1234567890123456789", true)); },
       {}},
      {"idle, bold", [&](Canvas& f) { draw_idle_screen(f, config_with("N0CALL", "", true)); }, {}},
      {"idle, bold, the widest callsign",
       [&](Canvas& f) { draw_idle_screen(f, config_with("WWWWWWWWWWWWWWWWWWWW", "", true)); },
       {}},
      {"idle, the default face",
       [&](Canvas& f) { draw_idle_screen(f, config_with("KD2ABC/P", "", false)); },
       {}},
      {"status by day", status(config_with("N0CALL", "145.000", true), 13, false, false, {}, 100),
       status_shapes},
      {"status at night", status(config_with("N0CALL", "145.000", true), 23, false, false, {}, 100),
       status_shapes},
      {"status, the longest callsign and frequency",
       status(config_with("WWWWWWWWWWWWWWWWWWWW", "888888888888888", true), 9, false, false, {}, 0),
       status_shapes},
      {"status, receiving from two",
       status(config_with("N0CALL", "145.000", true), 9, true, false, {"2001", "2002"}, 50), status_shapes},
      {"status, receiving from three",
       status(config_with("N0CALL", "145.000", true), 9, true, false, {"2001", "2002", "2003"}, 50),
       status_shapes},
      {"status, transmitting", status(config_with("N0CALL", "145.000", true), 21, false, true, {"2001"}, 50),
       status_shapes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Canvas frame(WIDTH, HEIGHT);
    c.draw(frame);
    std::set<std::pair<int, int>> positions;
    // Eight intervals cover the longest ring, that of a blank frame; shorter paths repeat within
    // them.
    for (int k = 0; k < 8; ++k) {
      const PictureOffset o = pixel_shift_offset(frame, k * PIXEL_SHIFT_INTERVAL);
      positions.insert({o.dx, o.dy});
      ASSERT_LE(std::abs(o.dx), 1);
      ASSERT_LE(std::abs(o.dy), 1);
      int lost = 0;
      for (int y = 0; y < HEIGHT; ++y)
        for (int x = 0; x < WIDTH; ++x) {
          const int gx = x + o.dx, gy = y + o.dy;
          // Only lit pixels that land off the glass go on. With offset (0,-1), a lit pixel at
          // (5,0) lands on row -1 and must belong to an allowed shape.
          if (!frame.pixel(x, y) || (gx >= 0 && gx < WIDTH && gy >= 0 && gy < HEIGHT)) continue;
          bool shape = false;
          for (const Rect& r : c.may_leave) shape = shape || r.has(x, y);
          lost += !shape;
          EXPECT_TRUE(shape) << "(" << x << "," << y << ") leaves the glass at offset " << o.dx << ","
                             << o.dy;
        }
      // One bad offset has already reported each of its lost pixels, so later offsets are not
      // tried.
      if (lost) break;
    }
    // The set drops repeats, and four is the length of the evening status screen's path above.
    EXPECT_GE(positions.size(), 4u) << "the picture hardly moves";
  }
}

}  // namespace
}  // namespace ostrel
