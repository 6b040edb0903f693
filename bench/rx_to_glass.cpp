// How long a change of local RX takes to reach the glass: the real loop on the real clock, the
// emulated panel taking each write's wire time on a 100 kHz bus (the Raspberry Pi's default),
// Asterisk on its control socket (a fake on a thread of this process), systemd on a private bus.
// RX goes on for 1.2 s every 3 s; a switch's latency runs from the switch on to the end of the first
// push whose picture shows the RX box. Not run by ctest.
//
//   rx_to_glass [SECONDS [HUNG_SECONDS]]   (default 42 per situation, and 300 of the hang)
//
// Situations:
//   healthy       Asterisk answers at once, three linked nodes, the services answer at once;
//   slow services the statistics and directory services hold every request 30 s;
//   hung Asterisk after the first switches, while RX is on, Asterisk greets, takes the question and
//                 never answers: how long the RX box stays lit after it hung, and the connections
//                 made to it while hung.
// Each prints the median and longest latency, the switches missed, frames a second and the
// connections to Asterisk.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "config.h"
#include "config_table.h"
#include "emulated_panel.h"
#include "fakes/asterisk_ctl.h"
#include "fakes/system_bus.h"
#include "lookup_settings.h"
#include "lookups.h"
#include "main_loop.h"
#include "probes.h"
#include "screens.h"
#include "support/panel.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"

