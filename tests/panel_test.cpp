// The SSD1306 driver against the emulated controller, the Linux bus code over a socket that keeps
// message boundaries, the opening failures, and the emulated panel's terminal and PNG outputs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "clock.h"
#include "emulated_panel.h"
#include "i2c_bus.h"
#include "screens.h"
#include "support/debug_capture.h"
#include "support/fake_clock.h"
#include "support/golden.h"
#include "support/panel.h"
#include "support/status_values.h"
#include "support/temp_dir.h"
#include "ssd1306.h"

namespace ostrel {
namespace {

using testing::Picture;
using testing::picture_of;

// A bus whose writes fail with a given errno, after `good` successful ones.
class FailingBus final : public I2cBus {
 public:
  // `attempts`, when given, counts every write and outlives the bus.
  FailingBus(int error_number, int good = 0, int* attempts = nullptr)
      : error_(error_number), good_(good), attempts_(attempts) {}
  void write(const uint8_t*, size_t) override {
    if (attempts_) ++*attempts_;
    if (good_-- > 0) return;
    throw I2cError(std::string("write failed: ") + std::strerror(error_), error_);
  }
  int address() const override { return 0x3C; }

 private:
  int error_;
  int good_;
  int* attempts_;
};

Canvas random_canvas(int width, int height, unsigned seed) {
  Canvas c(width, height);
  std::mt19937 rng(seed);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      if (rng() % 3 == 0) c.point(x, y);
  return c;
}

// Keeps a copy of every message on its way to the emulated panel.
struct Recording final : I2cBus {
  Recording(EmulatedPanel& p, std::vector<std::vector<uint8_t>>& s) : panel(p), sent(s) {}
  void write(const uint8_t* b, size_t n) override {
    sent.emplace_back(b, b + n);
    panel.write(b, n);
  }
  int address() const override { return panel.address(); }
  EmulatedPanel& panel;
  std::vector<std::vector<uint8_t>>& sent;
};

// Where canvas pixel (x, y) must appear on the glass for each rotation (quarter turns clockwise).
std::pair<int, int> on_glass(int rotation, int x, int y) {
  switch (rotation) {
    case 1: return {127 - y, x};
    case 2: return {127 - x, 63 - y};
    case 3: return {y, 63 - x};
    default: return {x, y};
  }
}

// Suites whose driver goes by the time: a clock that moves only when told.
class PanelOnClock : public ::testing::Test {
 protected:
  void SetUp() override { set_program_clock(&clock); }
  void TearDown() override { set_program_clock(nullptr); }
  // Pushes `frame` once a frame period (0.25 s) for `seconds`; `each` runs before every push.
  void push_for(Ssd1306& display, const Canvas& frame, double seconds,
                const std::function<void()>& each = {}) {
    for (double end = clock.t + seconds; clock.t < end; clock.t += 0.25) {
      if (each) each();
      display.push(frame);
    }
  }
  testing::FakeClock clock;
};

TEST(PanelDriver, OpeningLeavesThePanelOnChargedAndDark) {
  EmulatedPanel panel;
  Ssd1306 display(std::make_unique<testing::SharedBus>(panel), 0);
  EXPECT_TRUE(panel.display_on());
  EXPECT_TRUE(panel.charge_pump_on());
  EXPECT_TRUE(panel.ram_blank());
  EXPECT_EQ(panel.lit_pixels(), 0);
  EXPECT_EQ(display.frame_width(), 128);
  EXPECT_EQ(display.frame_height(), 64);
}

TEST(PanelDriver, EveryRotationShowsTheFrameTurnedClockwise) {
  for (auto controller : {PanelController::ssd1306, PanelController::sh1106})
    for (int rotation = 0; rotation < 4; ++rotation) {
      SCOPED_TRACE(std::string(panel_name(controller)) + " rotation " + std::to_string(rotation));
      EmulatedPanel panel(0x3C, controller);
      Ssd1306 display(std::make_unique<testing::SharedBus>(panel), rotation, controller);
      const int w = rotation % 2 ? 64 : 128, h = rotation % 2 ? 128 : 64;
      ASSERT_EQ(display.frame_width(), w);
      ASSERT_EQ(display.frame_height(), h);
      Canvas& frame = display.begin_frame();
      frame = random_canvas(w, h, 7u + static_cast<unsigned>(rotation));
      display.push(frame);
      int mismatches = 0;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          auto [gx, gy] = on_glass(rotation, x, y);
          mismatches += panel.lit(gx, gy) != frame.pixel(x, y);
        }
      EXPECT_EQ(mismatches, 0);
      EXPECT_EQ(panel.lit_pixels(), picture_of(frame).count());
    }
}

TEST(PanelDriver, AWhollyChangedFrameIsTheWindowThenAllItsBytesInOneMessage) {
  EmulatedPanel panel;
  Ssd1306 display(std::make_unique<testing::SharedBus>(panel), 0);
  const auto messages = panel.messages(), bytes = panel.bytes(), data = panel.data_bytes();
  Canvas& frame = display.begin_frame();
  frame.rectangle(0, 0, 127, 63);
  display.push(frame);
  EXPECT_EQ(panel.messages() - messages, 2u);
  EXPECT_EQ(panel.data_bytes() - data, 1024u);
  EXPECT_LE(panel.bytes() - bytes - 1024u, 10u);  // control bytes and addressing
}

TEST(PanelDriver, AnSh1106FrameIsEightPagesAtColumnTwo) {
  EmulatedPanel panel(0x3D, PanelController::sh1106);
  std::vector<std::vector<uint8_t>> sent;
  Ssd1306 display(std::make_unique<Recording>(panel, sent), 0, PanelController::sh1106);
  EXPECT_TRUE(panel.display_on());
  EXPECT_TRUE(panel.charge_pump_on());
  Canvas& frame = display.begin_frame();
  frame.rectangle(0, 0, 127, 63);
  sent.clear();
  display.push(frame);
  ASSERT_EQ(sent.size(), 8u);
  for (int page = 0; page < 8; ++page) {
    SCOPED_TRACE("page " + std::to_string(page));
    // Page address, column 2 as its two halves, each a single command (Co set); then the data.
    const std::vector<uint8_t> head = {0x80, static_cast<uint8_t>(0xB0 | page), 0x80, 0x02, 0x80, 0x10, 0x40};
    ASSERT_EQ(sent[static_cast<size_t>(page)].size(), head.size() + 128);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), sent[static_cast<size_t>(page)].begin()));
    for (int column : {0, 1, 130, 131}) EXPECT_EQ(panel.ram(page, column), 0) << column;
    for (int column = 2; column < 130; ++column) ASSERT_EQ(panel.ram(page, column), 0xFF) << column;
  }
  EXPECT_EQ(panel.lit_pixels(), 128 * 64);
  // The SSD1306's addressing commands have no place in the SH1106's stream.
  for (const auto& message : sent)
    for (uint8_t b : {uint8_t{0x20}, uint8_t{0x21}, uint8_t{0x22}})
      EXPECT_EQ(message[1] == b && message[0] == 0x00, false);
}

