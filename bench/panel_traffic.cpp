// The panel's traffic over a simulated hour: the loop's display step (held states, screen choice,
// drawing, the panel's care, the push) drives the emulated panel on a fast clock, one cycle per
// UPDATE_INTERVAL, for a quiet node, a node whose long address scrolls, and a busy hour of RX and
// TX; bytes and time on the wire per hour at 100 kHz and 400 kHz (9 clocks a byte, the address
// byte of each write included), against the whole frames that were sent each cycle before. Then
// the time the picture takes to come back after a power loss and after a burst of bus errors, on a
// simulated 100 kHz bus. Not run by ctest.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "config.h"
#include "config_table.h"
#include "emulated_panel.h"
#include "font.h"
#include "loop_settings.h"
#include "main_loop.h"
#include "ssd1306.h"
#include "support/panel.h"

namespace {

using namespace ostrel;

constexpr double HOUR = 3600;
constexpr double WARM_UP = 60;  // the splash and the first status screen, before the counting
constexpr double SLOW_BUS = 100'000, FAST_BUS = 400'000;

// What every frame cost on the wire when each went whole: the window and 1,024 bytes in two writes
// (SSD1306), or eight pages of 128 bytes, each with its page and column (SH1106).
double whole_frame_wire_bytes(PanelController controller) {
  return controller == PanelController::sh1106 ? 8 * (1 + 7 + 128) : (1 + 7) + (1 + 1 + 1024);
}

// Seconds from 10:00 in the morning, which is also the time of day shown.
class HourClock final : public Clock {
 public:
  double t = 0;
  double now() override { return t; }
  std::tm local_time() override {
    const long s = 10 * 3600 + static_cast<long>(t);
    std::tm out{};
    out.tm_hour = static_cast<int>(s / 3600 % 24);
    out.tm_min = static_cast<int>(s / 60 % 60);
    out.tm_sec = static_cast<int>(s % 60);
    return out;
  }
  void sleep(double seconds) override { t += seconds; }
};

// The quiet node's address fits its room on the screen, so only the minute changes; a usual LAN
// address does not, and scrolls every frame.
enum class Node { quiet, scrolling_address, busy };
const char* node_name(Node node) {
  switch (node) {
    case Node::quiet: return "quiet node";
    case Node::scrolling_address: return "scrolling address";
    default: return "busy hour of RX/TX";
  }
}
const char* address_of(Node node) { return node == Node::scrolling_address ? "192.168.1.20" : "1.2.3.4"; }

// The busy hour: overs of 30 s by turns received and sent, 10 s apart.
void report_activity(Node node, LoopState& state, double t) {
  if (node != Node::busy) return;
  const double into = std::fmod(t, 80);
  if (into < 30) state.last_rx_seen = t;
  if (into >= 40 && into < 70) state.last_tx_seen = t;
}

// One cycle of the loop's display step at the clock's time.
void cycle(Node node, Ssd1306& display, LoopState& state, HourClock& clock) {
  StatusValues values;
  values.ip = address_of(node);
  values.service_status = "active";
  values.wifi = 70;
  report_activity(node, state, clock.t);
  hold_activity(state, values, clock.t);
  show_frame(display, state, values);
}

struct Traffic {
  double wire_bytes = 0, writes = 0, frames = 0, largest_push = 0;
};

// An hour of `node` on a panel with `controller`, after the warm-up.
Traffic simulate_hour(HourClock& clock, Node node, PanelController controller) {
  clock.t = 0;
  EmulatedPanel panel(0x3C, controller);
  Ssd1306 display(std::make_unique<testing::SharedBus>(panel), 0, controller);
  LoopState state = start_loop_state();
  Traffic traffic;
  for (long n = 0;; ++n) {
    clock.t = static_cast<double>(n) * UPDATE_INTERVAL;
    if (clock.t >= WARM_UP + HOUR) break;
    const double before = static_cast<double>(panel.bytes() + panel.messages());
    const double writes_before = static_cast<double>(panel.messages());
    cycle(node, display, state, clock);
    if (clock.t < WARM_UP) continue;
    const double sent = static_cast<double>(panel.bytes() + panel.messages()) - before;
    traffic.wire_bytes += sent;
    traffic.writes += static_cast<double>(panel.messages()) - writes_before;
    traffic.largest_push = std::max(traffic.largest_push, sent);
    ++traffic.frames;
  }
  return traffic;
}

bool glass_shows(const EmulatedPanel& panel, const Canvas& frame) {
  for (int y = 0; y < EmulatedPanel::HEIGHT_PX; ++y)
    for (int x = 0; x < EmulatedPanel::WIDTH_PX; ++x)
      if (panel.lit(x, y) != frame.pixel(x, y)) return false;
  return true;
}

// The quiet node on a 100 kHz bus; after `settle` seconds, `fault` strikes (and is over when it
// gives); gives the seconds from then until the glass shows the frame drawn for good, or -1.
template <class Fault>
double time_to_glass(HourClock& clock, PanelController controller, double settle, Fault fault) {
  clock.t = 0;
  EmulatedPanel panel(0x3C, controller);
  auto owned = std::make_unique<testing::FlakyBus>(panel);
  testing::FlakyBus& bus = *owned;
  Ssd1306 display(std::move(owned), 0, controller);
  panel.set_bus_clock(SLOW_BUS);
  Canvas& frame = display.begin_frame();  // the surface every cycle draws on
  LoopState state = start_loop_state();
  auto run_until = [&](double end) {
    while (clock.t < end) {
      const double started = clock.t;
      cycle(Node::quiet, display, state, clock);
      clock.t = std::max(clock.t, started + UPDATE_INTERVAL);  // the loop's pace, or the writes' time
    }
  };
  run_until(WARM_UP + settle);
  const double from = fault(panel, bus, run_until, clock);
  double back = -1;
  while (clock.t < from + 60) {
    const double started = clock.t;
    cycle(Node::quiet, display, state, clock);
    if (!glass_shows(panel, frame))
      back = -1;
    else if (back < 0)
      back = clock.t;
    clock.t = std::max(clock.t, started + UPDATE_INTERVAL);
  }
  return back < 0 ? -1 : back - from;
}

struct Spread {
  double worst = 0, sum = 0;
  int runs = 0;
};

template <class Fault>
Spread recovery(HourClock& clock, PanelController controller, Fault fault) {
  Spread spread;
  // Every frame's phase against the set-up's 10 s and the refresh's 15 s: 30 s of them.
  for (double settle = 0; settle < 30; settle += UPDATE_INTERVAL) {
    const double seconds = time_to_glass(clock, controller, settle, fault);
    if (seconds < 0) {
      std::printf("the picture did not come back (%s, after %.2f s)\n", controller_info(controller).name,
                  settle);
      std::exit(1);
    }
    spread.worst = std::max(spread.worst, seconds);
    spread.sum += seconds;
    ++spread.runs;
  }
  return spread;
}

}  // namespace