namespace {

using namespace ostrel;
using Behaviour = testing::FakeAsteriskCtl::Behaviour;

const std::string QUIET = "RPT_RXKEYED=0\nRPT_TXKEYED=0\nRPT_ALINKS=3,2001TU,2002TU,2003TU\n";
const std::string KEYED = "RPT_RXKEYED=1\nRPT_TXKEYED=0\nRPT_ALINKS=3,2001TU,2002TU,2003TU\n";
constexpr double PERIOD = 3.0, ON = 1.2;

double now() { return program_clock().now(); }

// A pixel that the RX box lights and the idle right column leaves dark.
std::pair<int, int> rx_probe() {
  StatusValues values;
  values.service_status = "active";
  MarqueePositions a, b;
  Canvas quiet(128, 64), keyed(128, 64);
  draw_status_screen(quiet, screen_config(), values, [](const std::string& n) { return n; }, a);
  values.effective_rx = true;
  draw_status_screen(keyed, screen_config(), values, [](const std::string& n) { return n; }, b);
  const auto q = testing::picture_of(quiet), k = testing::picture_of(keyed);
  for (int y = 40; y < 64; ++y)
    for (int x = 64; x < 128; ++x)
      if (k.at(x, y) && !q.at(x, y)) return {x, y};
  std::abort();
}

struct Result {
  std::vector<double> latencies;
  int switches = 0, missed = 0, frames = 0;
  size_t connections = 0, connections_hung = 0;
  double seconds = 0, lit_after_hang = -1, hung_for = 0;
};

// Runs the loop for `seconds`, switching RX from a thread; `hang_at` (seconds from the start, or
// negative) makes Asterisk hang with RX on.
Result run(testing::FakeAsteriskCtl& asterisk, double seconds, double hang_at) {
  EmulatedPanel panel;
  panel.set_bus_clock(100'000);
  Ssd1306 display(std::make_unique<testing::SharedBus>(panel), 0);
  asterisk.answer("rpt xnode 1234", QUIET);
  const size_t asked_before = asterisk.requests().size();
  DisplayLoop loop(display);
  const auto [px, py] = rx_probe();
  const double start = now();

  struct Switch {
    double at;
    bool on;
  };
  std::vector<Switch> switches;
  std::atomic<size_t> asked_at_hang{0};
  std::atomic<bool> done{false};
  std::mutex mutex;
  double hung_at = 0;
  std::thread switcher([&] {
    // RX switches begin after the splash; each period starts at a random point of a tick, so that
    // the switches sample every phase against the frames.
    std::mt19937 random(1);
    std::uniform_real_distribution<double> phase(0, UPDATE_INTERVAL);
    for (double t = 7.0; t + PERIOD < seconds && !done; t += PERIOD) {
      const double shifted = t + phase(random);
      for (const bool on : {true, false}) {
        const double at = start + shifted + (on ? 0 : ON);
        const bool hang = hang_at >= 0 && at - start >= hang_at;
        const double when = hang ? start + hang_at : at;
        while (now() < when && !done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (hang) {
          asterisk.behave(Behaviour::StallAfterRequest);
          asked_at_hang = asterisk.requests().size();
          hung_at = now();
          return;
        }
        asterisk.answer("rpt xnode 1234", on ? KEYED : QUIET);
        std::lock_guard lock(mutex);
        switches.push_back({now(), on});
      }
    }
  });

  struct Frame {
    double at;
    bool rx;
  };
  std::vector<Frame> frames;
  while (now() - start < seconds) {
    loop.run_tick();
    frames.push_back({now(), testing::picture_of(panel).at(px, py)});
  }
  done = true;
  switcher.join();

  Result r;
  r.frames = static_cast<int>(frames.size());
  r.seconds = now() - start;
  r.connections = asterisk.requests().size() - asked_before;
  // A switch on counts from the switch to the first frame that shows the box; a switch off shows
  // after the hold of 0.8 s by design and is not counted.
  for (size_t k = 0; k < switches.size(); ++k) {
    const Switch& s = switches[k];
    if (!s.on) continue;
    const double next = k + 1 < switches.size() ? switches[k + 1].at : start + r.seconds;
    ++r.switches;
    auto shown = std::find_if(frames.begin(), frames.end(), [&](const Frame& f) { return f.at > s.at && f.rx; });
    if (shown == frames.end() || shown->at >= next)
      ++r.missed;
    else
      r.latencies.push_back(shown->at - s.at);
  }
  if (hung_at > 0) {
    // The hang came while the box was lit: how long it stays lit after.
    r.lit_after_hang = 0;
    for (const Frame& f : frames)
      if (f.at > hung_at && f.rx) r.lit_after_hang = f.at - hung_at;
    r.hung_for = start + r.seconds - hung_at;
    r.connections_hung = asterisk.requests().size() - asked_at_hang;
  }
  return r;
}

void print(const char* name, Result r) {
  std::sort(r.latencies.begin(), r.latencies.end());
  const double median = r.latencies.empty() ? 0 : r.latencies[r.latencies.size() / 2];
  const double longest = r.latencies.empty() ? 0 : r.latencies.back();
  std::printf("%-14s RX to glass median %.3f s, max %.3f s; %d of %d switches missed; %.2f frames/s; "
              "%zu connections to Asterisk",
              name, median, longest, r.missed, r.switches, r.frames / r.seconds, r.connections);
  if (r.lit_after_hang >= 0)
    std::printf("; RX box lit %.2f s after Asterisk hung; %zu connections in its %.0f s hung", r.lit_after_hang,
                r.connections_hung, r.hung_for);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 42;
  const double hung = argc > 2 ? std::atof(argv[2]) : 300;
  setenv("OSTREL_CONFIG", "/nonexistent/config.json", 1);  // the defaults, then the settings below
  testing::TempDir dir("ostrel-rx-glass-");
  testing::PrivateSystemBus bus("active");
  testing::TlsServer server;
  testing::FakeAsteriskCtl asterisk((dir.path() / "asterisk.ctl").string());
  asterisk.answer("rpt stats 1234", "Nodes currently connected to us: 2001, 2002, 2003\n");

  json config = load_config();
  config["callsign"] = "TEST1";
  config["node"] = "1234";
  config["asterisk_socket"] = (dir.path() / "asterisk.ctl").string();
  config["stats_url"] = server.base();
  config["nodelist_url"] = server.base();
  config["ca_bundle"] = testing::TestPki::get().file("ca.pem");
  config["astdb_path"] = "";
  apply_configuration(config);
  for (const char* node : {"2001", "2002", "2003"}) {
    server.answer(std::string("/api/stats/") + node, 200, R"({"stats":{"keyed":false,"data":{"linkedNodes":[]}}})");
  }
  server.answer("/nodelist/nodelist-server.php", 200, "[]");

  print("healthy", run(asterisk, seconds, -1));

  reset_lookup_state();
  for (const char* node : {"2001", "2002", "2003"}) server.stall(std::string("/api/stats/") + node, 30);
  server.stall("/nodelist/nodelist-server.php", 30);
  print("slow services", run(asterisk, seconds, -1));

  reset_lookup_state();
  print("hung Asterisk", run(asterisk, 13.6 + hung, 13.6));  // hung 0.6 s into a switch on
  asterisk.behave(Behaviour::Answer);
  return 0;
}