// Messages as text: one message per line, its bytes as two hexadecimal digits each.
std::string stream_text(const std::vector<std::vector<uint8_t>>& messages) {
  std::string text;
  char hex[4];
  for (const auto& message : messages) {
    for (size_t i = 0; i < message.size(); ++i) {
      std::snprintf(hex, sizeof hex, i ? " %02x" : "%02x", message[i]);
      text += hex;
    }
    text += '\n';
  }
  return text;
}

// Every byte the panel gets, message by message, against the recorded stream in fixtures/panel
// (OSTREL_UPDATE_GOLDEN=1 records it anew): the opening, a whole frame, a few changed pixels (two
// runs close enough to go as one, a run far from them, a run on another page), the same frame
// again (nothing), and the exit hook.
TEST_F(PanelOnClock, OpeningPartialUpdatesAndTheExitHookSendTheRecordedBytes) {
  for (auto controller : {PanelController::ssd1306, PanelController::sh1106}) {
    SCOPED_TRACE(panel_name(controller));
    EmulatedPanel panel(0x3C, controller);
    std::vector<std::vector<uint8_t>> sent;
    std::string stream;
    auto step = [&](const char* what) {
      stream += std::string("# ") + what + "\n" + stream_text(sent);
      sent.clear();
    };
    {
      Ssd1306 display(std::make_unique<Recording>(panel, sent), 0, controller);
      step("opening");
      Canvas& frame = display.begin_frame();
      frame = random_canvas(128, 64, 17);
      display.push(frame);
      step("a whole frame");
      for (auto [x, y] : {std::pair{20, 3}, {27, 3}, {100, 4}, {64, 40}})
        frame.point(x, y, frame.pixel(x, y) ? Color::Black : Color::White);
      display.push(frame);
      step("four pixels: columns 20 and 27 as one run, 100, and 64 on page 5");
      display.push(frame);
      step("the same frame");
    }
    step("the exit hook");
    EXPECT_EQ(picture_of(panel).count(), 0);
    const std::string path =
        std::string(OSTREL_TEST_FIXTURES) + "/panel/" + panel_name(controller) + "_stream.txt";
    const char* update = std::getenv("OSTREL_UPDATE_GOLDEN");
    if (update && std::string(update) == "1") {
      std::ofstream(path) << stream;
      continue;
    }
    std::ifstream in(path);
    ASSERT_TRUE(in) << "no recorded stream " << path << "; record it with OSTREL_UPDATE_GOLDEN=1";
    std::stringstream recorded;
    recorded << in.rdbuf();
    EXPECT_EQ(stream, recorded.str());
  }
}

