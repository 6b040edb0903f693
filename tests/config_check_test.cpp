// The configuration check over good and bad files, and the panel keys as the program takes them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "config_check.h"
#include "debug.h"
#include "support/debug_capture.h"
#include "support/temp_dir.h"
#include "command_line.h"
#include "config_table.h"
#include "lookup_settings.h"
#include "loop_settings.h"
#include "panel_settings.h"

using namespace ostrel;
using ostrel::testing::debug_of;
using ostrel::testing::TempDir;
using ::testing::HasSubstr;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The rows list lines that must appear, not the whole report. The problem counts include the
// identity: the four unknown keys make 6 problems because callsign and node also stand at their
// example defaults. A refused value is not always replaced by the default: 7 is reported and still
// taken as "7", "45" as 45 and 145.000 as "145.0", whereas rotation 4 falls back to 0 and a
// time-out of 0 or 0.5 is raised to 1.
TEST(ConfigCheck, ReportsEachProblemAndEachResolvedValue) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    bool must_exist;
    bool sound;
    std::vector<std::string> lines;  // each must be a whole line of the report ("F" is the file)
  } cases[] = {
      {"every key sound",
       R"({"callsign": "W1AW", "node": 41234, "rotation": 2, "idle_screen_enabled": "yes",
           "idle_screen_timeout": 45, "power_level": "low", "frequency": "146.520",
           "stats_url": "https://stats.example.org/", "nodelist_url": null, "ca_bundle": "/dev/null",
           "i2c_bus": 0, "i2c_address": "0x3D", "panel": "SH1106"})",
       false,
       true,
       {"callsign = \"W1AW\"", "node = \"41234\"", "rotation = 2", "idle_screen_enabled = true",
        "idle_screen_timeout = 45", "power_level = \"low\"", "frequency = \"146.520\"",
        "stats_url = \"https://stats.example.org\"", "nodelist_url = \"https://www.allstarlink.org\"",
        "ca_bundle = \"/dev/null\"", "i2c_bus = 0 (/dev/i2c-0)", "i2c_address = 0x3D", "panel = sh1106",
        "F: sound"}},
      {"a comment key",
       R"({"_about": "see the manual", "callsign": "W1AW", "node": 2001})",
       true,
       true,
       {"callsign = \"W1AW\"", "F: sound"}},
      // The example identity is a problem, written or by default: a fresh install is never sound.
      {"an empty object: every default",
       "{}",
       true,
       false,
       {"callsign = \"MYCALL\" (default)", "node = \"1234\" (default)", "rotation = 0 (default)",
        "idle_screen_timeout = 30 (default)", "ca_bundle = the carried bundle (default)",
        "i2c_bus = 1 (/dev/i2c-1) (default)", "i2c_address = 0x3C (default)", "panel = ssd1306 (default)",
        "F: error: callsign \"MYCALL\" is still the example: set the node's own",
        "F: error: node \"1234\" is still the example: set the node's own", "F: 2 problems"}},
      {"the example values written out",
       R"({"callsign": "MYCALL", "node": 1234})",
       true,
       false,
       {"F: error: callsign \"MYCALL\" is still the example: set the node's own",
        "F: error: node \"1234\" is still the example: set the node's own", "F: 2 problems"}},
      {"the default file missing",
       std::nullopt,
       false,
       false,
       {"F: no such file; every value is its default", "callsign = \"MYCALL\" (default)", "F: 2 problems"}},
      {"a named file missing",
       std::nullopt,
       true,
       false,
       {"F: error: no such file", "F: the program would use every default"}},
      {"syntax error on line 3",
       "{\n  \"callsign\": \"W1AW\",\n  \"node\": 2000,\n}\n",
       false,
       false,
       {"F:4:1: error: syntax error while parsing object key - unexpected '}'; expected string literal",
        "F: the program would use every default"}},
      {"missing comma",
       "{\"callsign\": \"W1AW\"\n \"node\": 2000}",
       false,
       false,
       {"F:2:7: error: syntax error while parsing object - unexpected string literal; expected '}'"}},
      {"empty file",
       "",
       false,
       false,
       {"F:1:1: error: syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
        "literal"}},
      {"ill-formed UTF-8",
       "{\"callsign\": \"N0\xff\"}",
       false,
       false,
       {"F:1:17: error: syntax error while parsing value - invalid string: ill-formed UTF-8 byte"}},
      {"not an object", "[1, 2]", false, false, {"F: error: the file holds array, not an object"}},
      {"unknown keys name the nearest known one",
       R"({"calsign": "W1AW", "idle_timeout": 10, "i2c_adress": 61, "Panel": "sh1106"})",
       false,
       false,
       {R"(F: error: unknown key "calsign" (the nearest known key is "callsign"))",
        R"(F: error: unknown key "idle_timeout" (the nearest known key is "idle_screen_timeout"))",
        R"(F: error: unknown key "i2c_adress" (the nearest known key is "i2c_address"))",
        R"(F: error: unknown key "Panel" (the nearest known key is "panel"))", "F: 6 problems"}},
      {"values of the wrong type or out of range",
       R"({"callsign": 7, "node": "12", "rotation": 4, "idle_screen_enabled": "maybe",
           "idle_screen_timeout": "45", "power_level": "HIGH", "frequency": 145.000,
           "stats_url": "http://stats.example.org", "ca_bundle": "", "i2c_bus": -1,
           "i2c_address": "0x3E", "panel": "ssd1309"})",
       false,
       false,
       {"F: error: callsign 7 is not a text",
        "callsign = \"7\"",
        "F: error: node \"12\" is not a node number (3 to 6 digits)",
        "F: error: rotation 4 is not 0, 1, 2 or 3",
        "rotation = 0",
        "F: error: idle_screen_enabled \"maybe\" is not a switch value (true or false)",
        "idle_screen_enabled = false",
        "F: error: idle_screen_timeout \"45\" is not a whole number of seconds",
        "idle_screen_timeout = 45",
        "F: error: power_level \"HIGH\" is not \"high\" or \"low\"",
        "F: error: frequency 145.0 is not a text (write it in quotes to keep its digits)",
        "frequency = \"145.0\"",
        "F: error: stats_url \"http://stats.example.org\" is not an https:// address",
        "stats_url = \"https://stats.allstarlink.org\"",
        "F: error: ca_bundle \"\" is not a file path",
        "F: error: i2c_bus -1 is not a bus number (a whole number from 0 to 1048575)",
        "i2c_bus = 1 (/dev/i2c-1)",
        "F: error: i2c_address \"0x3E\" is not 0x3C or 0x3D",
        "i2c_address = 0x3C",
        "F: error: panel \"ssd1309\" is not \"ssd1306\" or \"sh1106\"",
        "panel = ssd1306",
        "F: 12 problems"}},
      {"time-outs below one second and fractions",
       R"({"idle_screen_timeout": 0.5})",
       false,
       false,
       {"F: error: idle_screen_timeout 0.5 is not a whole number of seconds", "idle_screen_timeout = 1"}},
      {"a time-out of zero",
       R"({"idle_screen_timeout": 0})",
       false,
       false,
       {"F: error: idle_screen_timeout 0 is less than 1 second", "idle_screen_timeout = 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = (dir.path() / "config.json").string();
    // A row without content leaves the path naming no file. `must_exist` then decides: true makes
    // the absence itself an error, false reports the defaults, which are still not sound because
    // they hold the example identity.
    if (c.content) dir.file("config.json", *c.content);
    std::string report;
    EXPECT_EQ(check_config(path, c.must_exist, report), c.sound) << report;
    std::vector<std::string> got = lines_of(report);
    // The temporary directory differs from run to run, so its path is cut to F before the
    // comparison. Only a path at the start of the line is replaced here.
    for (auto& line : got)
      if (line.rfind(path, 0) == 0) line = "F" + line.substr(path.size());
    // Contains compares whole lines, so `rotation = 0` does not match `rotation = 0 (default)`: a
    // row also fixes whether the value counts as a default.
    for (const auto& want : c.lines) EXPECT_THAT(got, ::testing::Contains(want)) << report;
    if (c.sound) {
      // A sound report must be free of the word error in every line, not only in those the row
      // names.
      for (const auto& line : got) EXPECT_THAT(line, ::testing::Not(HasSubstr("error"))) << report;
    }
  }
}

