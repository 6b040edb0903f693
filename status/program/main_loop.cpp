#include "main_loop.h"

#include "clock.h"
#include "config.h"
#include "loop_settings.h"
#include "debug.h"
#include "font.h"
#include "interrupt.h"
#include "lookups.h"
#include "node_status.h"
#include "panel_care.h"
#include "probes.h"
#include "runner.h"
#include "runtime_layer.h"
#include "unit_state.h"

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
    case AsteriskFault::no_access: return "DENIED";     // "NO ACCESS" does not fit the column
    case AsteriskFault::unreachable: return "STARTUP";  // "STARTING" touches the divider
    case AsteriskFault::no_answer: return "STALLED";
    case AsteriskFault::no_rpt: return "NO RPT";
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

DisplayLoop::DisplayLoop(Ssd1306& display)
    : display_(display), state_(start_loop_state()), service_(std::make_unique<ServiceStateWatch>("asterisk")) {
  next_frame_ = state_.app_start;
  sources_ = {&reports_, service_.get(), &lookup_requests(), &killed_children()};
  if (EventSource* watch = launcher_watch()) sources_.push_back(watch);
}

DisplayLoop::~DisplayLoop() = default;

void DisplayLoop::wait_until(double deadline, bool (DisplayLoop::*done)() const) {
  Clock& clock = program_clock();
  while (!(this->*done)() && clock.now() < deadline) run_sources_once(sources_, deadline, set_);
}

// The tick's questions: Asterisk is asked about the node while its service runs (active, reloading).
void DisplayLoop::ask(double now) {
  const std::string& service = service_->state();
  if (service.empty()) return;  // not known yet: the first answer comes within the first ticks
  if (counts_as_active(service)) {
    reports_.ask(now);
    return;
  }
  reports_.stop();
  if (debug_enabled()) debug_repeated("Asterisk service status " + service, "Asterisk service status: " + service);
  report_readiness_change(readiness_of_service(service));
}

StatusValues DisplayLoop::gather(double now) {
  StatusValues values;
  if (now >= next_address_) {
    ip_ = get_ip_address().value_or("No IP");
    next_address_ = now + ADDRESS_EVERY;
  }
  values.ip = ip_;
  const std::string& state = service_->state();
  const bool active = counts_as_active(state);
  values.service_status = active ? "active" : state;  // reloading and refreshing run as active does
  const AsteriskReadiness& readiness = reports_.readiness();
  if (active) values.service_fault = service_fault_text(readiness.fault);
  // A service on its way up (every start, and each automatic restart) is starting.
  if (state == "activating") values.service_fault = service_fault_text(AsteriskFault::unreachable);
  const bool news = reports_.take_news();
  // A hung Asterisk's last links still stand; its RX and TX are too old to show.
  if (active && (readiness.ready || readiness.fault == AsteriskFault::no_answer)) {
    const NodeStatus& status = reports_.status();
    auto [remotes, keyed] = expand_remote_nodes(status.remotes, status.keyed);
    values.remotes = std::move(remotes);
    values.keyed = std::move(keyed);
    values.linked_count = status.reached;
    if (news && debug_enabled()) {
      // Each of RX and TX's four states is a kind of its own, and a line whose links differ from
      // the last of its kind shows at once: a change of state or of the links is never held back.
      const std::string rx_tx = std::string("rx=") + truth(status.rx) + " tx=" + truth(status.tx);
      const std::string parsed = "Parsed status: " + rx_tx + " remotes=" + debug_list(status.remotes) +
                                 " keyed=" + debug_list(status.keyed);
      const std::string expanded =
          "Expanded links: remotes=" + debug_list(values.remotes) + " keyed=" + debug_list(values.keyed);
      std::string& last_parsed = parsed_logged_[status.rx * 2 + status.tx];
      debug_repeated("Parsed status " + rx_tx, parsed, parsed != last_parsed);
      debug_repeated("Expanded links", expanded, expanded != expanded_logged_);
      last_parsed = parsed;
      expanded_logged_ = expanded;
    }
    if (status.tx) state_.last_tx_seen = now;
    if (status.rx) state_.last_rx_seen = now;
    // RX or TX last known from an Asterisk that has stopped answering is not shown, nor held.
    if (readiness.fault == AsteriskFault::no_answer) state_.last_rx_seen = state_.last_tx_seen = NEVER;
  }
  hold_activity(state_, values, now);
  if (now >= next_wifi_) {
    wifi_ = get_wifi_strength();
    next_wifi_ = now + WIFI_EVERY;
  }
  values.wifi = wifi_;
  return values;
}

Screen DisplayLoop::run_tick() {
  Clock& clock = program_clock();
  wait_until(next_frame_, &DisplayLoop::never);
  const double tick = clock.now();
  ask(tick);
  wait_until(tick + ANSWER_WAIT, &DisplayLoop::answers_in);
  StatusValues values = gather(clock.now());
  const Screen screen = show_frame(display_, state_, values);
  // An absolute schedule: the work and the push count inside the tick. A loop that fell behind
  // (a stopped process, a stalled bus) starts again from now rather than catching up.
  next_frame_ += UPDATE_INTERVAL;
  if (const double now = clock.now(); next_frame_ <= now) next_frame_ = now + UPDATE_INTERVAL;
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
  values.local_time.reset();
  if (wall_clock_trusted()) values.local_time = clock.local_time();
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
  return screen;
}

void run_display_loop(Ssd1306& display) {
  DisplayLoop loop(display);
  for (;;) loop.run_tick();
}

}  // namespace ostrel