// The set-up message: the row's set-up with the contrast given, then the orientation.
std::vector<uint8_t> set_up_message(PanelController controller, uint8_t contrast) {
  const PanelControllerInfo& row = controller_info(controller);
  std::vector<uint8_t> message(1 + row.set_up.size());
  std::copy(row.set_up.begin(), row.set_up.end(), message.begin() + 1);
  message[1 + set_up_contrast_index(row)] = contrast;
  message.push_back(0xA1);
  message.push_back(0xC8);
  return message;
}

// The configured contrast goes in the set-up's own contrast command; the care's commands go only
// when their value changes; asleep, nothing is sent, and waking sends the set-up, the whole picture
// and the display on; the exit hook leaves the panel off and cleared whatever the care had set.
TEST(PanelDriver, ContrastSleepAndWakeSendTheirCommandsOnlyWhenTheyChange) {
  for (auto controller : {PanelController::ssd1306, PanelController::sh1106}) {
    SCOPED_TRACE(panel_name(controller));
    EmulatedPanel panel(0x3C, controller);
    std::vector<std::vector<uint8_t>> sent;
    auto display = std::make_unique<Ssd1306>(std::make_unique<Recording>(panel, sent), 0, controller, 0x40);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front(), set_up_message(controller, 0x40));
    EXPECT_EQ(panel.contrast(), 0x40);
    EXPECT_EQ(display->contrast(), 0x40);

    Canvas& frame = display->begin_frame();
    struct Step {
      const char* what;
      std::function<void()> act;
      std::vector<std::vector<uint8_t>> messages;
    } steps[] = {
        {"the same contrast", [&] { display->set_contrast(0x40); }, {}},
        {"dimmed", [&] { display->set_contrast(1); }, {{0x00, 0x81, 0x01}}},
        {"still awake", [&] { display->set_asleep(false); }, {}},
        {"asleep", [&] { display->set_asleep(true); }, {{0x00, 0xAE}}},
        {"still asleep", [&] { display->set_asleep(true); }, {}},
        {"the offset alone",
         [&] {
           display->set_picture_offset({1, -1});
         },
         {}},
        {"a frame pushed asleep",
         [&] {
           frame.rectangle(10, 10, 20, 20);
           display->push(frame);
         },
         {}},
        {"full contrast asleep", [&] { display->set_contrast(0xFF); }, {{0x00, 0x81, 0xFF}}},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(step.what);
      sent.clear();
      step.act();
      EXPECT_EQ(sent, step.messages);
    }
    EXPECT_TRUE(panel.ram_blank());
    EXPECT_EQ(panel.lit_pixels(), 0);

    sent.clear();
    display->set_asleep(false);
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent.front(), set_up_message(controller, 0xFF));
    EXPECT_EQ(sent.back(), (std::vector<uint8_t>{0x00, 0xAF}));
    EXPECT_TRUE(panel.display_on());
    EXPECT_EQ(panel.contrast(), 0xFF);
    EXPECT_EQ(panel.lit_pixels(), 11 * 11);

    display->shutdown();
    EXPECT_FALSE(panel.display_on());
    EXPECT_TRUE(panel.ram_blank());
  }
}

// The default contrast sends the set-up exactly as the controller's row has it.
TEST(PanelDriver, TheDefaultContrastSendsTheRowsOwnSetUp) {
  for (auto controller : {PanelController::ssd1306, PanelController::sh1106}) {
    SCOPED_TRACE(panel_name(controller));
    EmulatedPanel panel(0x3C, controller);
    std::vector<std::vector<uint8_t>> sent;
    Ssd1306 display(std::make_unique<Recording>(panel, sent), 0, controller);
    EXPECT_EQ(sent.front(), set_up_message(controller, DEFAULT_CONTRAST));
    EXPECT_EQ(panel.contrast(), DEFAULT_CONTRAST);
  }
}

TEST(PanelDriver, APictureOffsetMovesTheWholeFrameInEveryRotation) {
  for (auto controller : {PanelController::ssd1306, PanelController::sh1106})
    for (int rotation = 0; rotation < 4; ++rotation)
      for (PictureOffset offset : {PictureOffset{1, 0}, PictureOffset{-1, 1}, PictureOffset{0, -1}}) {
        SCOPED_TRACE(std::string(panel_name(controller)) + " rotation " + std::to_string(rotation) +
                     " offset " + std::to_string(offset.dx) + "," + std::to_string(offset.dy));
        EmulatedPanel panel(0x3C, controller);
        Ssd1306 display(std::make_unique<testing::SharedBus>(panel), rotation, controller);
        const int w = display.frame_width(), h = display.frame_height();
        Canvas& frame = display.begin_frame();
        frame = random_canvas(w, h, 11u + static_cast<unsigned>(rotation));
        display.set_picture_offset(offset);
        display.push(frame);
        int mismatches = 0;
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) {
            // What the frame has one offset back, or dark where that lies outside it.
            auto [gx, gy] = on_glass(rotation, x, y);
            mismatches += panel.lit(gx, gy) != frame.pixel(x - offset.dx, y - offset.dy);
          }
        EXPECT_EQ(mismatches, 0);
      }
}