int main() {
  setenv("OSTREL_CONFIG", "/nonexistent/ostrel-bench.json", 1);
  HourClock clock;
  set_program_clock(&clock);
  IDLE_CALLSIGN_FONT = load_font(18);
  IDLE_SMALL_FONT = load_font(9);
  json config = load_config();
  config["callsign"] = "N0CALL";
  config["node"] = "41234";
  apply_configuration(config);

  std::printf(
      "A simulated hour of %.0f cycles of %.2f s after %.0f s of warm-up; wire bytes count each write's\n"
      "address byte, a byte is 9 clocks. Before: every frame whole. The quiet node shows the address %s,\n"
      "which fits; the scrolling one %s; the busy hour is overs of 30 s received and sent by turns.\n\n",
      HOUR / UPDATE_INTERVAL, UPDATE_INTERVAL, WARM_UP, address_of(Node::quiet),
      address_of(Node::scrolling_address));
  std::printf("%-20s %-8s %12s %12s %8s %9s %9s %8s %8s %9s\n", "node", "panel", "bytes/h", "before/h",
              "share", "100 kHz", "400 kHz", "busy", "writes/h", "largest");
  for (Node node : {Node::quiet, Node::scrolling_address, Node::busy})
    for (PanelController controller : {PanelController::ssd1306, PanelController::sh1106}) {
      const Traffic t = simulate_hour(clock, node, controller);
      const double before = t.frames * whole_frame_wire_bytes(controller);
      const double slow = 9 * t.wire_bytes / SLOW_BUS, fast = 9 * t.wire_bytes / FAST_BUS;
      std::printf("%-20s %-8s %12.0f %12.0f %7.2f%% %8.1fs %8.1fs %7.2f%% %8.0f %6.0f B\n", node_name(node),
                  controller_info(controller).name, t.wire_bytes, before, 100 * t.wire_bytes / before, slow,
                  fast, 100 * slow / HOUR, t.writes, t.largest_push);
    }
  std::printf(
      "\n(100 kHz, 400 kHz: time on the wire per hour; busy: its share of the hour at 100 kHz; before,\n"
      "every frame took %.1f ms at 100 kHz and %.1f ms at 400 kHz on an SSD1306; largest: the most one\n"
      "frame sent; a whole picture now, %.1f ms at 100 kHz.)\n\n",
      9 * whole_frame_wire_bytes(PanelController::ssd1306) / SLOW_BUS * 1000,
      9 * whole_frame_wire_bytes(PanelController::ssd1306) / FAST_BUS * 1000,
      9 * (ssd1306::FRAME_BYTES + 12) / SLOW_BUS * 1000);

  // The driver's warnings about the bursts would fill the terminal.
  const int stderr_copy = ::dup(STDERR_FILENO);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, STDERR_FILENO);
  std::printf("The picture back on the glass, on a 100 kHz bus, the fault struck at each of 120 moments:\n");
  std::printf("%-40s %-8s %10s %10s\n", "fault", "panel", "worst", "mean");
  auto power_loss = [](EmulatedPanel& panel, testing::FlakyBus&, auto&, HourClock& clock) {
    panel.lose_power();
    return clock.t;
  };
  auto error_burst = [](EmulatedPanel&, testing::FlakyBus& bus, auto& run_until, HourClock& clock) {
    bus.down = true;
    run_until(clock.t + 10);
    bus.down = false;
    return clock.t;
  };
  for (PanelController controller : {PanelController::ssd1306, PanelController::sh1106}) {
    const Spread lost = recovery(clock, controller, power_loss);
    std::printf("%-40s %-8s %9.2fs %9.2fs\n", "power lost for a moment", controller_info(controller).name,
                lost.worst, lost.sum / lost.runs);
    const Spread burst = recovery(clock, controller, error_burst);
    std::printf("%-40s %-8s %9.2fs %9.2fs\n", "10 s of failed writes, from the answer",
                controller_info(controller).name, burst.worst, burst.sum / burst.runs);
  }
  ::dup2(stderr_copy, STDERR_FILENO);
  set_program_clock(nullptr);
  return 0;
}