// The check reads a file as the program does: only a regular file of at most 1 MiB, nesting refused
// past 64 levels (never a crash, never a wait for a FIFO's writer).
TEST(ConfigCheck, RefusesWhatTheProgramRefusesWithoutCrashingOrWaiting) {
  // The brackets balance, so only the depth is wrong, and the text is about 200,000 bytes, far
  // below 1 MiB, so the size limit cannot be what refuses it.
  const std::string deep = "{\"callsign\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The long callsign alone fills the 1,048,576 bytes; the key, quotes and braces around it carry
  // the file past the limit.
  struct Case {
    const char* name;
    std::string content;  // empty: a FIFO with no writer at the path
    const char* line;
  } cases[] = {
      {"nested 100,000 levels", deep, "F: error: JSON nested deeper than 64 levels"},
      {"over 1 MiB", "{\"callsign\": \"" + std::string(1 << 20, 'A') + "\"}",
       "F: error: F is larger than 1048576 bytes"},
      {"a FIFO", "", "F: error: F is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = (dir.path() / "config.json").string();
    if (c.content.empty()) {
      // Opening a FIFO to read normally waits until a writer opens it, and there is none here, so
      // a check that opened it plainly would hang the test.
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    } else {
      dir.file("config.json", c.content);
    }
    std::string report;
    EXPECT_FALSE(check_config(path, true, report));
    std::vector<std::string> got = lines_of(report);
    // These messages hold the path inside the line as well as at its start, so each occurrence is
    // replaced. The loop ends because the F put in does not bring the path back.
    for (auto& line : got)
      for (size_t at; (at = line.find(path)) != std::string::npos;) line.replace(at, path.size(), "F");
    EXPECT_THAT(got, ::testing::Contains(std::string(c.line))) << report;
  }
}

TEST(PanelSettings, KeysAsTheProgramTakesThem) {
  // Each JSON value goes to all three judges, which decide independently: 61 is a sound bus and a
  // sound address but no panel, and a judge that refuses gives its default (bus 1, address 0x3C,
  // ssd1306). 60.0 passes as the whole number 60, while 1048576 is one past the highest bus. For
  // texts, "61" is read as decimal and gives 0x3D, "0x3D" as hexadecimal, and "3D" is refused for
  // want of the prefix.
  struct Case {
    const char* json_value;
    int bus, address;
    PanelController panel;
    bool bus_ok, address_ok, panel_ok;
  } cases[] = {
      // Sound values: numbers or texts for the address, any case for the controller.
      {"0", 0, 0x3C, PanelController::ssd1306, true, false, false},
      {"1", 1, 0x3C, PanelController::ssd1306, true, false, false},
      {"61", 61, 0x3D, PanelController::ssd1306, true, true, false},
      {"60", 60, 0x3C, PanelController::ssd1306, true, true, false},
      {"60.0", 60, 0x3C, PanelController::ssd1306, true, true, false},
      {"\"0x3D\"", 1, 0x3D, PanelController::ssd1306, false, true, false},
      {"\" 0X3c \"", 1, 0x3C, PanelController::ssd1306, false, true, false},
      {"\"61\"", 1, 0x3D, PanelController::ssd1306, false, true, false},
      {"\"SH1106\"", 1, 0x3C, PanelController::sh1106, false, false, true},
      {"\"ssd1306\"", 1, 0x3C, PanelController::ssd1306, false, false, true},
      // Nothing else: the defaults.
      {"-1", 1, 0x3C, PanelController::ssd1306, false, false, false},
      {"1.5", 1, 0x3C, PanelController::ssd1306, false, false, false},
      {"1048576", 1, 0x3C, PanelController::ssd1306, false, false, false},
      {"\"0x3E\"", 1, 0x3C, PanelController::ssd1306, false, false, false},
      {"\"0x\"", 1, 0x3C, PanelController::ssd1306, false, false, false},
      {"\"3D\"", 1, 0x3C, PanelController::ssd1306, false, false, false},
      {"null", 1, 0x3C, PanelController::ssd1306, false, false, false},
      {"true", 1, 0x3C, PanelController::ssd1306, false, false, false},
      {"[61]", 1, 0x3C, PanelController::ssd1306, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json_value);
    const json v = json::parse(c.json_value);
    const auto bus = judge_i2c_bus(v);
    const auto address = judge_i2c_address(v);
    const auto panel = judge_panel(v);
    EXPECT_EQ(bus.value, c.bus);
    EXPECT_EQ(bus.problem.empty(), c.bus_ok) << bus.problem;
    EXPECT_EQ(address.value, c.address);
    EXPECT_EQ(address.problem.empty(), c.address_ok) << address.problem;
    EXPECT_EQ(panel.value, c.panel);
    EXPECT_EQ(panel.problem.empty(), c.panel_ok) << panel.problem;
  }
}

TEST(PanelSettings, ApplyingTheConfigurationSetsTheValuesOrSaysWhyNot) {
  std::string out = debug_of([] {
    apply_configuration(json{{"i2c_bus", 3}, {"i2c_address", "0x3D"}, {"panel", "sh1106"}});
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(panel_settings().i2c_bus, 3);
  EXPECT_EQ(panel_settings().address, 0x3D);
  EXPECT_EQ(panel_settings().controller, PanelController::sh1106);

  // Each call starts from the defaults and not from the values set before: this configuration has
  // no i2c_bus, and the bus goes back from 3 to 1. 0x3E is a plain JSON number by then, so the
  // message shows it as 62.
  out = debug_of([] { apply_configuration(json{{"i2c_address", 0x3E}, {"panel", "lcd"}}); });
  EXPECT_EQ(out,
            "[DEBUG] Config i2c_address 62 is not 0x3C or 0x3D; using 0x3C\n"
            "[DEBUG] Config panel \"lcd\" is not \"ssd1306\" or \"sh1106\"; using ssd1306\n");
  EXPECT_EQ(panel_settings().i2c_bus, 1);
  EXPECT_EQ(panel_settings().address, 0x3C);
  EXPECT_EQ(panel_settings().controller, PanelController::ssd1306);
}

TEST(ConfigKeys, BaseAddressesMustBeHttps) {
  struct Case {
    const char* name;
    json config;
    std::string stats, nodelist;
    std::optional<std::string> ca;
    // Also the number of refused keys, since each writes one line; an absent key writes none.
    size_t debug_lines;
  } cases[] = {
      {"defaults", json::object(), DEFAULT_STATS_URL, DEFAULT_NODELIST_URL, std::nullopt, 0},
      {"own https addresses",
       {{"stats_url", "https://stats.example:8443/"},
        {"nodelist_url", "HTTPS://dir.example"},
        {"ca_bundle", "/dev/null"}},
       "https://stats.example:8443",
       "HTTPS://dir.example",
       "/dev/null",
       0},
      {"plain http refused",
       {{"stats_url", "http://stats.example"}, {"nodelist_url", "ftp://x"}},
       DEFAULT_STATS_URL,
       DEFAULT_NODELIST_URL,
       std::nullopt,
       2},
      {"not text refused",
       {{"stats_url", 5}, {"nodelist_url", "https://"}, {"ca_bundle", true}},
       DEFAULT_STATS_URL,
       DEFAULT_NODELIST_URL,
       std::nullopt,
       3},
      // Trailing "/" go before the address is judged, in the program and the check alike.
      {"no host after the slashes",
       {{"stats_url", "https:///"}, {"nodelist_url", "https://x//"}},
       DEFAULT_STATS_URL,
       "https://x",
       std::nullopt,
       1},
  };
  // Debug output has to be on before the configurations are applied, as the refusals are counted
  // from what it writes to stderr.
  set_debug_enabled(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    apply_configuration(c.config);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lookup_settings().stats_url, c.stats);
    EXPECT_EQ(lookup_settings().nodelist_url, c.nodelist);
    EXPECT_EQ(lookup_settings().ca_bundle, c.ca);
    EXPECT_EQ(static_cast<size_t>(std::count(err.begin(), err.end(), '\n')), c.debug_lines) << err;
    if (c.debug_lines) {
      EXPECT_EQ(err.rfind("[DEBUG] Config ", 0), 0u) << err;
    }
    // The check takes each value as the program does.
    TempDir dir;
    // The row's keys plus an identity of its own: without callsign and node the check would count
    // the two example defaults as problems, and no row could be sound.
    json file = c.config;
    file["callsign"] = "W1AW";
    file["node"] = "2001";
    const std::string path = dir.file("config.json", file.dump());
    std::string report;
    EXPECT_EQ(check_config(path, true, report), c.debug_lines == 0) << report;
    EXPECT_THAT(report, HasSubstr("stats_url = " + json(c.stats).dump())) << report;
    EXPECT_THAT(report, HasSubstr("nodelist_url = " + json(c.nodelist).dump())) << report;
  }
  // The settings outlive the test within the process; putting the defaults back keeps these
  // addresses out of later tests.
  apply_configuration(json::object());
}

}  // namespace

namespace {

// What `ostrel --help` writes.
std::string help_text() {
  char program[] = "ostrel", help[] = "--help";
  // The null entry ends the vector as it does for main and is not counted in the 2.
  char* argv[] = {program, help, nullptr};
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(answer_command_line(2, argv), 0);
  return ::testing::internal::GetCapturedStdout();
}

// --help lists every key the program reads, each with the default the program starts from.
TEST(ConfigKeys, HelpListsEveryKeyWithItsDefault) {
  const std::string out = help_text();
  for (const ConfigKey& key : config_keys()) {
    SCOPED_TRACE(key.name);
    // A key may carry its own wording for the default; otherwise the JSON form is shown, so a text
    // appears in quotes.
    const std::string shown = key.help_default ? key.help_default : key.default_value().dump();
    // The line must read as name, blanks, default, blanks, help, with one blank or more in each
    // gap to allow for column widths. The default and the help are plain text put into a pattern,
    // so . ( ) [ and ] get a backslash first: `a.b` becomes `a\.b`. A help text with another
    // pattern character, such as + or ?, needs it added to both lists.
    EXPECT_THAT(out, ::testing::ContainsRegex(
                         "\n  " + std::string(key.name) + " +" +
                         std::regex_replace(shown, std::regex(R"([.()\[\]])"), R"(\$&)") + " +" +
                         std::regex_replace(key.help, std::regex(R"([.()\[\]])"), R"(\$&)") + "\n"));
  }
}

TEST(ConfigKeys, HelpNamesEveryOption) {
  const std::string out = help_text();
  // The line end and two blanks before the name and the blank after it pin the whole option, so
  // --debug would not be satisfied by a longer name that begins with it.
  for (const char* option : {"--debug", "--check-config [FILE]", "--version", "--doctor", "-h, --help"})
    EXPECT_THAT(out, HasSubstr("\n  " + std::string(option) + " ")) << option;
}

// The panel's care as the check reports it and as the program takes it.
TEST(PanelCareKeys, EachValueReadsAsTheProgramTakesItOrIsRefused) {
  // `shown` is the value in effect. A sound value comes out in one standard form (128.0 as 128,
  // "6:05" as "06:05", "DIM" as "dim"), and a refused one shows the default in its place: contrast
  // 256 gives 207 and night_start "24:00" gives "23:00". The bounds themselves are sound, as 0 and
  // 255 for contrast show.
  struct Case {
    const char* key;
    const char* json_value;
    std::string shown;
    std::string problem;  // empty: sound
  } cases[] = {
      {"contrast", "0", "0", ""},
      {"contrast", "255", "255", ""},
      {"contrast", "128.0", "128", ""},
      {"contrast", "256", "207", "contrast 256 is not a whole number from 0 to 255"},
      {"contrast", "\"128\"", "207", "contrast \"128\" is not a whole number from 0 to 255"},
      {"night_start", "\"22:30\"", "\"22:30\"", ""},
      {"night_start", "\"6:05\"", "\"06:05\"", ""},
      {"night_start", "\"24:00\"", "\"23:00\"",
       "night_start \"24:00\" is not a time \"HH:MM\" from 00:00 to 23:59"},
      {"night_end", "700", "\"07:00\"", "night_end 700 is not a time \"HH:MM\" from 00:00 to 23:59"},
      {"night_mode", "\"\"", "\"\"", ""},
      {"night_mode", "\"DIM\"", "\"dim\"", ""},
      {"night_mode", "\" off \"", "\"off\"", ""},
      {"night_mode", "\"dark\"", "\"\"", "night_mode \"dark\" is not \"\", \"dim\" or \"off\""},
      {"night_mode", "false", "\"\"", "night_mode false is not \"\", \"dim\" or \"off\""},
      {"screen_off_after", "0", "0", ""},
      {"screen_off_after", "900", "900", ""},
      {"screen_off_after", "-1", "0",
       "screen_off_after -1 is not a whole number of seconds from 0 to 604800"},
      {"screen_off_after", "1.5", "0",
       "screen_off_after 1.5 is not a whole number of seconds from 0 to 604800"},
      {"pixel_shift", "true", "true", ""},
      {"pixel_shift", "\"on\"", "true", ""},
      {"pixel_shift", "\"sometimes\"", "false",
       "pixel_shift \"sometimes\" is not a switch value (true or false)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.json_value);
    const ConfigKey* key = find_config_key(config_keys(), c.key);
    ASSERT_NE(key, nullptr);
    const KeyReading reading = key->read(json::parse(c.json_value));
    EXPECT_EQ(reading.shown, c.shown);
    EXPECT_EQ(reading.problem, c.problem);
  }
  // The defaults keep the picture as it was.
  apply_configuration(json::object());
  EXPECT_EQ(panel_settings().contrast, 0xCF);
  EXPECT_EQ(loop_settings().night_mode, NightMode::none);
  EXPECT_EQ(loop_settings().screen_off_after, 0);
  EXPECT_FALSE(loop_settings().pixel_shift);
  // One refusal does not hold up the rest: contrast 300 is replaced and reported, while the other
  // three keys take effect without a message. The number 1 counts as true for pixel_shift.
  const std::string out = debug_of([] {
    apply_configuration(
        json{{"contrast", 300}, {"night_mode", "off"}, {"night_start", "21:15"}, {"pixel_shift", 1}});
  });
  EXPECT_EQ(out, "[DEBUG] Config contrast 300 is not a whole number from 0 to 255; using 207\n");
  EXPECT_EQ(loop_settings().night_mode, NightMode::off);
  // A time of day is held as minutes after midnight: 21:15 is 21 * 60 + 15 = 1275.
  EXPECT_EQ(loop_settings().night_start, TimeOfDay{21 * 60 + 15});
  EXPECT_EQ(loop_settings().night_end, TimeOfDay{7 * 60});
  EXPECT_TRUE(loop_settings().pixel_shift);
  apply_configuration(json::object());
}

// The example the package installs names every key the program reads, and reads as sound apart from
// what an operator must fill in.
TEST(ConfigKeys, TheExampleConfigurationShowsEveryKey) {
  const std::string path = std::string(OSTREL_SOURCE_DIR) + "/docs/config.json";
  std::string report = "\n";  // every line then starts after a line end
  // check_config adds to the report and does not clear it, which keeps the line end put in above.
  // Its result is ignored because the example's callsign and node may leave the file unsound.
  check_config(path, true, report);
  for (const ConfigKey& key : config_keys()) {
    SCOPED_TRACE(key.name);
    EXPECT_THAT(report, HasSubstr("\n" + std::string(key.name) + " = ")) << report;
    // A line marked (default) would mean the example left the key out. [^\n]* keeps the match
    // within the key's own line.
    EXPECT_THAT(report, ::testing::Not(::testing::ContainsRegex("\n" + std::string(key.name) +
                                                                " = [^\n]*\\(default\\)\n")));
    // The callsign and the node are the operator's to fill in.
    if (std::string(key.name) != "callsign" && std::string(key.name) != "node") {
      // The blank after the name ends it, so an error about a longer key that begins the same way
      // is not blamed on this one.
      EXPECT_THAT(report, ::testing::Not(HasSubstr("error: " + std::string(key.name) + " ")));
    }
  }
  // The other direction: the example may hold no key the program does not know, apart from those
  // the check passes over, such as "_about".
  EXPECT_THAT(report, ::testing::Not(HasSubstr("unknown key")));
}

}  // namespace