TEST(PanelDriver, ScreensOnAnSh1106MatchTheirGoldenPictures) {
  ScreenConfig config;
  config.callsign = "KD2ABC";
  config.node_number = "41234";
  config.frequency = "145.000";
  config.high_power = true;
  const CallsignOf callsign_of = [](const std::string& node) { return node == "2001" ? "TESTA" : "TESTB"; };
  struct Case {
    const char* golden;
    int rotation;
    bool status;
  } cases[] = {
      {"sh1106_splash", 0, false}, {"sh1106_status_rx", 0, true}, {"sh1106_status_rx_half_turn", 2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    EmulatedPanel panel(0x3C, PanelController::sh1106);
    Ssd1306 display(std::make_unique<testing::SharedBus>(panel), c.rotation, PanelController::sh1106);
    Canvas& frame = display.begin_frame();
    if (c.status) {
      StatusValues values = testing::usual_status(9, 41);
      values.effective_rx = true;
      values.remotes = {"2001", "2002"};
      MarqueePositions positions;
      draw_status_screen(frame, config, values, callsign_of, positions);
    } else {
      draw_splash_screen(frame, config);
    }
    display.push(frame);
    // What the glass shows, as a picture of the glass.
    Canvas glass(128, 64);
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 128; ++x)
        if (panel.lit(x, y)) glass.point(x, y);
    testing::expect_golden(glass, c.golden);
  }
}

// Bytes that reached the panel outside a frame neither shift the next frame's bytes nor stay longer
// than the picture's refresh.
TEST_F(PanelOnClock, StrayDataBytesAreGoneWithinThePicturesRefresh) {
  for (auto controller : {PanelController::ssd1306, PanelController::sh1106}) {
    SCOPED_TRACE(panel_name(controller));
    EmulatedPanel panel(0x3C, controller);
    Ssd1306 display(std::make_unique<testing::SharedBus>(panel), 0, controller);
    const uint8_t stray[] = {ssd1306::CONTROL_DATA, 0xFF, 0xFF, 0xFF};
    panel.write(stray, sizeof stray);
    Canvas& frame = display.begin_frame();
    frame.point(0, 0);
    frame.point(127, 63);
    display.push(frame);
    EXPECT_TRUE(panel.lit(0, 0));
    EXPECT_TRUE(panel.lit(127, 63));
    push_for(display, frame, Ssd1306::PICTURE_REFRESH_EVERY);
    EXPECT_EQ(picture_of(panel), picture_of(frame));
  }
}

TEST(PanelDriver, ExitHookSwitchesOffClearsAndClosesOnce) {
  EmulatedPanel panel;
  auto display = std::make_unique<Ssd1306>(std::make_unique<testing::SharedBus>(panel), 0);
  Canvas& frame = display->begin_frame();
  frame.rectangle(0, 0, 127, 63);
  display->push(frame);
  ASSERT_EQ(panel.lit_pixels(), 128 * 64);
  display->shutdown();
  EXPECT_FALSE(panel.display_on());
  EXPECT_TRUE(panel.ram_blank());
  const auto after = panel.messages();
  display->shutdown();
  display.reset();  // the destructor does not run it again either
  EXPECT_EQ(panel.messages(), after);
}

TEST(PanelDriver, ExitHookIgnoresABusThatNoLongerAnswers) {
  int attempts = 0;
  // The opening's four messages: set-up, window, picture, display on.
  Ssd1306 display(std::make_unique<FailingBus>(EREMOTEIO, /*good=*/4, &attempts), 0);
  Canvas& frame = display.begin_frame();
  frame.point(5, 5);
  testing::debug_of([&] { EXPECT_NO_THROW(display.push(frame)); });  // a failure ridden out
  EXPECT_NO_THROW(display.shutdown());
  EXPECT_EQ(attempts, 4 + 1 + 2);  // the failed push, then it still tried to switch off and clear
  EXPECT_THROW(display.push(display.begin_frame()), I2cError);  // closed
}

TEST(PanelDriver, RotationOutsideZeroToThreeIsRefused) {
  for (int rotation : {-1, 4, 90}) {
    EmulatedPanel panel;
    EXPECT_THROW(Ssd1306(std::make_unique<testing::SharedBus>(panel), rotation), std::invalid_argument)
        << rotation;
    EXPECT_EQ(panel.messages(), 0u);
  }
}

TEST(PanelOpening, NothingAnsweringAtTheAddressIsNamed) {
  struct Case {
    int error_number;
    std::string message_end;
  } cases[] = {
      {ENXIO, "I2C device not found on address: 0x3C"},
      {EREMOTEIO, "I2C device not found on address: 0x3C"},
      {EIO, std::strerror(EIO)},
  };
  for (const auto& c : cases) {
    try {
      Ssd1306 display(std::make_unique<FailingBus>(c.error_number), 0);
      ADD_FAILURE() << "opened over a failing bus";
    } catch (const I2cError& e) {
      const std::string what = e.what();
      ASSERT_GE(what.size(), c.message_end.size());
      EXPECT_EQ(what.substr(what.size() - c.message_end.size()), c.message_end);
    }
  }
}

