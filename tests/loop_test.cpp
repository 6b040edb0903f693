// The main loop, cycle by cycle with a clock that only moves when told (its sleep advances it), over
// the fake host programs and the emulated panel; then the built program end to end with real
// signals.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "config.h"
#include "config_table.h"
#include "lookup_settings.h"
#include "loop_settings.h"
#include "support/big_hub.h"
#include "support/debug_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "emulated_panel.h"
#include "fakes/asterisk_ctl.h"
#include "fakes/fake_host.h"
#include "fakes/system_bus.h"
#include "font.h"
#include "interrupt.h"
#include "lookups.h"
#include "main_loop.h"
#include "panel_care.h"
#include "support/fake_clock.h"
#include "support/panel.h"
#include "support/process.h"
#include "support/quiet_node.h"
#include "probes.h"
#include "screens.h"
#include "support/golden.h"
#include "ssd1306.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::FakeClock;
using testing::FakeHost;
using testing::picture_of;

constexpr const char* UNREACHABLE = "https://127.0.0.1:1";  // nothing listens: lookups fail at once

class LoopCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    set_program_clock(&clock);
    configure(json::object());
    WIRELESS_FILE = "/nonexistent/wireless";
    host_addresses = [] { return std::vector<InterfaceAddress>{{"eth0", "1.2.3.4"}}; };
    node_ready(false);
    clock.real_wait = 5;  // the fakes answer at once, however loaded the machine
    display = std::make_unique<Ssd1306>(std::make_unique<testing::SharedBus>(panel), 0);
    start();
  }
  void TearDown() override {
    loop.reset();
    host_addresses = interface_addresses;
    edit_node_settings().asterisk_socket = NodeSettings{}.asterisk_socket;
    set_program_clock(nullptr);
    reset_lookup_state();
    clear_interrupts();
  }

  void configure(json overrides) {
    json config = load_config_defaults();
    for (auto& [k, v] : overrides.items()) config[k] = v;
    config["stats_url"] = UNREACHABLE;
    config["nodelist_url"] = UNREACHABLE;
    config["asterisk_socket"] = socket_path;
    apply_configuration(config);
    edit_node_settings().asterisk_bin = "asterisk";
    reset_lookup_state();
  }
  static json load_config_defaults() {
    testing::ScopedEnv env("OSTREL_CONFIG", "/nonexistent/config.json");
    return load_config();
  }
  // A loop starting now.
  void start() { loop = std::make_unique<DisplayLoop>(*display); }

  // Asterisk answering on its socket with this xnode report, or its service down.
  void node_ready(bool ready, const std::string& xnode = testing::QUIET_XNODE) {
    host.answer("systemctl", ready ? "active\n" : "inactive\n", ready ? 0 : 3);
    asterisk.answer("rpt xnode 1234", xnode);
    asterisk.answer("rpt stats 1234", "Nodes currently connected to us: <NONE>\n");
  }

  // Runs the loop's ticks before `t` seconds after its start, with the fakes as they are.
  void ticks_before(double t) {
    while (loop->next_frame() < app_start() + t - 1e-9) loop->run_tick();
  }
  // The frame of the tick at `t` seconds after the start (the ticks before it run first).
  Screen frame_at(double t) {
    ticks_before(t);
    return loop->run_tick();
  }
  double app_start() { return loop->state().app_start; }

  // The status screen as the loop should have drawn it with these held states.
  testing::Picture expected_status(bool rx, bool tx, const char* service = "active", const char* fault = "") {
    Canvas canvas(128, 64);
    StatusValues values;
    if (clock.synced) values.local_time = clock.local_time();
    values.ip = ip;
    values.service_status = service;
    values.service_fault = fault;
    values.effective_rx = rx;
    values.effective_tx = tx;
    MarqueePositions positions = loop->state().positions;
    draw_status_screen(canvas, screen_config(), values, lookup_callsign, positions);
    return picture_of(canvas);
  }

  FakeClock clock{1000.0};
  FakeHost host;
  const std::string socket_path = host.dir() / "asterisk.ctl";
  testing::FakeAsteriskCtl asterisk{socket_path};
  // "IP: 1.2.3.4" fills its 11 characters and stands still.
  const std::string ip = "1.2.3.4";
  EmulatedPanel panel;
  std::unique_ptr<Ssd1306> display;
  std::unique_ptr<DisplayLoop> loop;
};

TEST_F(LoopCycle, SplashCoversTheFirstSixSecondsEvenWhileReceiving) {
  node_ready(true, "RPT_RXKEYED=1\nRPT_ALINKS=0\n");
  start();
  int splash_frames = 0;
  Screen screen;
  while ((screen = loop->run_tick()) == Screen::Splash) {
    if (splash_frames++ == 0) {
      Canvas splash(128, 64);
      draw_splash_screen(splash, screen_config());
      EXPECT_EQ(picture_of(panel), picture_of(splash));
    }
    ASSERT_LT(splash_frames, 100);
  }
  EXPECT_EQ(splash_frames, 24);  // 6 s of ticks of 0.25 s
  EXPECT_EQ(screen, Screen::Status);
  EXPECT_EQ(picture_of(panel), expected_status(true, false));
}

// Asterisk's two reports, one connection each, at most once a tick: the readiness reads the first.
TEST_F(LoopCycle, OverSystemdsBusAndAsterisksSocketNoProcessStarts) {
  testing::PrivateSystemBus bus("active");
  start();
  node_ready(true, "RPT_RXKEYED=1\nRPT_ALINKS=0\n");
  EXPECT_EQ(frame_at(6), Screen::Status);
  EXPECT_EQ(picture_of(panel), expected_status(true, false));
  EXPECT_TRUE(host.calls().empty());
  const auto requests = asterisk.requests();
  ASSERT_GE(requests.size(), 2u * 20);  // every tick but the first, which comes before systemd's answer
  ASSERT_LE(requests.size(), 2u * 25);
  for (size_t k = 0; k < requests.size(); ++k)
    EXPECT_EQ(requests[k], k % 2 ? "cli quit after rpt stats 1234" : "cli quit after rpt xnode 1234") << k;
}

