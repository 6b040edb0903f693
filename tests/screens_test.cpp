// The three screens and their marquees, compared with golden pictures under fixtures/screens. The
// screens are drawn from values alone; callsigns come from a table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <map>

#include "canvas.h"
#include "font.h"
#include "screens.h"
#include "support/golden.h"
#include "support/status_values.h"
#include "text.h"

namespace ostrel {
namespace {

using testing::expect_golden;
using testing::receiving_status;
using testing::usual_status;

// The expected values follow from one layout: the text, three blanks, then the text once more,
// with the window cut at pos. At pos 10 the 16-character address gives its last six characters,
// the blanks and "IP"; the next position is (pos + 1) modulo (length + 3), so 18 wraps to 0.
// "ABCD" laid out this way is 11 characters with a cycle of 7: pos 9 leaves just "CD" and goes on
// to 10 % 7 = 3, while pos 40 shows nothing and goes on to 41 % 7 = 6.
TEST(MarqueeWindow, Windows) {
  const std::string ip = "IP: 192.168.1.20";  // 16 characters: a cycle of 19 frames
  struct Case {
    std::string text;
    int width, pos;
    std::string shown;
    int next;
  };
  // The last two literals are split after \x85 and \xA1 because a hex escape takes in as many hex
  // digits as follow it, so an adjoining B, C, 1 or 2 would become part of the escape.
  for (const Case& c : std::vector<Case>{
           {ip, 11, 0, "IP: 192.168", 1},
           {ip, 11, 1, "P: 192.168.", 2},
           {ip, 11, 10, "8.1.20   IP", 11},
           {ip, 11, 16, "   IP: 192.", 17},
           {ip, 11, 18, " IP: 192.16", 0},
           {"Linked: TESTA, TESTB, TESTC", 24, 29, " Linked: TESTA, TESTB, T", 0},
           {"TESTA, TESTB, TESTC", 14, 21, " TESTA, TESTB,", 0},
           // A position carried over from a longer text: short or empty windows, then the new cycle.
           {"ABCD", 3, 9, "CD", 3},
           {"ABCD", 3, 11, "", 5},
           {"ABCD", 3, 40, "", 6},
           // Characters, not bytes.
           {"\xC3\x85"
            "BC\xC3\x89",
            2, 3, "\xC3\x89 ", 4},
           {"\xF0\x9F\x93\xA1"
            "12",
            4, 1, "12  ", 2},
       }) {
    SCOPED_TRACE(c.text + " @" + std::to_string(c.pos));
    MarqueeWindow w = marquee_window(c.text, c.width, c.pos);
    EXPECT_EQ(w.text, c.shown);
    EXPECT_EQ(w.next_pos, c.next);
  }
}

// Feeds next_pos back in, as successive frames do, for two whole cycles. The first cycle is
// recorded and the second must repeat it frame by frame, which shows that the wrap neither skips
// nor doubles a position.
TEST(MarqueeWindow, RepeatsAfterLengthPlusThreeFrames) {
  struct Case {
    std::string text;
    int width, cycle;
  };
  for (const Case& c : std::vector<Case>{{"IP: 192.168.1.20", 11, 19},
                                         {"Linked: TESTA, TESTB, TESTC", 24, 30},
                                         {"TESTA, TESTB, TESTC", 14, 22}}) {
    std::vector<std::string> first;
    int pos = 0;
    for (int frame = 0; frame < 2 * c.cycle; ++frame) {
      MarqueeWindow w = marquee_window(c.text, c.width, pos);
      if (frame < c.cycle)
        first.push_back(w.text);
      else
        EXPECT_EQ(w.text, first[static_cast<size_t>(frame - c.cycle)]) << c.text << " frame " << frame;
      // size() counts bytes and equals the width in characters only because these texts are plain
      // ASCII; a case with accented letters would need another check.
      EXPECT_EQ(w.text.size(), static_cast<size_t>(c.width)) << c.text << " frame " << frame;
      pos = w.next_pos;
    }
    // After exactly two cycles the position must be back at the start, for example 38 steps for
    // the cycle of 19.
    EXPECT_EQ(pos, 0);
  }
}

// Each test gets a fresh fixture, so a test may change config without affecting others. The
// drawing helpers read config when they are called: set its fields first, then draw.
class Screens : public ::testing::Test {
 protected:
  void SetUp() override {
    config.callsign = "KD2ABC";
    config.node_number = "41234";
    config.frequency = "145.000";
    config.high_power = true;
  }