// A frame that changes nothing costs nothing, in every rotation and with the picture moved; so does
// any frame while the panel sleeps.
TEST_F(PanelOnClock, NothingGoesForAnUnchangedFrameNorWhileAsleep) {
  for (auto controller : {PanelController::ssd1306, PanelController::sh1106})
    for (int rotation = 0; rotation < 4; ++rotation) {
      SCOPED_TRACE(std::string(panel_name(controller)) + " rotation " + std::to_string(rotation));
      EmulatedPanel panel(0x3C, controller);
      Ssd1306 display(std::make_unique<testing::SharedBus>(panel), rotation, controller);
      Canvas& frame = display.begin_frame();
      frame =
          random_canvas(display.frame_width(), display.frame_height(), 5u + static_cast<unsigned>(rotation));
      display.set_picture_offset({1, -1});
      display.push(frame);
      const auto messages = panel.messages();
      display.push(frame);
      EXPECT_EQ(panel.messages(), messages);
      display.set_asleep(true);
      const auto asleep = panel.messages();
      frame = random_canvas(display.frame_width(), display.frame_height(), 99);
      push_for(display, frame, 60);
      EXPECT_EQ(panel.messages(), asleep);
      EXPECT_EQ(panel.lit_pixels(), 0);
    }
}

// Whatever comes (small changes, whole new pictures, the picture moved, sleep and waking), the
// glass shows the frame drawn after every push.
TEST_F(PanelOnClock, TheGlassAlwaysShowsTheFrameDrawn) {
  for (auto controller : {PanelController::ssd1306, PanelController::sh1106})
    for (int rotation = 0; rotation < 4; ++rotation) {
      SCOPED_TRACE(std::string(panel_name(controller)) + " rotation " + std::to_string(rotation));
      EmulatedPanel panel(0x3C, controller);
      Ssd1306 display(std::make_unique<testing::SharedBus>(panel), rotation, controller);
      const int w = display.frame_width(), h = display.frame_height();
      std::mt19937 rng(static_cast<unsigned>(rotation) * 31u + static_cast<unsigned>(controller));
      Canvas drawn = random_canvas(w, h, 3);
      for (int cycle = 0; cycle < 400; ++cycle, clock.t += 0.25) {
        switch (rng() % 16) {
          case 0: drawn = random_canvas(w, h, static_cast<unsigned>(cycle)); break;
          case 1:
            display.set_picture_offset({static_cast<int>(rng() % 3) - 1, static_cast<int>(rng() % 3) - 1});
            break;
          case 2: display.set_asleep(!display.asleep()); break;
          default:
            for (int n = static_cast<int>(rng() % 6); n >= 0; --n) {
              const int x = static_cast<int>(rng() % static_cast<unsigned>(w));
              const int y = static_cast<int>(rng() % static_cast<unsigned>(h));
              drawn.point(x, y, drawn.pixel(x, y) ? Color::Black : Color::White);
            }
        }
        Canvas& frame = display.begin_frame();
        frame = drawn;
        display.push(frame);
        if (display.asleep()) {
          ASSERT_EQ(panel.lit_pixels(), 0) << "cycle " << cycle;
          continue;
        }
        const PictureOffset offset = display.picture_offset();
        Picture expected{128, 64, std::vector<uint8_t>(128 * 64)};
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) {
            // The offset moves the picture in the frame's own directions, turned with it.
            auto [ox, oy] = on_glass(rotation, x + offset.dx, y + offset.dy);
            if (ox >= 0 && ox < 128 && oy >= 0 && oy < 64 && frame.pixel(x, y))
              expected.lit[static_cast<size_t>(oy * 128 + ox)] = 1;
          }
        ASSERT_EQ(picture_of(panel), expected) << "cycle " << cycle;
      }
    }
}

// The module loses power for a moment (a loose header, a brown-out): it comes back dark, its charge
// pump off, its memory noise, and acknowledges every write. The picture is back within 15 s wherever
// in the driver's rounds that happens, while a part of the frame keeps changing.
TEST_F(PanelOnClock, APanelThatLostPowerShowsThePictureAgainWithinFifteenSeconds) {
  for (auto controller : {PanelController::ssd1306, PanelController::sh1106})
    for (double lost_after : {0.0, 1.0, 4.75, 9.75, 12.5}) {
      SCOPED_TRACE(std::string(panel_name(controller)) + " power lost after " + std::to_string(lost_after) +
                   " s");
      EmulatedPanel panel(0x3C, controller);
      Ssd1306 display(std::make_unique<testing::SharedBus>(panel), 0, controller);
      Canvas& frame = display.begin_frame();
      frame = random_canvas(128, 64, 8);
      int tick = 0;
      auto a_blinking_seconds_dot = [&] {
        if (++tick % 4 == 0)
          frame.point(tick / 4 % 128, 20, frame.pixel(tick / 4 % 128, 20) ? Color::Black : Color::White);
      };
      push_for(display, frame, 30 + lost_after, a_blinking_seconds_dot);
      panel.lose_power(static_cast<unsigned>(lost_after * 4) + 1);
      ASSERT_EQ(panel.lit_pixels(), 0);
      const double lost = clock.t;
      double back = -1;
      // Looked at before each push, so `back` is a frame late at worst.
      push_for(display, frame, 20, [&] {
        if (picture_of(panel) != picture_of(frame))
          back = -1;
        else if (back < 0)
          back = clock.t;
        a_blinking_seconds_dot();
      });
      EXPECT_TRUE(panel.charge_pump_on());
      EXPECT_TRUE(panel.display_on());
      ASSERT_GE(back, 0) << "the picture did not come back";
      EXPECT_LE(back - lost, 15.0);
    }
}

