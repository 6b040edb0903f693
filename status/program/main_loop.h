// The status program's one loop. Frames come on a fixed tick of UPDATE_INTERVAL on an absolute
// schedule, drawn from the latest known values; between frames one poll waits for every source
// (Asterisk's reports, the service state, the lookups in flight, the launcher), and each advances
// without blocking, so nothing slow holds the clock or local RX/TX back.
#pragma once
#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "event_loop.h"
#include "node_reports.h"
#include "probes.h"
#include "screens.h"
#include "ssd1306.h"

namespace ostrel {

// Before any reading of the monotonic clock, whose origin may lie just before the loop's start.
inline constexpr double NEVER = -std::numeric_limits<double>::infinity();

// How long a frame waits after its tick for the answers to the tick's questions: a change of RX
// reaches the panel in the frame of the tick that asks, not the next one.
inline constexpr double ANSWER_WAIT = 0.05;
// How often the host's address is read.
inline constexpr double ADDRESS_EVERY = 5.0;
// How often the Wi-Fi strength is read: each read has every wireless driver ask its firmware for
// the link's state.
inline constexpr double WIFI_EVERY = 1.0;

enum class Screen { Splash, Idle, Status };

// Kept across ticks; set when the loop starts. Times are program_clock().now() readings.
struct LoopState {
  double app_start = 0;
  double last_tx_seen = NEVER;  // no hold running
  double last_rx_seen = NEVER;
  double last_radio_activity = 0;
  double last_held = NEVER;  // the same, but only from a held state: what wakes a panel at night
  MarqueePositions positions;
};

// The configured values as the screens show them: views of the program values fixed at start.
ScreenConfig screen_config();

// The state of a loop starting now (by program_clock()).
LoopState start_loop_state();

// The steps of a frame, also for driving the panel without the loop (the wear benchmark).
// Sets the held states of `values` from the states last seen, at `now`.
void hold_activity(LoopState& state, StatusValues& values, double now);
// Reads the local time, chooses and draws the screen into a fresh frame, decides the panel's care and
// pushes the frame with it; gives the screen it drew.
Screen show_frame(Ssd1306& display, LoopState& state, StatusValues& values);

class ServiceStateWatch;

class DisplayLoop {
 public:
  explicit DisplayLoop(Ssd1306& display);
  ~DisplayLoop();
  DisplayLoop(const DisplayLoop&) = delete;
  DisplayLoop& operator=(const DisplayLoop&) = delete;

  // Waits for the next tick while every source advances, asks the tick's questions, waits at most
  // ANSWER_WAIT for their answers, then draws and pushes the frame; gives the screen drawn. Throws
  // Interrupted on an interrupt, whatever is in flight, and whatever drawing or pushing throws.
  Screen run_tick();

  LoopState& state() { return state_; }
  const NodeReports& reports() const { return reports_; }
  // When the next frame is due.
  double next_frame() const { return next_frame_; }

 private:
  void wait_until(double deadline, bool (DisplayLoop::*done)() const);
  bool never() const { return false; }
  bool answers_in() const { return reports_.settled(); }
  void ask(double now);
  StatusValues gather(double now);

  Ssd1306& display_;
  LoopState state_;
  NodeReports reports_;
  std::unique_ptr<ServiceStateWatch> service_;
  std::vector<EventSource*> sources_;
  PollSet set_;
  double next_frame_ = 0;
  double next_address_ = NEVER;
  std::string ip_ = "No IP";
  double next_wifi_ = NEVER;
  std::optional<int> wifi_;
  // The last "Parsed status" debug line of each RX and TX state, and the last "Expanded links"
  // line: a line unlike the last of its kind is written at once.
  std::array<std::string, 4> parsed_logged_;
  std::string expanded_logged_;
};

// The loop; never returns normally.
[[noreturn]] void run_display_loop(Ssd1306& display);

// The service line's word for a readiness fault, in place of "ACTIVE"; "" for none. Each ends a
// pixel before the status screen's divider in the default face.
const char* service_fault_text(AsteriskFault fault);

// A node list as the debug lines write it: ['2001', '2002'], or [] when empty.
std::string debug_list(const std::vector<std::string>& nodes);

}  // namespace ostrel