TEST_F(LoopCycle, IdleScreenAfterTheTimeOutAndBackOnReceive) {
  configure({{"idle_screen_enabled", true}, {"idle_screen_timeout", 8}});
  start();
  struct Step {
    double at;
    bool rx;
    Screen expected;
  } steps[] = {
      {0, false, Screen::Splash},     {5.75, false, Screen::Splash}, {6, false, Screen::Status},
      {7.75, false, Screen::Status},  {8, false, Screen::Idle},      {20, true, Screen::Status},
      {20.25, false, Screen::Status}, {20.5, false, Screen::Status}, {20.75, false, Screen::Status},
      {21, false, Screen::Status},    {28.5, false, Screen::Status}, {28.75, false, Screen::Idle},
  };
  for (const auto& s : steps) {
    ticks_before(s.at);
    node_ready(true, s.rx ? "RPT_RXKEYED=1\nRPT_ALINKS=0\n" : "RPT_RXKEYED=0\nRPT_ALINKS=0\n");
    EXPECT_EQ(loop->run_tick(), s.expected) << "at " << s.at << " s";
  }
  Canvas idle(128, 64);
  draw_idle_screen(idle, screen_config());
  EXPECT_EQ(picture_of(panel), picture_of(idle));
}

TEST_F(LoopCycle, IdleTimeOutShorterThanTheSplashFollowsItDirectly) {
  configure({{"idle_screen_enabled", "yes"}, {"idle_screen_timeout", 1}});
  start();
  EXPECT_EQ(frame_at(5.75), Screen::Splash);
  EXPECT_EQ(frame_at(6), Screen::Idle);
}

// A report of RX or TX reaches the frame of the tick that asks, and is held for 0.8 s after it.
TEST_F(LoopCycle, ActivityIsHeldForEightTenthsOfASecond) {
  struct Case {
    const char* xnode;
    bool rx, tx;
  } cases[] = {
      {"RPT_RXKEYED=1\nRPT_ALINKS=0\n", true, false},
      {"RPT_TXKEYED=1\nRPT_ALINKS=0\n", false, true},
      {"RPT_RXKEYED=1\nRPT_TXKEYED=1\nRPT_ALINKS=0\n", true, true},
  };
  node_ready(true);
  double t = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xnode);
    ticks_before(t);
    node_ready(true, c.xnode);
    ASSERT_EQ(loop->run_tick(), Screen::Status);
    EXPECT_EQ(picture_of(panel), expected_status(c.rx, c.tx));
    node_ready(true);  // reported in that one tick only
    for (double later : {0.25, 0.5, 0.75}) {
      frame_at(t + later);
      EXPECT_EQ(picture_of(panel), expected_status(c.rx, c.tx)) << "held at +" << later;
    }
    frame_at(t + 1.0);
    EXPECT_EQ(picture_of(panel), expected_status(false, false)) << "released at +1.0";
    t += 5;
  }
}

// A hung Asterisk (it greets and takes the question, never answers) stalls nothing: frames keep
// their tick, the clock moves, and after 2 s the RX box goes and the service line says so. It is
// asked again only after pauses, and shows RX again at its first answer.
TEST_F(LoopCycle, AHungAsteriskHoldsNoFrameBackAndItsStaleRxGoes) {
  node_ready(true, "RPT_RXKEYED=1\nRPT_ALINKS=0\n");
  frame_at(10);
  ASSERT_EQ(picture_of(panel), expected_status(true, false));
  asterisk.behave(testing::FakeAsteriskCtl::Behaviour::StallAfterRequest);
  clock.real_wait = 0.05;
  const size_t asked = asterisk.requests().size();
  for (double t = 10.25; t < 12.25; t += 0.25) frame_at(t);
  EXPECT_EQ(loop->next_frame(), app_start() + 12.25) << "a frame every tick";
  frame_at(12.25);
  EXPECT_EQ(picture_of(panel), expected_status(false, false, "active", "STALLED"));
  clock.minute = 35;
  frame_at(12.5);
  EXPECT_EQ(picture_of(panel), expected_status(false, false, "active", "STALLED")) << "the clock moves";
  for (double t = 12.75; t < 40; t += 0.25) frame_at(t);
  // Asked at 10.25, then after pauses of 2, 4, 8 and 16 s: 14.25, 20.25, 30.25 (and 48.25).
  EXPECT_LE(asterisk.requests().size() - asked, 2u * 4);

  asterisk.behave(testing::FakeAsteriskCtl::Behaviour::Answer);
  clock.real_wait = 5;
  for (double t = 40; t < 49; t += 0.25) frame_at(t);
  EXPECT_EQ(frame_at(49), Screen::Status);
  EXPECT_EQ(picture_of(panel), expected_status(true, false));
}

// The night goes by the wall clock's local time, the wake after RX or TX by the loop's own clock: a
// step of the wall clock moves the night, not the wake.
TEST_F(LoopCycle, AtNightThePanelSleepsAndHeldActivityWakesItForThirtySeconds) {
  configure({{"night_mode", "off"}, {"night_start", "23:00"}, {"night_end", "01:00"}});
  start();
  clock.hour = 23;
  clock.minute = 30;
  struct Step {
    double at;
    int hour;
    bool rx;
    bool awake;
  } steps[] = {
      {5.75, 23, false, true},                            // the splash shows at any hour
      {6, 23, false, false},     {10, 0, false, false},   // across midnight
      {20, 0, true, true},                                // woken in the tick that receives
      {20.25, 0, false, true},   {50.5, 0, false, true},  // the hold (its last tick 20.75), then 30 s
      {50.75, 0, false, false},  {60, 1, false, true},    // the night has ended
      {61, 23, false, false},                             // the wall clock stepped back into it
      {70, 23, true, true},      {70.25, 23, false, true},
      {75, 12, false, true},                              // stepped out of it while woken
      {80, 0, false, true},  // stepped back in: the wake still runs on the loop's clock
      {100.75, 0, false, false},
  };
  node_ready(true);
  for (const auto& s : steps) {
    ticks_before(s.at);
    clock.hour = s.hour;
    node_ready(true, s.rx ? "RPT_RXKEYED=1\nRPT_ALINKS=0\n" : "RPT_RXKEYED=0\nRPT_ALINKS=0\n");
    loop->run_tick();
    EXPECT_EQ(panel.display_on(), s.awake) << "at " << s.at << " s, " << s.hour << " h";
    EXPECT_EQ(display->asleep(), !s.awake);
  }
}