// Failed writes for 20 s, with the panel losing power meanwhile or not, and the picture changing:
// told once when they start and once when the panel answers, which shows the frame drawn at once.
// Thirty seconds without an answer end it.
TEST_F(PanelOnClock, ABurstOfFailedWritesIsRiddenOutAndToldTwice) {
  for (auto controller : {PanelController::ssd1306, PanelController::sh1106})
    for (bool power_lost : {false, true}) {
      SCOPED_TRACE(std::string(panel_name(controller)) + (power_lost ? ", power lost" : ""));
      EmulatedPanel panel(0x3C, controller);
      auto owned = std::make_unique<testing::FlakyBus>(panel);
      testing::FlakyBus& bus = *owned;
      Ssd1306 display(std::move(owned), 0, controller);
      Canvas& frame = display.begin_frame();
      frame = random_canvas(128, 64, 4);
      push_for(display, frame, 3);
      const std::string told = testing::debug_of([&] {
        bus.down = true;
        if (power_lost) panel.lose_power();
        frame.rectangle(0, 0, 40, 20);
        push_for(display, frame, 20);
        display.set_contrast(9);
        EXPECT_NE(picture_of(panel), picture_of(frame));
        bus.down = false;
        display.push(frame);
        EXPECT_EQ(picture_of(panel), picture_of(frame));
        EXPECT_EQ(panel.contrast(), 9);
      });
      EXPECT_EQ(told,
                "The panel does not answer (I2C write to 0x3C failed: Remote I/O error): trying again every "
                "frame for 30 s\n"
                "The panel answers again, after 20.0 s and 80 failed writes\n");

      const std::string last_words = testing::debug_of([&] {
        bus.down = true;
        frame.rectangle(50, 30, 60, 40);  // a write, and its failure, right away
        EXPECT_NO_THROW(push_for(display, frame, 30));
        try {
          display.push(frame);
          ADD_FAILURE() << "still going after 30 s without an answer";
        } catch (const I2cError& e) {
          EXPECT_EQ(std::string(e.what()),
                    "the panel has not answered for 30 s: I2C write to 0x3C failed: Remote I/O error");
        }
      });
      EXPECT_EQ(std::count(last_words.begin(), last_words.end(), '\n'), 1) << last_words;
    }
}

std::string open_error(const std::string& path) {
  try {
    LinuxI2cBus::open(path, 0x3C);
  } catch (const I2cError& e) {
    return e.what();
  }
  return "opened";
}

TEST(PanelOpening, MissingDeviceIsNotFound) {
  const std::string path = "/nonexistent-ostrel/i2c-1";
  EXPECT_EQ(open_error(path), "I2C device not found: " + path);
}