  // Handed to draw_status_screen as its lookup from node number to callsign. An unknown node is
  // reported with ADD_FAILURE, since the fatal ASSERT macros cannot be used in a function that
  // returns a value; the test then carries on with the number as the name.
  static std::string callsign_of(const std::string& node) {
    static const std::map<std::string, std::string> callsigns = {{"2001", "TESTA"},
                                                                 {"2002", "TESTB"},
                                                                 {"2003", "TESTC"},
                                                                 {"2005", "W1AW"},
                                                                 {"2010", "VERYLONGCALLSIGN/PORTABLE-7"}};
    auto found = callsigns.find(node);
    if (found != callsigns.end()) return found->second;
    ADD_FAILURE() << "a screen asked for node " << node << ", which the test does not know";
    return node;
  }

  // positions is a copy, so the marquee steps made while drawing are lost to the caller. Tests
  // that check positions or draw several frames in a row call draw_status_screen themselves with a
  // variable of their own.
  Canvas status(const StatusValues& v, MarqueePositions positions = {}, int width = 128,
                int height = 64) const {
    Canvas frame(width, height);
    draw_status_screen(frame, config, v, callsign_of, positions);
    return frame;
  }
  Canvas splash(int width = 128, int height = 64) const {
    Canvas frame(width, height);
    draw_splash_screen(frame, config);
    return frame;
  }
  Canvas idle() const {
    Canvas frame(128, 64);
    draw_idle_screen(frame, config);
    return frame;
  }
  // Compares whole frames through their text rendering, so two screens can be checked against each
  // other without a golden picture.
  static bool same(const Canvas& a, const Canvas& b) {
    return testing::ascii_art(a) == testing::ascii_art(b);
  }

