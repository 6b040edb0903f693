#include "main_loop.h"

#include "clock.h"
#include "config.h"
#include "loop_settings.h"
#include "debug.h"
#include "event_loop.h"
#include "font.h"
#include "interrupt.h"
#include "lookups.h"
#include "node_status.h"
#include "panel_care.h"
#include "probes.h"

namespace ostrel {

namespace {

const char* truth(bool value) { return value ? "True" : "False"; }

Screen choose_screen(const LoopState& state, double now, bool effective_rx, bool effective_tx) {
  if (now - state.app_start < BOOT_SPLASH_DURATION) return Screen::Splash;
  const LoopSettings& s = loop_settings();
  if (s.idle_screen_enabled && !effective_rx && !effective_tx &&
      now - state.last_radio_activity >= static_cast<double>(s.idle_screen_timeout))
    return Screen::Idle;
  return Screen::Status;
}

}  // namespace

const char* service_fault_text(AsteriskFault fault) {
  switch (fault) {
    case AsteriskFault::unknown_node: return "NO NODE";
    case AsteriskFault::no_access: return "NO ACCESS";
    case AsteriskFault::unreachable: return "STARTING";
    default: return "";  // ready, or a fault the service line does not tell apart
  }
}

std::string debug_list(const std::vector<std::string>& nodes) {
  std::string out = "[";
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i) out += ", ";
    out += "'" + nodes[i] + "'";
  }
  return out + "]";
}

ScreenConfig screen_config() {
  const NodeSettings& s = node_settings();
  ScreenConfig config;
  config.callsign = s.callsign;
  config.node_number = s.node_number;
  config.frequency = s.frequency;
  config.high_power = s.power_level == PowerLevel::high;
  config.idle_callsign_font = IDLE_CALLSIGN_FONT.get();
  config.idle_small_font = IDLE_SMALL_FONT.get();
  return config;
}

LoopState start_loop_state() {
  LoopState state;
  state.app_start = program_clock().now();
  state.last_radio_activity = state.app_start;  // the idle time-out counts from the start
  return state;
}

Screen run_cycle(Ssd1306& display, LoopState& state) {
  Clock& clock = program_clock();
  StatusValues values;

  // The probes block on commands, which an interrupt cuts short; it is also taken between steps.
  values.ip = get_ip_address().value_or("No IP");
  throw_if_interrupted();
  values.service_status = get_asterisk_service_status();
  throw_if_interrupted();
  const AsteriskReadiness readiness = check_asterisk_readiness();
  const bool asl_ready = readiness.ready;
  values.service_fault = service_fault_text(readiness.fault);
  throw_if_interrupted();

  bool rx = false, tx = false;
  if (asl_ready) {
    NodeStatus status = get_node_status();
    throw_if_interrupted();
    rx = status.rx;
    tx = status.tx;
    debug(std::string("Parsed status: rx=") + truth(rx) + " tx=" + truth(tx) +
          " remotes=" + debug_list(status.remotes) + " keyed=" + debug_list(status.keyed));
    auto [remotes, keyed] = expand_remote_nodes(status.remotes, status.keyed);
    throw_if_interrupted();
    values.remotes = std::move(remotes);
    values.keyed = std::move(keyed);
    debug("Expanded links: remotes=" + debug_list(values.remotes) + " keyed=" + debug_list(values.keyed));
    const double seen = clock.now();
    if (tx) state.last_tx_seen = seen;
    if (rx) state.last_rx_seen = seen;
  }

  hold_activity(state, values, clock.now());

  values.wifi = get_wifi_strength();
  throw_if_interrupted();

  const Screen screen = show_frame(display, state, values);
  // The pause carries the lookups' requests.
  const double next = clock.now() + UPDATE_INTERVAL;
  PollSet set;
  while (clock.now() < next) run_sources_once({&lookup_requests()}, next, set);
  return screen;
}

void hold_activity(LoopState& state, StatusValues& values, double now) {
  values.effective_tx = now - state.last_tx_seen < ACTIVITY_HOLD;
  values.effective_rx = now - state.last_rx_seen < ACTIVITY_HOLD;
  if (values.effective_rx || values.effective_tx) state.last_radio_activity = state.last_held = now;
}

Screen show_frame(Ssd1306& display, LoopState& state, StatusValues& values) {
  Clock& clock = program_clock();
  Canvas& frame = display.begin_frame();
  values.local_time = clock.local_time();
  const double now = clock.now();
  const Screen screen = choose_screen(state, now, values.effective_rx, values.effective_tx);
  const ScreenConfig config = screen_config();
  switch (screen) {
    case Screen::Splash: draw_splash_screen(frame, config); break;
    case Screen::Idle: draw_idle_screen(frame, config); break;
    case Screen::Status: draw_status_screen(frame, config, values, lookup_callsign, state.positions); break;
  }
  const PanelCare care = panel_care(state, now, values.local_time, screen, frame);
  display.set_picture_offset(care.offset);
  display.push(frame);
  // After the push, so that a panel waking up shows this frame.
  display.set_contrast(care.contrast);
  display.set_asleep(care.asleep);
  throw_if_interrupted();
  return screen;
}

void run_display_loop(Ssd1306& display) {
  LoopState state = start_loop_state();
  for (;;) run_cycle(display, state);
}

}  // namespace ostrel