TEST(PanelOpening, RefusedAccessIsPermissionDenied) {
  const testing::TempDir dir;
  // The user of the child below may pass through the directory but not open the file.
  std::filesystem::permissions(dir.path(),
                               std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
  const std::string path = dir / "i2c-locked";
  ASSERT_EQ(::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  ::chmod(path.c_str(), 0000);
  // Root opens any file, so the check runs as an unprivileged user in a child.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    _exit(open_error(path) == "I2C device permission denied: " + path ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PanelOpening, AFileThatIsNoI2cDeviceGivesTheSystemsWords) {
  const std::string message = open_error("/dev/null");
  EXPECT_NE(message.find("0x3C"), std::string::npos) << message;
  EXPECT_NE(message.find(std::strerror(ENOTTY)), std::string::npos) << message;
}

// The real bus code writes into a sequenced-packet socket, which keeps each write a message of its
// own as the I2C adapter does; the messages replayed into the emulator give the same picture.
TEST(PanelLinuxBus, OneFramesBytesDecodeIntoTheSamePicture) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  Canvas frame = random_canvas(128, 64, 42);
  {
    Ssd1306 display(std::make_unique<LinuxI2cBus>(fds[0], 0x3C), 0);
    Canvas& f = display.begin_frame();
    f = frame;
    display.push(f);
  }  // the exit hook runs here and closes the descriptor
  EmulatedPanel panel;
  std::vector<size_t> sizes;
  std::vector<uint8_t> buffer(LinuxI2cBus::MAX_MESSAGE + 1);
  std::vector<Picture> pictures;  // after each message
  for (;;) {
    ssize_t n = ::read(fds[1], buffer.data(), buffer.size());
    ASSERT_GE(n, 0) << std::strerror(errno);
    if (n == 0) break;
    sizes.push_back(static_cast<size_t>(n));
    panel.write(buffer.data(), static_cast<size_t>(n));
    pictures.push_back(picture_of(panel));
  }
  ::close(fds[1]);
  // Opening: set-up with the orientation, window, blank frame, display on; then the frame, changed
  // in every page; then the exit hook: off, window, blank frame.
  const std::vector<size_t> opening = {1 + controller_info(PanelController::ssd1306).set_up.size() + 2, 9,
                                       1025, 2};
  const std::vector<size_t> exit_hook = {2, 9, 1025};
  ASSERT_GT(sizes.size(), opening.size() + exit_hook.size());
  EXPECT_EQ(std::vector<size_t>(sizes.begin(), sizes.begin() + 4), opening);
  EXPECT_EQ(std::vector<size_t>(sizes.end() - 3, sizes.end()), exit_hook);
  EXPECT_EQ(pictures[pictures.size() - 4], picture_of(frame));
  EXPECT_FALSE(panel.display_on());
  EXPECT_TRUE(panel.ram_blank());
}

TEST(PanelLinuxBus, AFailedWriteNamesTheSystemError) {
  signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ::close(fds[0]);
  LinuxI2cBus bus(fds[1], 0x3C);
  const uint8_t bytes[] = {0x00, 0xAE};
  try {
    bus.write(bytes, sizeof bytes);
    ADD_FAILURE() << "write went through";
  } catch (const I2cError& e) {
    EXPECT_EQ(e.error_number, EPIPE);
    EXPECT_NE(std::string(e.what()).find(std::strerror(EPIPE)), std::string::npos);
  }
  std::vector<uint8_t> too_long(LinuxI2cBus::MAX_MESSAGE + 1);
  EXPECT_THROW(bus.write(too_long.data(), too_long.size()), I2cError);
}

// Byte streams fed straight to the emulator, checked against where the bytes must land in memory.
TEST(PanelEmulator, DecodesAddressingModesWindowsAndControlBytes) {
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> messages;
    std::vector<std::tuple<int, int, uint8_t>> expected;  // page, column, byte
    PanelController controller = PanelController::ssd1306;
  } cases[] = {
      {"horizontal window wraps to its next page, then to its start",
       {{0x00, 0x20, 0x00, 0x21, 10, 11, 0x22, 2, 3}, {0x40, 1, 2, 3, 4, 5}},
       {{2, 10, 5}, {2, 11, 2}, {3, 10, 3}, {3, 11, 4}}},
      {"vertical mode goes down the column first",
       {{0x00, 0x20, 0x01, 0x21, 0, 1, 0x22, 0, 1}, {0x40, 1, 2, 3}},
       {{0, 0, 1}, {1, 0, 2}, {0, 1, 3}}},
      {"page mode: page and column from the short commands, wraps within the page",
       {{0x00, 0xB5, 0x0E, 0x17}, {0x40, 9, 8, 7}},
       {{5, 0x7E, 9}, {5, 0x7F, 8}, {5, 0, 7}}},
      {"page mode ignores the window commands", {{0x00, 0x21, 5, 6, 0x22, 1, 1}, {0x40, 9}}, {{0, 0, 9}}},
      {"continuation bytes mix commands and data in one message",
       {{0x80, 0x20, 0x80, 0x00, 0x80, 0x21, 0x80, 3, 0x80, 127, 0xC0, 0xAA, 0x40, 0xBB, 0xCC}},
       {{0, 3, 0xAA}, {0, 4, 0xBB}, {0, 5, 0xCC}}},
      {"arguments may follow in a later message",
       {{0x00, 0x20}, {0x00, 0x00, 0x21}, {0x00, 20, 21}, {0x40, 1, 2, 3}},
       {{0, 20, 1}, {0, 21, 2}, {1, 20, 3}}},
      {"SH1106: four upper column bits reach column 131, then the page wraps to column 0",
       {{0x00, 0xB3, 0x02, 0x18}, {0x40, 9, 8, 7}},
       {{3, 130, 9}, {3, 131, 8}, {3, 0, 7}},
       PanelController::sh1106},
      {"SH1106: no addressing modes or windows, so their bytes are commands without arguments",
       {{0x00, 0x20, 0x00, 0x21, 5, 6, 0xB1, 0x04}, {0x40, 7}},
       {{1, 4, 7}},
       PanelController::sh1106},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EmulatedPanel panel(0x3C, c.controller);
    for (const auto& m : c.messages) panel.write(m.data(), m.size());
    for (auto [page, column, byte] : c.expected)
      EXPECT_EQ(panel.ram(page, column), byte) << page << "/" << column;
  }
}