// A board without a clock battery starts at 1970 or at the time it last saved: until the kernel
// counts the clock as synchronised, the status screen shows "--:--" and the night does not come.
TEST_F(LoopCycle, BeforeTheClockIsSynchronisedNoTimeOfDayAndNoNight) {
  configure({{"night_mode", "off"}, {"night_start", "00:00"}, {"night_end", "06:00"}});
  start();
  node_ready(true);
  clock.synced = false;
  clock.hour = 0;  // 1970-01-01 00:05, as a board without a clock battery starts
  clock.minute = 5;
  EXPECT_EQ(frame_at(6), Screen::Status);
  EXPECT_EQ(picture_of(panel), expected_status(false, false));
  EXPECT_TRUE(panel.display_on());
  frame_at(40);
  EXPECT_TRUE(panel.display_on()) << "the night followed a clock that is not set";
  // Synchronised, and it is night indeed.
  clock.synced = true;
  frame_at(41);
  EXPECT_FALSE(panel.display_on());
  // With wait_for_clock_sync false, the clock is believed as it is.
  configure({{"wait_for_clock_sync", false}});
  start();
  clock.synced = false;
  EXPECT_EQ(frame_at(6), Screen::Status);
  const testing::Picture shown = picture_of(panel);
  clock.synced = true;
  EXPECT_EQ(shown, expected_status(false, false)) << "no time of day";
}

TEST_F(LoopCycle, ANightDimsToContrastOneAndActivityBringsBackTheConfiguredContrast) {
  configure({{"night_mode", "dim"}, {"night_start", "12:00"}, {"night_end", "13:00"}, {"contrast", 100}});
  start();
  node_ready(true);
  frame_at(10);
  EXPECT_EQ(panel.contrast(), 1);
  EXPECT_TRUE(panel.display_on());
  ticks_before(20);
  node_ready(true, "RPT_TXKEYED=1\nRPT_ALINKS=0\n");
  loop->run_tick();
  EXPECT_EQ(panel.contrast(), 100);
  node_ready(true);
  frame_at(50.5);
  EXPECT_EQ(panel.contrast(), 100);
  frame_at(50.75);
  EXPECT_EQ(panel.contrast(), 1);
  // Nothing changes from here, and neither the set-up nor a page of the picture's refresh is due:
  // the ticks send nothing.
  const auto messages = panel.messages();
  frame_at(51.25);
  frame_at(51.5);
  EXPECT_EQ(panel.messages() - messages, 0u);
}

TEST_F(LoopCycle, ThePanelSleepsAfterAQuietSpellWithOrWithoutTheIdleScreen) {
  for (bool idle : {false, true}) {
    SCOPED_TRACE(idle ? "idle screen" : "no idle screen");
    configure({{"screen_off_after", 20}, {"idle_screen_enabled", idle}, {"idle_screen_timeout", 8}});
    start();
    display->set_asleep(false);
    struct Step {
      double at;
      bool rx;
      bool awake;
      Screen screen;
    } steps[] = {
        {6, false, true, Screen::Status},
        {8, false, true, idle ? Screen::Idle : Screen::Status},
        {19.75, false, true, idle ? Screen::Idle : Screen::Status},
        {20, false, false, idle ? Screen::Idle : Screen::Status},
        {30, true, true, Screen::Status},  // woken in the same tick
        {30.25, false, true, Screen::Status},
        {50.5, false, true, idle ? Screen::Idle : Screen::Status},
        {50.75, false, false, idle ? Screen::Idle : Screen::Status},
    };
    for (const auto& s : steps) {
      ticks_before(s.at);
      node_ready(true, s.rx ? "RPT_RXKEYED=1\nRPT_ALINKS=0\n" : "RPT_RXKEYED=0\nRPT_ALINKS=0\n");
      EXPECT_EQ(loop->run_tick(), s.screen) << "at " << s.at;
      EXPECT_EQ(panel.display_on(), s.awake) << "at " << s.at;
    }
  }
}

TEST_F(LoopCycle, PixelShiftMovesThePictureEveryFewMinutes) {
  configure({{"pixel_shift", true}});
  start();
  frame_at(10);
  const testing::Picture first = picture_of(panel);
  frame_at(PIXEL_SHIFT_INTERVAL - 1);
  EXPECT_EQ(picture_of(panel), first);
  frame_at(PIXEL_SHIFT_INTERVAL);
  const testing::Picture second = picture_of(panel);
  EXPECT_EQ(display->picture_offset(), (PictureOffset{0, -1}));
  // The same picture, one pixel to the right.
  for (int y = 0; y < 64; ++y)
    for (int x = 1; x < 128; ++x) ASSERT_EQ(second.at(x, y), first.at(x - 1, y)) << x << "," << y;
}

// Once the service is down, Asterisk is not asked and a running hold runs out 0.8 s after the last
// tick that saw RX.
// The service line follows systemd's states: reloading and refreshing run as active does (Asterisk
// is asked), activating is on its way up, and where systemctl finds no systemd (a container) the
// service command tells.
TEST_F(LoopCycle, TheServiceLineFollowsSystemdsStates) {
  const char* starting = service_fault_text(AsteriskFault::unreachable);
  const struct {
    const char* systemctl;
    int status;
    bool asked;  // Asterisk, about the node
    const char* service;
    const char* fault;
  } cases[] = {
      {"reloading\n", 0, true, "active", ""},
      {"refreshing\n", 0, true, "active", ""},
      {"activating\n", 3, false, "activating", starting},
      {"System has not been booted with systemd as init system (PID 1). Can't operate.\n"
       "Failed to connect to bus: Host is down\n",
       1, true, "active", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.systemctl);
    node_ready(true, "RPT_RXKEYED=1\nRPT_ALINKS=0\n");
    host.answer("systemctl", c.systemctl, c.status);
    host.answer("service", "asterisk is running\n");
    start();
    const size_t asked = asterisk.requests().size();
    EXPECT_EQ(frame_at(7), Screen::Status);
    EXPECT_EQ(picture_of(panel), expected_status(c.asked, false, c.service, c.fault));
    EXPECT_EQ(asterisk.requests().size() > asked, c.asked);
  }
}

