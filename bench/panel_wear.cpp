// The panel's wear over a simulated day: the loop's display step (held states, screen choice,
// drawing, the panel's care, the push) drives the emulated panel on a fast clock, one cycle per
// UPDATE_INTERVAL from midnight to midnight, for a quiet node with an hour of RX and TX spread
// through the day. For each combination of settings it prints how long the most-lit pixel was lit
// and the mean over all pixels, as fractions of the day; the first line, without any care, is the
// baseline. Not run by ctest.
//
//   panel_wear [DIR]   with DIR: also the wear maps DIR/wear_before.png (no care) and DIR/wear.png
//                      (the example configuration's care), 4x, white for a pixel lit all day
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "config.h"
#include "config_table.h"
#include "emulated_panel.h"
#include "font.h"
#include "json_reader.h"
#include "loop_settings.h"
#include "main_loop.h"
#include "ssd1306.h"
#include "support/panel.h"

namespace {

using namespace ostrel;

constexpr double DAY = 24 * 3600.0;
constexpr int W = EmulatedPanel::WIDTH_PX, H = EmulatedPanel::HEIGHT_PX;

// The day's clock: seconds since local midnight, which is also the time of day shown.
class DayClock final : public Clock {
 public:
  double t = 0;
  double now() override { return t; }
  std::tm local_time() override {
    const long s = static_cast<long>(t) % static_cast<long>(DAY);
    std::tm out{};
    out.tm_hour = static_cast<int>(s / 3600);
    out.tm_min = static_cast<int>(s / 60 % 60);
    out.tm_sec = static_cast<int>(s % 60);
    return out;
  }
  void sleep(double seconds) override { t += seconds; }
};

// The quiet node's day: 30 sessions of two minutes, one every 48 minutes from 00:10, each in overs of
// 20 s that are RX and TX by turns: an hour of activity, by night too.
constexpr double SESSION_EVERY = 48 * 60, SESSION_FIRST = 10 * 60, SESSION_LENGTH = 120, OVER = 20;
struct Reported {
  bool rx = false, tx = false;
};
Reported reported_at(double t) {
  const double into = std::fmod(t - SESSION_FIRST + SESSION_EVERY, SESSION_EVERY);
  if (t < SESSION_FIRST || into >= SESSION_LENGTH) return {};
  const bool rx_turn = static_cast<int>(into / OVER) % 2 == 0;
  return {rx_turn, !rx_turn};
}

// Seconds each pixel of the glass was lit. A picture is counted when it is replaced. The glass is read
// from the display memory the way an upright SSD1306 shows it (pixel (x, y) is bit y % 8 of column x
// in page y / 8, as the panel tests check), which is much faster than asking the emulated glass for
// every pixel of every frame; the last picture is checked against the glass.
class WearMeter {
 public:
  explicit WearMeter(const EmulatedPanel& panel) : panel_(panel), lit_seconds_(W * H) {}

  void after_cycle(double now) {
    std::vector<uint8_t> shown(W * H);
    if (panel_.display_on())
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
          shown[static_cast<size_t>(y * W + x)] = panel_.ram(y / 8, x) >> (y % 8) & 1;
    if (shown == shown_) return;
    count_until(now);
    shown_ = std::move(shown);
  }
  void count_until(double now) {
    for (size_t i = 0; i < shown_.size(); ++i)
      if (shown_[i]) lit_seconds_[i] += now - since_;
    since_ = now;
  }
  bool read_the_glass_right() const {
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        if (panel_.lit(x, y) != (shown_[static_cast<size_t>(y * W + x)] != 0)) return false;
    return true;
  }
  const std::vector<double>& lit_seconds() const { return lit_seconds_; }

