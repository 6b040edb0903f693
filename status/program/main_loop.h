// The status program's one loop: collect a node snapshot, hold short RX/TX states, choose and draw
// a screen, push the frame, sleep.
#pragma once
#include <limits>
#include <string>
#include <vector>

#include "probes.h"
#include "screens.h"
#include "ssd1306.h"

namespace ostrel {

// Before any reading of the monotonic clock, whose origin may lie just before the loop's start.
inline constexpr double NEVER = -std::numeric_limits<double>::infinity();

enum class Screen { Splash, Idle, Status };

// Kept across cycles; set when the loop starts. Times are program_clock().now() readings.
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

// One cycle, the sleep included; gives the screen it drew. Throws Interrupted on an interrupt, and
// whatever drawing or pushing throws.
Screen run_cycle(Ssd1306& display, LoopState& state);

// The cycle's steps after the probes, also for driving the panel without them (the wear benchmark).
// Sets the held states of `values` from the states last seen, at `now`.
void hold_activity(LoopState& state, StatusValues& values, double now);
// Reads the local time, chooses and draws the screen into a fresh frame, decides the panel's care and
// pushes the frame with it; gives the screen it drew.
Screen show_frame(Ssd1306& display, LoopState& state, StatusValues& values);

// The loop; never returns normally.
[[noreturn]] void run_display_loop(Ssd1306& display);

// The service line's word for a readiness fault, in place of "ACTIVE"; "" for none.
const char* service_fault_text(AsteriskFault fault);

// A node list as the debug lines write it: ['2001', '2002'], or [] when empty.
std::string debug_list(const std::vector<std::string>& nodes);

}  // namespace ostrel