// Asterisk without app_rpt answers every rpt command "No such command": it does so for a moment
// while it loads its modules at start, so the service line says the node is starting, and NO RPT
// once the answer has lasted 5 s. A short spell of it never shows NO RPT.
TEST_F(LoopCycle, AsteriskWithoutAppRptShowsNoRptAfterFiveSeconds) {
  const std::string starting = service_fault_text(AsteriskFault::unreachable);
  auto no_rpt = [&] {
    host.answer("systemctl", "active\n");
    asterisk.answer("rpt xnode 1234",
                    "No such command 'rpt xnode 1234' (type 'core show help rpt xnode' for other possible "
                    "commands)\n");
    asterisk.answer("rpt stats 1234",
                    "No such command 'rpt stats 1234' (type 'core show help rpt stats' for other possible "
                    "commands)\n");
  };
  node_ready(true);
  frame_at(7.75);
  no_rpt();
  ::testing::internal::CaptureStderr();
  for (double t = 8; t < 12.9; t += 0.25) {
    frame_at(t);
    ASSERT_EQ(picture_of(panel), expected_status(false, false, "active", starting.c_str())) << "at " << t;
  }
  frame_at(13.25);
  EXPECT_EQ(picture_of(panel), expected_status(false, false, "active", "NO RPT"));
  frame_at(20);
  EXPECT_EQ(picture_of(panel), expected_status(false, false, "active", "NO RPT"));
  const std::string notices = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(notices.find("Asterisk is not ready (app_rpt not loaded): No such command 'rpt xnode 1234' "
                         "(type 'core show help rpt xnode' for other possible commands)\n"),
            std::string::npos)
      << notices;

  // Asterisk restarted: a few seconds of the answer while it loads app_rpt, then the node's report.
  node_ready(false);
  frame_at(22);
  no_rpt();
  for (double t = 23; t < 26.9; t += 0.25) {
    frame_at(t);
    ASSERT_NE(picture_of(panel), expected_status(false, false, "active", "NO RPT")) << "at " << t;
  }
  node_ready(true);
  frame_at(27.5);
  EXPECT_EQ(picture_of(panel), expected_status(false, false));
}

// A node linked to a big hub: the bottom line counts the nodes that app_rpt says its links reach,
// then names the direct links (the services cannot be asked here, so nothing comes behind them).
TEST_F(LoopCycle, ABigHubsNodesAreCountedOnTheBottomLine) {
  node_ready(true, testing::big_hub_xnode(387));
  ticks_before(7);
  const int pos = loop->state().positions.scroll_pos;
  EXPECT_EQ(loop->run_tick(), Screen::Status);
  Canvas expected(128, 64);
  expected.text(0, 54, marquee_window("Linked (387): 2001, 45678, 3889266", 24, pos).text, default_font());
  const testing::Picture shown = picture_of(panel);
  for (int y = 53; y < 64; ++y)
    for (int x = 0; x < 128; ++x) ASSERT_EQ(shown.at(x, y), expected.pixel(x, y)) << x << "," << y;
}

// Every word of the service line ends a pixel before the divider in the default face.
TEST(ServiceLine, EveryWordFitsItsColumn) {
  std::vector<std::string> words = {"ACTIVE", "INACTIVE"};
  for (const AsteriskFault fault : {AsteriskFault::none, AsteriskFault::service_down,
                                    AsteriskFault::unreachable, AsteriskFault::unknown_node,
                                    AsteriskFault::no_access, AsteriskFault::no_rpt, AsteriskFault::other,
                                    AsteriskFault::no_answer})
    if (const std::string word = service_fault_text(fault); !word.empty()) words.push_back(word);
  for (const std::string& word : words) {
    const BBox box = text_bbox(word, default_font());
    EXPECT_LE(LEFT_X + box.right - 1, DIV_X - 2) << word << ": its last column";
  }
}

TEST_F(LoopCycle, ARunningHoldRunsOutWhileAsteriskIsDown) {
  node_ready(true, "RPT_RXKEYED=1\nRPT_ALINKS=0\n");
  frame_at(10);
  node_ready(false);
  // The first tick that does not ask: the service's state is asked at least once a second.
  double t = 10.25;
  size_t asked = 0;
  for (;; t += 0.25) {
    ASSERT_LT(t, 13);
    asked = asterisk.requests().size();
    frame_at(t);
    if (asterisk.requests().size() == asked) break;
  }
  const double last_rx = t - 0.25;
  for (; t < last_rx + 0.8; t += 0.25) {
    if (t > last_rx + 0.25) frame_at(t);
    EXPECT_EQ(picture_of(panel), expected_status(true, false, "inactive")) << "held at " << t;
  }
  frame_at(last_rx + 1.0);
  EXPECT_EQ(picture_of(panel), expected_status(false, false, "inactive"));
  EXPECT_EQ(asterisk.requests().size(), asked);
}