 private:
  const EmulatedPanel& panel_;
  std::vector<double> lit_seconds_;
  std::vector<uint8_t> shown_ = std::vector<uint8_t>(W * H);
  double since_ = 0;
};

json configuration(const json& settings) {
  json config = load_config();  // OSTREL_CONFIG names no file: the defaults
  config["callsign"] = "N0CALL";
  config["node"] = "41234";
  for (const auto& [key, value] : settings.items()) config[key] = value;
  return config;
}

// One day with these settings; gives each pixel's lit seconds.
std::vector<double> simulate_day(DayClock& clock, const json& settings) {
  apply_configuration(configuration(settings));
  clock.t = 0;
  EmulatedPanel panel;
  Ssd1306 display(std::make_unique<testing::SharedBus>(panel), 0, PanelController::ssd1306,
                  static_cast<uint8_t>(panel_settings().contrast));
  WearMeter meter(panel);
  LoopState state = start_loop_state();
  for (long cycle = 0; clock.t < DAY; ++cycle) {
    clock.t = static_cast<double>(cycle) * UPDATE_INTERVAL;
    StatusValues values;
    values.ip = "192.168.1.20";
    values.service_status = "active";
    values.wifi = 70;
    const Reported now = reported_at(clock.t);
    if (now.rx) state.last_rx_seen = clock.t;
    if (now.tx) state.last_tx_seen = clock.t;
    hold_activity(state, values, clock.t);
    show_frame(display, state, values);
    meter.after_cycle(clock.t);
  }
  meter.count_until(DAY);
  if (!meter.read_the_glass_right()) {
    std::fprintf(stderr, "the display memory does not read as the glass shows it\n");
    std::exit(1);
  }
  return meter.lit_seconds();
}

// The care keys of the example configuration that the package installs.
json example_care() {
  const std::string path = std::string(OSTREL_SOURCE_DIR) + "/docs/config.json";
  const json example = read_json(read_config_text(path));
  json care = json::object();
  for (const char* key :
       {"contrast", "night_start", "night_end", "night_mode", "screen_off_after", "pixel_shift"})
    if (example.contains(key)) care[key] = example[key];
  return care;
}

void write_wear_map(const std::string& path, const std::vector<double>& lit_seconds) {
  constexpr int SCALE = 4;
  std::vector<uint8_t> grey(W * SCALE * H * SCALE);
  for (int y = 0; y < H * SCALE; ++y)
    for (int x = 0; x < W * SCALE; ++x)
      grey[static_cast<size_t>(y * W * SCALE + x)] = static_cast<uint8_t>(
          255.0 * lit_seconds[static_cast<size_t>(y / SCALE * W + x / SCALE)] / DAY + 0.5);
  write_grey_png(path, grey.data(), W * SCALE, H * SCALE);
}

}  // namespace

int main(int argc, char** argv) {
  setenv("OSTREL_CONFIG", "/nonexistent/ostrel-bench.json", 1);
  DayClock clock;
  set_program_clock(&clock);
  IDLE_CALLSIGN_FONT = load_font(18);
  IDLE_SMALL_FONT = load_font(9);
  const json example = example_care();
  struct Case {
    std::string name;
    json settings;
  } cases[] = {
      {"no care (the defaults)", json::object()},
      {"pixel_shift", {{"pixel_shift", true}}},
      {"night_mode \"off\" 23:00-07:00", {{"night_mode", "off"}}},
      {"night_mode \"off\" 23:00-07:00, pixel_shift", {{"night_mode", "off"}, {"pixel_shift", true}}},
      {"screen_off_after 900", {{"screen_off_after", 900}}},
      {"idle screen after 30 s, pixel_shift, night off",
       {{"idle_screen_enabled", true}, {"night_mode", "off"}, {"pixel_shift", true}}},
      {"the example configuration's care (below)", example},
  };
  std::printf(
      "A simulated day of %ld cycles of %.2f s: a quiet node (N0CALL 41234, Wi-Fi 70, no links) with\n"
      "30 sessions of 2 min of RX and TX by turns, one every 48 min: an hour of activity.\n\n",
      static_cast<long>(DAY / UPDATE_INTERVAL), UPDATE_INTERVAL);
  std::printf("%-44s %16s %10s %10s %8s\n", "settings", "most-lit pixel", "at (x,y)", "mean lit", "time");
  std::vector<double> before, after;
  for (const Case& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    const std::vector<double> lit = simulate_day(clock, c.settings);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto most = std::max_element(lit.begin(), lit.end());
    const long at = most - lit.begin();
    double sum = 0;
    for (double s : lit) sum += s;
    char where[40];
    std::snprintf(where, sizeof where, "(%ld,%ld)", at % W, at / W);
    std::printf("%-44.44s %15.1f%% %10s %9.1f%% %7.1fs\n", c.name.c_str(), 100 * *most / DAY, where,
                100 * sum / (DAY * W * H), seconds);
    if (&c == &cases[0]) before = lit;
    if (&c == &std::end(cases)[-1]) after = lit;
  }
  std::printf("\nthe example configuration's care: %s\n", example.dump().c_str());
  if (argc > 1) {
    write_wear_map(std::string(argv[1]) + "/wear_before.png", before);
    write_wear_map(std::string(argv[1]) + "/wear.png", after);
    std::printf("wear maps: %s/wear_before.png, %s/wear.png\n", argv[1], argv[1]);
  }
  return 0;
}