  ScreenConfig config;
};

TEST_F(Screens, Splash) {
  expect_golden(splash(), "splash");
  // An empty frequency is 0 high, and its gap still counts.
  config.frequency = "";
  expect_golden(splash(), "splash_empty_frequency");
}

TEST_F(Screens, IdleWithBoldFaces) {
  // config receives bare pointers to these fonts, while the two FontPtr variables own them. They
  // have to stay in scope for as long as idle() is called.
  FontPtr callsign_font = load_font(18), small_font = load_font(9);
  ASSERT_TRUE(callsign_font && small_font) << "the bold system faces are not installed";
  config.idle_callsign_font = callsign_font.get();
  config.idle_small_font = small_font.get();
  expect_golden(idle(), "idle_bold");
  // 25 characters: cut to 20, then shortened until it is 124 px wide or less.
  config.callsign = "ABCDEFGHIJKLMNOPQRSTUVWXY";
  expect_golden(idle(), "idle_bold_long_callsign");
}

TEST_F(Screens, IdleWithoutBoldFaces) {
  expect_golden(idle(), "idle_default");
  // Nothing shortened beyond the 20-character cut: the text runs off both sides.
  config.callsign = "ABCDEFGHIJKLMNOPQRSTUVWXY";
  expect_golden(idle(), "idle_default_long_callsign");
}

// An empty callsign must give the very picture that the literal "MYCALL" gives, so this holds
// whichever font or layout the idle screen uses.
TEST_F(Screens, IdleEmptyCallsignShowsMycall) {
  config.callsign = "";
  Canvas empty = idle();
  config.callsign = "MYCALL";
  EXPECT_TRUE(same(empty, idle()));
}

TEST_F(Screens, StatusNeitherReceivingNorTransmitting) {
  StatusValues v = usual_status();
  v.ip = "No IP";
  v.remotes = {"2001"};
  expect_golden(status(v), "status_idle");
}

// Three linked nodes: the IP field, line 2 and the bottom line all scroll, one character a frame.
TEST_F(Screens, StatusReceivingScrollsItsMarquees) {
  StatusValues v = receiving_status({"2001", "2002", "2003"});
  // Declared outside the loop because it carries the scroll state from frame to frame: each draw
  // shows the current positions and then advances them. The pictures therefore show positions 0, 1
  // and 2, and all three end at 3.
  MarqueePositions positions;
  for (int frame = 0; frame < 3; ++frame) {
    // A new canvas for each frame keeps pixels of the previous one out of the picture.
    Canvas canvas(128, 64);
    draw_status_screen(canvas, config, v, callsign_of, positions);
    expect_golden(canvas, "status_rx_" + std::to_string(frame));
  }
  EXPECT_EQ(positions.top_scroll_pos, 3);
  EXPECT_EQ(positions.remote_scroll_pos, 3);
  EXPECT_EQ(positions.scroll_pos, 3);
}

// Two nodes are linked but only 2005 is keyed, so the picture tells the keyed node from the first
// linked one. The other values leave their usual state as well: strength 10 lights one Wi-Fi bar,
// "failed" reads as INACTIVE and low power gives the letter L.
TEST_F(Screens, StatusTransmittingShowsTheKeyedNode) {
  StatusValues v = usual_status();
  v.effective_tx = true;
  v.remotes = {"2001", "2005"};
  v.keyed = {"2005"};
  v.wifi = 10;
  v.service_status = "failed";
  config.high_power = false;
  expect_golden(status(v), "status_tx");
}

// A node without a wireless interface shows no Wi-Fi glyph at all; one whose Wi-Fi has no link
// shows the empty glyph, five points.
TEST_F(Screens, StatusWithoutWirelessInterfaceHasNoWifiGlyph) {
  StatusValues v = usual_status();
  // No value and 0 are different states: the first leaves the glyph's area blank, the second draws
  // the unlit bars.
  v.wifi = std::nullopt;
  const Canvas ethernet = status(v);
  expect_golden(ethernet, "status_ethernet");
  v.wifi = 0;
  const Canvas no_link = status(v);
  for (int y = 0; y <= 10; ++y)
    for (int x = 110; x <= 124; ++x) {
      ASSERT_FALSE(ethernet.pixel(x, y)) << x << "," << y;
      // The points lie on row 10 at x = 110, 113, 116, 119 and 122, the left column of each bar.
      const bool point = y == 10 && (x - 110) % 3 == 0;
      ASSERT_EQ(no_link.pixel(x, y), point) << x << "," << y;
    }
}

// Before the clock is synchronised there is no time of day to show: "--:--" stands in its place.
TEST_F(Screens, StatusWithoutTheTimeOfDayShowsDashes) {
  StatusValues v = usual_status();
  v.local_time.reset();
  const Canvas unset = status(v);
  expect_golden(unset, "status_clock_unset");
  Canvas dashes(128, 64);
  dashes.text(0, 0, "--:--", default_font());
  // Only the clock's corner is compared, as the rest of the top line holds other fields that the
  // reference canvas lacks.
  for (int y = 0; y <= 11; ++y)
    for (int x = 0; x < 40; ++x) ASSERT_EQ(unset.pixel(x, y), dashes.pixel(x, y)) << x << "," << y;
}

TEST_F(Screens, StatusOnATurnedFrameIsCutOff) {
  expect_golden(status(receiving_status({"2001", "2002", "2003"}), {}, 64, 128), "status_rx_turned");
  expect_golden(splash(64, 128), "splash_turned");
}

// Which marquees move in one frame, starting from position 5.
TEST_F(Screens, MarqueesMoveOnlyWhenTheirTextScrolls) {
  struct Case {
    const char* name;
    std::string ip;
    bool rx, tx;
    std::vector<std::string> remotes;
    int top, remote, bottom;
  };
  for (const Case& c : std::vector<Case>{
           {"IP of 11 characters", "1.2.3.4", false, false, {}, 5, 5, 5},
           {"no IP", "No IP", false, false, {}, 5, 5, 5},
           {"long IP", "192.168.1.20", false, false, {}, 6, 5, 5},
           {"two links stand still", "1.2.3.4", true, false, {"2001", "2002"}, 5, 5, 5},
           {"three links while receiving", "1.2.3.4", true, false, {"2001", "2002", "2003"}, 5, 6, 6},
           {"three links while transmitting", "1.2.3.4", false, true, {"2001", "2002", "2003"}, 5, 5, 6},
           {"three links, no radio", "1.2.3.4", false, false, {"2001", "2002", "2003"}, 5, 5, 6},
           {"one long link stands still", "1.2.3.4", true, false, {"2010"}, 5, 5, 5},
       }) {
    SCOPED_TRACE(c.name);
    StatusValues v = usual_status();
    v.ip = c.ip;
    v.effective_rx = c.rx;
    v.effective_tx = c.tx;
    v.remotes = c.remotes;
    MarqueePositions positions{5, 5, 5};
    Canvas frame(128, 64);
    draw_status_screen(frame, config, v, callsign_of, positions);
    EXPECT_EQ(positions.top_scroll_pos, c.top);
    EXPECT_EQ(positions.remote_scroll_pos, c.remote);
    EXPECT_EQ(positions.scroll_pos, c.bottom);
  }
}

// A changed linked text continues from the old position instead of starting again.
TEST_F(Screens, ChangedLinkedTextContinuesFromTheOldPosition) {
  // The third value is the bottom line's scroll_pos. The frame must show the window at 12 and
  // leave 13 behind. The names come out in the order of remotes, here TESTC first, not sorted by
  // node number.
  MarqueePositions positions{0, 0, 12};
  StatusValues v = usual_status();
  v.remotes = {"2003", "2002", "2001"};
  Canvas frame(128, 64);
  draw_status_screen(frame, config, v, callsign_of, positions);
  EXPECT_EQ(positions.scroll_pos, 13);
  Canvas expected(128, 64);
  expected.text(0, 54, marquee_window("Linked: TESTC, TESTB, TESTA", 24, 12).text, default_font());
  // Rows 53 to 63 hold the bottom line; the reference canvas has nothing above them, so the
  // comparison stops there.
  for (int y = 53; y < 64; ++y)
    for (int x = 0; x < 128; ++x) ASSERT_EQ(frame.pixel(x, y), expected.pixel(x, y)) << x << "," << y;
}

TEST_F(Screens, SingleLongLinkStandsStillAndIsCutAtTheEdge) {
  StatusValues v = usual_status();
  v.remotes = {"2010"};
  Canvas frame = status(v);
  Canvas expected(128, 64);
  // The whole text is drawn, not a 24-character window, so the edge of the frame does the cutting
  // and part of a letter may remain visible.
  expected.text(0, 54, "Linked: VERYLONGCALLSIGN/PORTABLE-7", default_font());
  for (int y = 53; y < 64; ++y)
    for (int x = 0; x < 128; ++x) ASSERT_EQ(frame.pixel(x, y), expected.pixel(x, y)) << x << "," << y;
}

// Behind a big hub: with more than 20 linked nodes the bottom line begins with their count, app_rpt's
// when it counts more than are named, then the direct links and the nodes behind them.
TEST_F(Screens, ManyLinkedNodesAreCountedFirst) {
  // Makes a callsign for any number, since these cases go far beyond the fixture's table, where an
  // unknown node counts as a failure.
  const auto call_of = [](const std::string& node) { return "C" + node; };
  // Gives n consecutive nodes from 2001 on, so nodes(101) ends at 2101; nodes(0) would be empty.
  const auto nodes = [](int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(std::to_string(2001 + i));
    return out;
  };
  // The number shown is the larger of linked_count and the size of remotes: 387 against 101 gives
  // 387, 25 against 30 gives 30. It appears only above 20, so 20 nodes have none and 21 do. Three
  // named nodes with a count of 387 still show it, but with no named node the line is "Linked:
  // None" whatever the count says.
  const struct {
    const char* name;
    std::vector<std::string> remotes;
    size_t linked_count;
    std::string bottom;
  } cases[] = {
      {"20 linked", nodes(20), 0, "Linked: C2001, C2002, C2003, "},
      {"21 linked", nodes(21), 0, "Linked (21): C2001, C2002, "},
      {"387 reached, 101 named", nodes(101), 387, "Linked (387): C2001, C2002, "},
      {"app_rpt counts fewer than are named", nodes(30), 25, "Linked (30): C2001, C2002, "},
      {"three direct links of 387", nodes(3), 387, "Linked (387): C2001, C2002, "},
      {"a big hub's node alone", nodes(1), 387, "Linked (387): C2001"},
      {"no link", {}, 387, "Linked: None"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatusValues v = usual_status();
    v.remotes = c.remotes;
    v.linked_count = c.linked_count;
    // Fresh positions for each case keep the window at the start of the text, where the count
    // stands.
    MarqueePositions positions;
    Canvas frame(128, 64);
    draw_status_screen(frame, config, v, call_of, positions);
    Canvas expected(128, 64);
    // bottom may be longer than the window and is cut to 24 characters here: "Linked: C2001,
    // C2002, C2003, " becomes "Linked: C2001, C2002, C2". A short line such as the single node's
    // stays whole.
    expected.text(0, 54, std::string(utf8_prefix(c.bottom, 24)), default_font());
    for (int y = 53; y < 64; ++y)
      for (int x = 0; x < 128; ++x) ASSERT_EQ(frame.pixel(x, y), expected.pixel(x, y)) << x << "," << y;
  }
}

// With both flags set the screen must equal the receiving one in every pixel, so nothing of the
// transmitting layout may show through.
TEST_F(Screens, ReceivingWinsOverTransmitting) {
  StatusValues rx = receiving_status({"2001", "2002"});
  StatusValues both = rx;
  both.effective_tx = true;
  EXPECT_TRUE(same(status(both), status(rx)));
}

// Texts chosen by exact comparisons: the power letter and the service line.
TEST_F(Screens, PowerLetterAndServiceLine) {
  // Only the exact word "active" reads as ACTIVE; "Active" with a capital does not. A non-empty
  // fault takes the place of that word, even while the service is still "activating".
  struct Case {
    bool high_power;
    std::string service, fault;
    std::string node_line, service_line;
  };
  for (const Case& c : std::vector<Case>{
           {true, "active", "", "41234 H", "ACTIVE"},
           {false, "inactive", "", "41234 L", "INACTIVE"},
           {true, "unknown", "", "41234 H", "INACTIVE"},
           {false, "failed", "", "41234 L", "INACTIVE"},
           {true, "Active", "", "41234 H", "INACTIVE"},
           {true, "Error: timed out", "", "41234 H", "INACTIVE"},
           // A running service whose Asterisk is not ready for a known reason says which.
           {true, "active", "NO NODE", "41234 H", "NO NODE"},
           {true, "active", "DENIED", "41234 H", "DENIED"},
           {true, "active", "STARTUP", "41234 H", "STARTUP"},
           // The loop gives a word for a service on its way up too.
           {true, "activating", "STARTUP", "41234 H", "STARTUP"},
       }) {
    SCOPED_TRACE(c.service + " " + c.fault);
    config.high_power = c.high_power;
    StatusValues v = usual_status();
    v.service_status = c.service;
    v.service_fault = c.fault;
    Canvas frame = status(v), expected(128, 64);
    expected.text(2, 28, c.node_line, default_font());
    expected.text(2, 40, c.service_line, default_font());
    // Covers just the node and service lines left of the divider, so the callsign above, the
    // bottom line and the right-hand side may change without touching this test.
    for (int y = 27; y < 52; ++y)
      for (int x = 0; x < DIV_X; ++x) ASSERT_EQ(frame.pixel(x, y), expected.pixel(x, y)) << x << "," << y;
  }
}

// The callsign is cut to 16 characters (it may cross the divider), and an empty one draws nothing.
TEST_F(Screens, StatusCallsignCut) {
  // Twenty letters must draw the same as their first sixteen.
  config.callsign = "ABCDEFGHIJKLMNOPQRST";
  Canvas cut = status(usual_status());
  config.callsign = "ABCDEFGHIJKLMNOP";
  EXPECT_TRUE(same(cut, status(usual_status())));
  config.callsign = "";
  Canvas empty = status(usual_status());
  // Rows 13 to 26 left of the divider are the callsign's place and must stay entirely blank, with
  // no substitute text as on the idle screen.
  for (int y = 13; y < 27; ++y)
    for (int x = 0; x < DIV_X; ++x) ASSERT_FALSE(empty.pixel(x, y)) << x << "," << y;
}

// The cases sit on both sides of each step: a bar is added above 5, 20, 40, 60 and 80. Values
// outside 0 to 100 act like the nearest end, -3 as no bar and 150 as all five.
TEST(WifiBars, BarsLitByStrength) {
  struct Case {
    int strength, lit;
  };
  for (Case c : std::vector<Case>{{-3, 0},
                                  {0, 0},
                                  {5, 0},
                                  {6, 1},
                                  {20, 1},
                                  {21, 2},
                                  {40, 2},
                                  {41, 3},
                                  {60, 3},
                                  {61, 4},
                                  {80, 4},
                                  {81, 5},
                                  {150, 5}}) {
    SCOPED_TRACE(c.strength);
    Canvas frame(128, 64);
    draw_wifi_bars(frame, c.strength);
    for (int i = 0; i < 5; ++i) {
      const int x = 110 + 3 * i;
      for (int y = 0; y <= 10; ++y)
        for (int dx = 0; dx < 2; ++dx) {
          // A lit bar i fills both columns from row 10 - 2(i + 1) down to row 10: the first covers
          // rows 8 to 10, the fifth rows 0 to 10. An unlit bar is a single point at its left
          // column on row 10. At strength 40 two bars are lit, so the third, at x = 116, is only a
          // point.
          bool want = i < c.lit ? y >= 10 - (i + 1) * 2 : (y == 10 && dx == 0);
          ASSERT_EQ(frame.pixel(x + dx, y), want) << "bar " << i << " at " << x + dx << "," << y;
        }
    }
  }
}

TEST(WifiBars, Golden) {
  // Picks the two ends of the scale: points alone at 5, the first bar at 6, and all five bars at
  // both 81 and 150.
  for (int strength : {5, 6, 81, 150}) {
    Canvas frame(128, 64);
    draw_wifi_bars(frame, strength);
    expect_golden(frame, "wifi_" + std::to_string(strength));
  }
}

}  // namespace
}  // namespace ostrel