TEST(PanelEmulator, ShowsDarkWhileOffOrWithoutChargePumpAndHonoursInverse) {
  EmulatedPanel panel;
  Ssd1306 display(std::make_unique<testing::SharedBus>(panel), 0);
  Canvas& frame = display.begin_frame();
  frame.point(3, 4);
  display.push(frame);
  ASSERT_TRUE(panel.lit(3, 4));
  struct Case {
    std::vector<uint8_t> commands;
    int lit;
  } cases[] = {
      {{0x00, 0xAE}, 0},
      {{0x00, 0xAF}, 1},
      {{0x00, 0x8D, 0x10}, 0},  // charge pump off: no drive voltage
      {{0x00, 0x8D, 0x14}, 1},
      {{0x00, 0xA7}, 128 * 64 - 1},
      {{0x00, 0xA6, 0xA5}, 128 * 64},
      {{0x00, 0xA4}, 1},
  };
  for (const auto& c : cases) {
    panel.write(c.commands.data(), c.commands.size());
    EXPECT_EQ(panel.lit_pixels(), c.lit) << std::hex << int(c.commands[1]);
  }
}

// With a bus clock, each write takes its bytes' time on the wire, the address byte included: what a
// latency to the glass is measured with.
TEST_F(PanelOnClock, WritesTakeTheirTimeOnASimulatedBus) {
  EmulatedPanel panel;
  const std::vector<uint8_t> frame(1025, 0x40);
  const uint8_t command[] = {0x00, 0xAF};
  panel.write(command, sizeof command);
  EXPECT_EQ(clock.t, 1'700'000'000.0);
  panel.set_bus_clock(100'000);
  panel.write(frame.data(), frame.size());
  panel.write(command, sizeof command);
  EXPECT_NEAR(clock.t - 1'700'000'000.0, 9.0 * (1026 + 3) / 100'000, 1e-6);
  EXPECT_DOUBLE_EQ(panel.wire_seconds(), 9.0 * (1026 + 3) / 100'000);
}

TEST(PanelTerminal, DrawsOnceThenOnlyWhenThePictureChanges) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  auto drain = [&] {
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  };
  auto terminal = std::make_unique<TerminalPanel>(fds[1]);
  TerminalPanel& view = *terminal;
  Ssd1306 display(std::move(terminal), 0);
  const std::string opening = drain();
  EXPECT_EQ(opening.rfind("\x1b[H\x1b[2J\u250c", 0), 0u) << "first drawing clears the screen";

  display.push(display.begin_frame());  // unchanged picture
  EXPECT_EQ(drain(), "");

  Canvas& frame = display.begin_frame();
  frame.point(0, 0);  // top half of the first cell
  frame.point(1, 1);  // bottom half of the second
  display.push(frame);
  const std::string redraw = drain();
  ASSERT_EQ(redraw.rfind("\x1b"
                         "7\x1b[H\u250c",
                         0),
            0u)
      << "redrawn at the top";
  EXPECT_EQ(redraw.substr(redraw.size() - 2),
            "\x1b"
            "8")
      << "cursor given back";
  EXPECT_NE(redraw.find("\u2502\u2580\u2584 "), std::string::npos);
  EXPECT_EQ(view.lit_pixels(), 2);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(PanelPng, WritesEveryPushedFrameInOrderAndTheFinalState) {
  for (auto controller : {PanelController::ssd1306, PanelController::sh1106}) {
    SCOPED_TRACE(panel_name(controller));
    const testing::TempDir temp;
    const std::filesystem::path dir = temp.path() / "frames";
    Canvas frame = random_canvas(128, 64, 3);
    {
      // The directory is made; an SH1106 frame arrives page by page but makes one picture.
      Ssd1306 display(std::make_unique<PngPanel>(dir.string(), 0x3C, controller), 0, controller);
      for (int i = 0; i < 3; ++i) display.push(frame);
      EXPECT_EQ(testing::read_state(dir)["display"], "on");
      EXPECT_EQ(testing::read_state(dir)["ram"], "drawn");
    }
    auto files = testing::frame_files(dir);
    ASSERT_EQ(files.size(), 5u);  // the opening's blank frame, three pushes, the exit hook's clearing
    EXPECT_EQ(files[0].filename(), "frame-000001.png");
    EXPECT_EQ(testing::read_png(files[3]), picture_of(frame));
    EXPECT_EQ(testing::read_png(files[4]).count(), 0);
    auto state = testing::read_state(dir);
    EXPECT_EQ(state["display"], "off");
    EXPECT_EQ(state["ram"], "blank");
    EXPECT_EQ(state["frames"], "5");
    for (auto& e : std::filesystem::directory_iterator(dir))
      EXPECT_EQ(e.path().extension() == ".tmp", false) << e.path();
  }
}

TEST(PanelPng, AnUnusableDirectoryFailsTheOpening) { EXPECT_THROW(PngPanel("/dev/null/frames"), I2cError); }

}  // namespace
}  // namespace ostrel