TEST_F(LoopCycle, DebugLinesNameTheParsedAndExpandedNodes) {
  node_ready(true);
  ticks_before(10);
  node_ready(true, "RPT_RXKEYED=1\nRPT_ALINKS=2,2001TK,2002TU\n");
  const std::string out = testing::debug_of([&] { loop->run_tick(); });
  EXPECT_NE(out.find("[DEBUG] Parsed status: rx=True tx=False remotes=['2001', '2002'] keyed=['2001']\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[DEBUG] Expanded links: remotes=['2001', '2002'] keyed=['2001']\n"), std::string::npos)
      << out;

  ticks_before(11);
  node_ready(true, "RPT_ALINKS=0\n");
  const std::string none = testing::debug_of([&] { loop->run_tick(); });
  EXPECT_NE(none.find("[DEBUG] Parsed status: rx=False tx=False remotes=[] keyed=[]\n"), std::string::npos)
      << none;
  // Other links with RX and TX as they were are a change: written at once.
  node_ready(true, "RPT_ALINKS=1,2003TU\n");
  const std::string linked = testing::debug_of([&] { loop->run_tick(); });
  EXPECT_NE(linked.find("[DEBUG] Parsed status: rx=False tx=False remotes=['2003'] keyed=[]\n"), std::string::npos)
      << linked;
  EXPECT_NE(linked.find("[DEBUG] Expanded links: remotes=['2003'] keyed=[]\n"), std::string::npos) << linked;

  node_ready(false);
  frame_at(13);  // the service's state is asked at least once a second
  const std::string down = testing::debug_of([&] { frame_at(13.25); });
  EXPECT_EQ(down.find("Parsed status"), std::string::npos) << down;
  EXPECT_EQ(down.find("Expanded links"), std::string::npos) << down;
}

TEST_F(LoopCycle, WatchInterruptEndsTheTickBeforeItsFrameIsPushed) {
  frame_at(10);
  const auto frames = panel.data_messages();
  raise_program_interrupt();
  EXPECT_THROW(loop->run_tick(), Interrupted);
  EXPECT_EQ(panel.data_messages(), frames);
}

TEST_F(LoopCycle, APanelThatStopsAnsweringForThirtySecondsEndsTheLoop) {
  struct Vanishing final : I2cBus {
    explicit Vanishing(EmulatedPanel& p) : panel(p) {}
    void write(const uint8_t* bytes, size_t length) override {
      if (gone) throw I2cError("I2C write to 0x3C failed: Remote I/O error", EREMOTEIO);
      panel.write(bytes, length);
    }
    int address() const override { return 0x3C; }
    EmulatedPanel& panel;
    bool gone = false;
  };
  auto bus = std::make_unique<Vanishing>(panel);
  Vanishing& vanishing = *bus;
  Ssd1306 vanishing_display(std::move(bus), 0);
  DisplayLoop vanishing_loop(vanishing_display);
  vanishing.gone = true;
  // Its failures are ridden out for 30 s, a tick after the other; then the loop ends.
  const double gone = clock.t;
  testing::debug_of([&] {
    try {
      for (;;) vanishing_loop.run_tick();
    } catch (const I2cError& e) {
      EXPECT_GE(clock.t - gone, Ssd1306::PATIENCE);
      EXPECT_LE(clock.t - gone, Ssd1306::PATIENCE + 1);
      EXPECT_NE(std::string(e.what()).find("has not answered for 30 s"), std::string::npos) << e.what();
    }
  });
}

// The configured values as the loop hands them to the screens: high power only for exactly "high".
TEST_F(LoopCycle, ScreensGetHighPowerOnlyForTheExactTextHigh) {
  struct Case {
    json power;
    bool high;
  };
  for (const Case& c : std::vector<Case>{{"high", true},
                                         {"low", false},
                                         {"HIGH", false},
                                         {" high", false},
                                         {"high ", false},
                                         {"", false},
                                         {json(), false},
                                         {json(1), false},
                                         {json::array({"high"}), false}}) {
    SCOPED_TRACE(c.power.dump());
    configure({{"power_level", c.power}, {"callsign", 7}});
    const ScreenConfig config = screen_config();
    EXPECT_EQ(config.high_power, c.high);
    EXPECT_EQ(config.callsign, "7");
  }
}

// The built status program with the fake host first on PATH, a test configuration and the emulated
// panel; real signals end it.
class LoopProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    host.answer("hostname", "1.2.3.4\n");
    testing::answer_quiet_node(host);
    config = dir.file("config.json", testing::quiet_node_config(UNREACHABLE));
    frames = dir.path() / "frames";
  }
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // Starts the program with OSTREL_PANEL set to `panel` (unset when empty), the further environment
  // entries and arguments; its standard output and error go to files, or both to `output` when given.
  void start(const std::string& panel, const std::vector<std::string>& extra_env = {},
             std::vector<std::string> args = {}, int output = -1) {
    const std::string program = OSTREL_PROGRAM;
    std::vector<std::string> extra = {"OSTREL_CONFIG=" + config};
    if (!panel.empty()) extra.push_back("OSTREL_PANEL=" + panel);
    extra.insert(extra.end(), extra_env.begin(), extra_env.end());
    args.insert(args.begin(), program);
    const std::string out =
        output >= 0 ? "/proc/self/fd/" + std::to_string(output) : (dir.path() / "stdout").string();
    const std::string err = output >= 0 ? out : (dir.path() / "stderr").string();
    pid = testing::start_program(program, args, testing::program_environment(extra), out, err);
    ASSERT_GE(pid, 0);
  }

  static bool eventually(const std::function<bool()>& condition, double seconds = 60) {
    return testing::eventually(condition, seconds);
  }

  int wait_status() {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    pid = -1;
    return status;
  }

  std::string read(const char* name) const { return testing::slurp(dir.path() / name); }

  // JOURNAL_STREAM naming the file that takes the program's standard error, as systemd names the
  // journal's stream. The file is made here, so its inode stays when the child opens it.
  std::string journal_stream_of_stderr() const {
    const std::string err = dir.file("stderr", "");
    struct stat st {};
    EXPECT_EQ(::stat(err.c_str(), &st), 0);
    return "JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }

  // The environment that preloads the wall-clock stepper (tests/wall_step.c) at step 0.
  std::vector<std::string> stepped_env() {
    step(0);
    std::string asan = "verify_asan_link_order=0";  // the preloaded library comes first
    if (const char* v = getenv("ASAN_OPTIONS")) asan = std::string(v) + ":" + asan;
    return {std::string("LD_PRELOAD=") + OSTREL_WALL_STEP, "WALL_STEP_FILE=" + step_file(),
            "ASAN_OPTIONS=" + asan};
  }
  // Steps the program's wall clock to `seconds` away from the real one.
  void step(long seconds) const {
    std::ofstream(step_file() + ".tmp") << seconds;
    fs::rename(step_file() + ".tmp", step_file());
  }
  std::string step_file() const { return (dir.path() / "wall_step").string(); }

  void stop_with_interrupt() {
    ASSERT_EQ(kill(pid, SIGINT), 0);
    const int status = wait_status();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(testing::read_state(frames).at("display"), "off");
  }

  FakeHost host;
  testing::TempDir dir;
  std::string config;
  fs::path frames;
  pid_t pid = -1;
};

TEST_F(LoopProgram, AsksSystemdOverTheSystemBus) {
  testing::PrivateSystemBus bus("failed");
  start("png:" + frames.string(), {}, {"--debug"});
  // The state is asked beside the frames; the answer comes within the first second.
  EXPECT_TRUE(eventually([&] {
    return read("stderr").find("[DEBUG] systemd bus: asterisk.service ActiveState: failed\n") != std::string::npos;
  })) << read("stderr");
  ASSERT_TRUE(eventually([&] { return testing::frame_files(frames).size() >= 2; }));
  stop_with_interrupt();
  for (const auto& call : host.calls()) EXPECT_NE(call.front(), "systemctl");
}

TEST_F(LoopProgram, HelpAndCheckConfigAnswerWithoutThePanel) {
  const std::string bad = dir.file("bad.json", "{\"calsign\": \"TEST1\", \"i2c_address\": \"0x3D\"}");
  const std::string sound = dir.file("sound.json", R"({"callsign": "TEST1", "node": "41234"})");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string in_stdout;
  } cases[] = {
      {{"--help"}, 0, "Usage: ostrel"},
      {{"--debug", "-h"}, 0, "\n  i2c_address "},
      // The file OSTREL_CONFIG names, whose node is the example's.
      {{"--check-config"}, 1, config + ": error: node \"1234\" is still the example: set the node's own\n"},
      {{"--check-config", sound}, 0, sound + ": sound\n"},
      {{"--check-config", bad},
       1,
       bad + ": error: unknown key \"calsign\" (the nearest known key is \"callsign\")\n"},
      {{"--check-config", bad, "--debug"}, 1, "i2c_address = 0x3D\n"},
      {{"--check-config", (dir.path() / "none.json").string()}, 1, "none.json: error: no such file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    start("png:" + frames.string(), {}, c.args);
    const int status = wait_status();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    EXPECT_NE(read("stdout").find(c.in_stdout), std::string::npos) << read("stdout");
    EXPECT_EQ(read("stderr"), "");
    EXPECT_FALSE(fs::exists(frames)) << "the panel was opened";
  }
}

TEST_F(LoopProgram, JournalLinesCarryTheirPriority) {
  struct Case {
    const char* name;
    bool journal;
    std::string journal_stream;  // empty: unset
  } cases[] = {
      {"standard error is the journal", true, "match"},
      {"the journal is another stream", false, "JOURNAL_STREAM=1:2"},
      {"a malformed variable", false, "JOURNAL_STREAM=journal"},
      {"no journal", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env;
    if (!c.journal_stream.empty())
      env.push_back(c.journal_stream == "match" ? journal_stream_of_stderr() : c.journal_stream);
    fs::remove_all(frames);
    start("png:" + frames.string(), env, {"--debug"});
    ASSERT_TRUE(eventually([&] { return testing::frame_files(frames).size() >= 3; }));
    ASSERT_EQ(kill(pid, SIGINT), 0);
    const int status = wait_status();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::vector<std::string> lines;
    std::istringstream in(read("stderr"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 2u) << read("stderr");
    EXPECT_EQ(lines.back(),
              c.journal ? "<5>Stopped: interrupted by SIGINT" : "Error, stopped: interrupted by SIGINT");
    lines.pop_back();
    // Debug messages of several lines (a command's raw output) carry the priority on each line.
    int debug_lines = 0;
    for (const auto& line : lines) {
      debug_lines += line.rfind(c.journal ? "<7>[DEBUG] " : "[DEBUG] ", 0) == 0;
      if (c.journal)
        EXPECT_EQ(line.rfind("<7>", 0), 0u) << line;
      else
        EXPECT_NE(line.rfind("<", 0), 0u) << line;
    }
    EXPECT_GT(debug_lines, 0);
  }
}

TEST_F(LoopProgram, AnOpeningFailureNamesTheConfiguredControllerDeviceAndAddress) {
  if (fs::exists("/dev/i2c-99")) GTEST_SKIP() << "a real bus 99 is there";
  config = dir.file("config.json", R"({"i2c_bus": 99, "i2c_address": "0x3D", "panel": "sh1106"})");
  const std::string report =
      "Error, cannot open the display (SH1106 at 0x3D on /dev/i2c-99): "
      "I2C device not found: /dev/i2c-99\n";
  for (bool journal : {false, true}) {
    SCOPED_TRACE(journal ? "journal" : "terminal");
    start("", journal ? std::vector<std::string>{journal_stream_of_stderr()} : std::vector<std::string>{});
    const int status = wait_status();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(read("stderr"), (journal ? "<3>" : "") + report);
  }
}

TEST_F(LoopProgram, AnSh1106PanelAtTheOtherAddressShowsTheSplash) {
  config = dir.file("config.json", std::string(R"({"callsign": "TEST1", "i2c_address": 61, "panel": "sh1106",
                                                   "stats_url": ")") +
                                       UNREACHABLE + R"(", "nodelist_url": ")" + UNREACHABLE + R"("})");
  start("png:" + frames.string());
  ASSERT_TRUE(eventually([&] { return testing::frame_files(frames).size() >= 3; })) << read("stderr");
  // The emulated SH1106 decodes the driver's page-by-page stream into the same picture.
  int width = 0, height = 0;
  std::vector<bool> bits;
  ASSERT_TRUE(testing::read_pbm(testing::golden_path("splash"), width, height, bits));
  const testing::Picture shown = testing::read_png(testing::frame_files(frames)[2]);
  ASSERT_EQ(shown.width, width);
  ASSERT_EQ(shown.height, height);
  int wrong = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) wrong += shown.at(x, y) != bits[static_cast<size_t>(y * width + x)];
  EXPECT_EQ(wrong, 0) << ::testing::PrintToString(shown);
  ASSERT_EQ(kill(pid, SIGINT), 0);
  wait_status();
  const auto state = testing::read_state(frames);
  EXPECT_EQ(state.at("display"), "off");
  EXPECT_EQ(state.at("ram"), "blank");
}

TEST_F(LoopProgram, InterruptLeavesThePanelOffAndClearedWithStatusOne) {
  start("png:" + frames.string());
  // The opening's blank frame, then the first cycles' splash.
  ASSERT_TRUE(eventually([&] { return testing::frame_files(frames).size() >= 4; }));
  EXPECT_GT(testing::read_png(testing::frame_files(frames).back()).count(), 0);
  ASSERT_EQ(kill(pid, SIGINT), 0);
  const int status = wait_status();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const auto state = testing::read_state(frames);
  EXPECT_EQ(state.at("display"), "off");
  EXPECT_EQ(state.at("ram"), "blank");
  EXPECT_EQ(testing::read_png(testing::frame_files(frames).back()).count(), 0);
  EXPECT_NE(read("stderr").find("SIGINT"), std::string::npos) << read("stderr");
}

TEST_F(LoopProgram, TerminateEndsAtOnceWithTheLastFrameLit) {
  start("png:" + frames.string());
  ASSERT_TRUE(eventually([&] { return testing::frame_files(frames).size() >= 3; }));
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  const int status = wait_status();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  const auto state = testing::read_state(frames);
  EXPECT_EQ(state.at("display"), "on");
  EXPECT_NE(state.at("lit_pixels"), "0");
  EXPECT_EQ(read("stderr"), "");
}

TEST_F(LoopProgram, TerminalPanelIsDrawnAndGoesDarkOnInterrupt) {
  start("terminal");
  // A second drawing in place means a pushed frame changed the picture.
  ASSERT_TRUE(eventually([&] {
    return read("stdout").find(
               "\x1b"
               "7\x1b[H") != std::string::npos;
  }));
  ASSERT_EQ(kill(pid, SIGINT), 0);
  const int status = wait_status();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string out = read("stdout");
  const std::string last =
      out.substr(out.rfind("\x1b"
                           "7\x1b[H"));
  EXPECT_EQ(last.find("\u2580"), std::string::npos);
  EXPECT_EQ(last.find("\u2584"), std::string::npos);
  EXPECT_EQ(last.find("\u2588"), std::string::npos);
}

TEST_F(LoopProgram, OpeningFailuresEndWithTheDriversWordsAndStatusOne) {
  struct Case {
    std::string panel;
    std::string stderr_end;
  } cases[] = {
      {"", "I2C device not found: /dev/i2c-1\n"},
      {"png:/dev/null/frames", "Not a directory\n"},
      {"lcd", "\"lcd\"\n"},
  };
  for (const auto& c : cases) {
    if (c.panel.empty() && fs::exists("/dev/i2c-1")) continue;  // a real bus is there
    SCOPED_TRACE(c.panel);
    start(c.panel);
    const int status = wait_status();
    ASSERT_TRUE(WIFEXITED(status));
    const std::string err = read("stderr");
    EXPECT_EQ(WEXITSTATUS(status), 1) << err;
    ASSERT_GE(err.size(), c.stderr_end.size()) << err;
    EXPECT_EQ(err.substr(err.size() - c.stderr_end.size()), c.stderr_end);
  }
}

// The wall clock stepped mid-run, as NTP does on a board without a real-time clock: the loop's
// pause, the splash, the hold and the idle time-out go by the monotonic clock and do not notice.
TEST_F(LoopProgram, WallClockStepsKeepFramesComingAndTheSplashItsSixSeconds) {
  Canvas splash_canvas(128, 64);
  draw_splash_screen(splash_canvas, screen_config());
  const auto splash = picture_of(splash_canvas);
  for (long seconds : {-300L, 86400L}) {
    SCOPED_TRACE(seconds);
    fs::remove_all(frames);
    const auto started = std::chrono::steady_clock::now();
    start("png:" + frames.string(), stepped_env());
    // The opening's blank frame, then the first cycle's splash: step the clock right then.
    ASSERT_TRUE(eventually([&] { return testing::frame_files(frames).size() >= 2; }));
    step(seconds);
    // Every frame that is already there within 6 s of the start is the splash, wherever the step
    // put the wall clock; and frames keep coming at the loop's pace.
    size_t seen = 1;  // after the opening's blank frame
    const bool kept_coming = eventually([&] {
      const auto files = testing::frame_files(frames);
      const bool early = std::chrono::steady_clock::now() - started < std::chrono::milliseconds(5500);
      for (; seen < files.size(); ++seen) {
        if (early) {
          EXPECT_EQ(testing::read_png(files[seen]), splash) << files[seen];
        }
      }
      return files.size() >= 12;
    });
    EXPECT_TRUE(kept_coming) << "only " << testing::frame_files(frames).size() << " frames";
    stop_with_interrupt();
  }
}

TEST_F(LoopProgram, AHoldEndsAfterTheActivityWhenTheWallClockStepsBack) {
  config = dir.file("config.json", std::string(R"({"callsign": "TEST1", "node": "1234", "stats_url": ")") +
                                       UNREACHABLE + R"(", "nodelist_url": ")" + UNREACHABLE +
                                       R"(", "idle_screen_enabled": true, "idle_screen_timeout": 1})");
  {
    testing::ScopedEnv env("OSTREL_CONFIG", config.c_str());
    apply_configuration(load_config());
  }
  IDLE_CALLSIGN_FONT = load_font(18);
  IDLE_SMALL_FONT = load_font(9);
  Canvas idle_canvas(128, 64);
  draw_idle_screen(idle_canvas, screen_config());
  const auto idle = picture_of(idle_canvas);
  auto last_frame = [&] {
    const auto files = testing::frame_files(frames);
    return files.empty() ? testing::Picture{} : testing::read_png(files.back());
  };

  start("png:" + frames.string(), stepped_env());
  ASSERT_TRUE(eventually([&] { return last_frame() == idle; })) << "no idle screen after the splash";
  host.answer("asterisk.rpt_xnode_1234", "RPT_RXKEYED=1\nRPT_ALINKS=0\n");
  ASSERT_TRUE(eventually([&] { return last_frame() != idle; })) << "receiving did not end the idle screen";
  // The receiver falls silent as the clock steps back five minutes: the hold ends 0.8 s after the
  // last report, and the idle screen is back one idle time-out later.
  host.answer("asterisk.rpt_xnode_1234", "RPT_RXKEYED=0\nRPT_ALINKS=0\n");
  step(-300);
  EXPECT_TRUE(eventually([&] { return last_frame() == idle; }, 60)) << "still held";
  stop_with_interrupt();
}

// The night goes by the wall clock: stepped into it, the panel goes to sleep while frames keep
// coming; stepped back, it wakes; at the end the exit hook leaves it off and cleared.
TEST_F(LoopProgram, TheNightFollowsTheWallClockWhenItSteps) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const int start_minute = (local.tm_hour * 60 + local.tm_min + 120) % 1440;  // two hours from now
  const std::string night_start = time_of_day_text({start_minute});
  const std::string night_end = time_of_day_text({(start_minute + 120) % 1440});
  config = dir.file("config.json", std::string(R"({"callsign": "TEST1", "node": "1234", "stats_url": ")") +
                                       UNREACHABLE + R"(", "nodelist_url": ")" + UNREACHABLE +
                                       R"(", "night_mode": "off", "night_start": ")" + night_start +
                                       R"(", "night_end": ")" + night_end +
                                       R"(", "wait_for_clock_sync": false})");  // the test's steps stand for NTP
  start("png:" + frames.string(), stepped_env());
  auto display = [&] {
    const auto state = testing::read_state(frames);
    const auto it = state.find("display");
    return it == state.end() ? std::string() : it->second;
  };
  // Past the splash, by day.
  ASSERT_TRUE(eventually([&] { return testing::frame_files(frames).size() >= 32; })) << read("stderr");
  EXPECT_EQ(display(), "on");
  step(3 * 3600);  // an hour into the night
  ASSERT_TRUE(eventually([&] { return display() == "off"; })) << "the night did not come";
  const size_t frames_then = testing::frame_files(frames).size();
  ASSERT_TRUE(eventually([&] { return testing::frame_files(frames).size() >= frames_then + 4; }))
      << "the loop stopped drawing";
  EXPECT_EQ(display(), "off");
  step(0);
  ASSERT_TRUE(eventually([&] { return display() == "on"; })) << "the day did not come back";
  step(3 * 3600);
  ASSERT_TRUE(eventually([&] { return display() == "off"; }));
  stop_with_interrupt();
  EXPECT_EQ(testing::read_state(frames).at("ram"), "blank");
}

// The launcher disappears while the loop waits on lookups: the parent watch's interrupt ends the
// wait at once, so the loop ends through the exit hook with its report, before the backstop.
TEST_F(LoopProgram, TheLauncherWatchEndsTheLoopWithRequestsInFlightThroughTheExitHook) {
  // A statistics service that accepts connections and never says a word.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(silent, 64), 0);
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string base = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  config = dir.file("config.json", testing::quiet_node_config(base));
  std::string links = "RPT_RXKEYED=0\nRPT_ALINKS=40";
  for (int n = 2001; n <= 2040; ++n) links += "," + std::to_string(n) + "TU";
  host.answer("asterisk.rpt_xnode_1234", links + "\n");

  // A stand-in launcher, the program's real parent, which the test ends; the program then comes to
  // the test, which collects it.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int started[2];
  ASSERT_EQ(pipe2(started, O_CLOEXEC), 0);
  const pid_t launcher = fork();
  ASSERT_GE(launcher, 0);
  if (launcher == 0) {
    start("png:" + frames.string(), {"FENDRA_ONEFILE_PARENT=" + std::to_string(getpid())});
    [[maybe_unused]] const ssize_t n = ::write(started[1], &pid, sizeof pid);
    for (;;) pause();
  }
  ::close(started[1]);
  const ssize_t got = ::read(started[0], &pid, sizeof pid);
  ::close(started[0]);
  if (got != sizeof pid || pid <= 0) {
    pid = -1;
    kill(launcher, SIGKILL);
    waitpid(launcher, nullptr, 0);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    FAIL() << "the stand-in launcher did not start the program";
  }
  // Once the node status has been read, the lookups are in flight to the silent service.
  const bool asked = eventually([&] {
    for (const auto& call : host.calls())
      if (call.size() == 3 && call[2] == "rpt stats 1234") return true;
    return false;
  });
  kill(launcher, SIGKILL);
  waitpid(launcher, nullptr, 0);
  ASSERT_TRUE(asked);
  const int status = wait_status();
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  ::close(silent);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(read("stderr").find("the launcher has gone"), std::string::npos) << read("stderr");
  const auto state = testing::read_state(frames);
  EXPECT_EQ(state.at("display"), "off");
  EXPECT_EQ(state.at("ram"), "blank");
}

// `ostrel --debug 2>&1 | head -1`: the reader goes after one line, and the program goes on.
TEST_F(LoopProgram, AClosedDebugReaderDoesNotEndTheProgram) {
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  start("png:" + frames.string(), {}, {"--debug"}, out[1]);
  ::close(out[1]);
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') {
  }
  ::close(out[0]);
  const size_t frames_then = testing::frame_files(frames).size();
  bool ended = false;
  eventually([&] {
    ended = waitpid(pid, nullptr, WNOHANG) == pid;
    return ended || testing::frame_files(frames).size() >= frames_then + 6;
  });
  if (ended) pid = -1;
  ASSERT_FALSE(ended) << "the program died writing to the closed pipe";
  ASSERT_EQ(kill(pid, SIGINT), 0);
  const int status = wait_status();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(testing::read_state(frames).at("display"), "off");
}

}  // namespace
}  // namespace ostrel
