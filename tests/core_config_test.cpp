// Configuration over its defaults, the lenient value readings, debug switch and executable lookup.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "config.h"
#include "config_table.h"
#include "loop_settings.h"
#include "panel_settings.h"
#include "support/debug_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "debug.h"

using namespace ostrel;
using ostrel::testing::debug_of;
using ostrel::testing::ScopedEnv;
using ostrel::testing::TempDir;
using ::testing::StartsWith;

namespace {

// Checks how a JSON configuration becomes settings, from finding and loading the file to reading
// single values, and also covers the debug switch and the search for executables. The loading
// tests point OSTREL_CONFIG at a file, call load_config, hand the result to apply_configuration
// and compare the global settings, gathered into this struct, with the expected ones. A failed
// load is expected to leave the defaults in force and to write one debug line. The value tests
// call the reading functions directly with small JSON texts. Settings and the debug switch are
// global, so what a test leaves behind is seen by the next one.
struct Values {
  std::string callsign, node;
  int rotation;
  PowerLevel power_level;
  std::string frequency;
  bool idle_enabled;
  long idle_timeout;
  bool operator==(const Values&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Values;
// without it a failed comparison would print raw bytes.
void PrintTo(const Values& v, std::ostream* os) {
  *os << v.callsign << " " << v.node << " rot=" << v.rotation << " power=" << shown_power_level(v.power_level)
      << " freq=" << v.frequency << " idle=" << v.idle_enabled << "/" << v.idle_timeout;
}

// Given by position, so the order has to follow the fields of Values. It is the expected result
// wherever loading fails.
const Values DEFAULTS{"MYCALL", "1234", 0, PowerLevel::high, "145.000", false, 30};

// Gathers one snapshot from the node, panel and loop settings. The list is positional too: two
// texts swapped here would still compile.
Values current() {
  const NodeSettings& n = node_settings();
  return {n.callsign,
          n.node_number,
          panel_settings().rotation,
          n.power_level,
          n.frequency,
          loop_settings().idle_screen_enabled,
          loop_settings().idle_screen_timeout};
}

// The cases share the global settings, so one that expects DEFAULTS after "every member" also
// proves that applying a configuration resets the members it lacks. Valid JSON that is not an
// object counts as a failed load, just like a syntax error.
TEST(Config, LoadsTheFileNamedByOstrelConfigOverTheDefaults) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    Values values;
    bool fails;
  } cases[] = {
      {"no file", std::nullopt, DEFAULTS, false},
      {"one member",
       R"({"callsign": "N0CALL"})",
       {"N0CALL", "1234", 0, PowerLevel::high, "145.000", false, 30},
       false},
      {"every member, numbers as texts",
       R"({"callsign":" w1aw ","node":41234,"rotation":2,"idle_screen_enabled":"Yes ",
           "idle_screen_timeout":" 45 ","power_level":"LOW","frequency":145.000})",
       {" w1aw ", "41234", 2, PowerLevel::other, "145.0", true, 45},
       false},
      {"syntax error", R"({"callsign": "N0CALL",})", DEFAULTS, true},
      {"empty file", "", DEFAULTS, true},
      {"ill-formed UTF-8", "{\"callsign\": \"N0\xff\"}", DEFAULTS, true},
      {"a number", "5", DEFAULTS, true},
      {"a text", R"("N0CALL")", DEFAULTS, true},
      {"an empty text", R"("")", DEFAULTS, true},
      {"true", "true", DEFAULTS, true},
      {"null", "null", DEFAULTS, true},
      {"an array", R"([["callsign", "N0CALL"]])", DEFAULTS, true},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as the file name, so it must not contain a slash.
    const std::string path = c.content ? dir.file(c.name, *c.content) : (dir.path() / "absent").string();
    ScopedEnv env("OSTREL_CONFIG", path.c_str());
    json config;
    const std::string lines = debug_of([&] { config = load_config(); });
    apply_configuration(config);
    EXPECT_EQ(current(), c.values);
    if (c.fails) {
      EXPECT_THAT(lines, StartsWith("[DEBUG] Config load failed: "));
      // One line break means one debug line, so the parser's message must not bring in breaks of
      // its own.
      EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
    } else {
      EXPECT_EQ(lines, "");
    }
    // With debug output off a failure writes nothing.
    ::testing::internal::CaptureStderr();
    load_config();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

TEST(Config, KeepsUnknownMembersAndReportsAnUnreadableFile) {
  TempDir dir;
  {
    ScopedEnv env("OSTREL_CONFIG", dir.file("c.json", R"({"extra": [1], "node": "2001"})").c_str());
    const json config = load_config();
    // load_config returns members it does not know unchanged, and adds no defaults of its own;
    // those come in when the configuration is applied.
    EXPECT_EQ(config.at("extra"), json::parse("[1]"));
    EXPECT_EQ(config.at("node"), "2001");
    EXPECT_FALSE(config.contains("frequency"));  // the key's default fills it in
  }
  ScopedEnv env("OSTREL_CONFIG", dir.path().c_str());  // a directory
  json config;
  EXPECT_EQ(debug_of([&] { config = load_config(); }),
            "[DEBUG] Config load failed: " + dir.path().string() + " is not a regular file\n");
  apply_configuration(config);
  EXPECT_EQ(current(), DEFAULTS);
}

// Each rejected path must fail with its own message and within bounded time and memory, whatever
// the file's size, depth or kind.
TEST(Config, HostileFilesGiveTheDefaults) {
  TempDir dir;
  // The brackets are never closed, so the text is also a syntax error; the expected message shows
  // that the depth limit is reached first.
  const std::string deep(100'000, '[');
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The object is 16 characters long, so the padding brings the file to exactly MAX_CONFIG_SIZE.
  // Spaces after a JSON value are legal, which leaves size as the only thing tested; one more
  // space goes over.
  const std::string in_limit = std::string(R"({"node": "2001"})") + std::string(MAX_CONFIG_SIZE - 16, ' ');
  struct Case {
    const char* name;
    std::string path;
    std::string error;  // what the failure line says after "Config load failed: "; empty: loads
  } cases[] = {
      {"nested 100,000 deep", dir.file("deep", R"({"callsign": )" + deep + "}"),
       "JSON nested deeper than 64 levels"},
      {"nested 100,000 deep in an unknown key", dir.file("deep2", R"({"x": {"y": )" + deep + "}}"),
       "JSON nested deeper than 64 levels"},
      {"a FIFO, with no writer", fifo, fifo + " is not a regular file"},
      {"an endless device", "/dev/zero", "/dev/zero is not a regular file"},
      {"one byte over 1 MiB", dir.file("big", in_limit + " "),
       dir.path().string() + "/big is larger than 1048576 bytes"},
      {"exactly 1 MiB", dir.file("limit", in_limit), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("OSTREL_CONFIG", c.path.c_str());
    // Loading in a thread, so that a load that blocks fails here instead of hanging the suite.
    std::string lines;
    json config;
    // The task writes to lines and config by reference, so neither may be read before the thread
    // has been joined.
    std::packaged_task<void()> load([&] { lines = debug_of([&] { config = load_config(); }); });
    auto done = load.get_future();
    std::thread loader(std::move(load));
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "loading blocked";
      // A reader blocked in opening a FIFO waits for a writer. Opening the other end releases it,
      // and closing it again gives end of file, so the join below can return. O_NONBLOCK keeps
      // this open from blocking in turn when nobody is reading.
      const int writer = open(c.path.c_str(), O_WRONLY | O_NONBLOCK);  // lets a FIFO open return
      if (writer >= 0) close(writer);
    }
    loader.join();
    apply_configuration(config);
    if (c.error.empty()) {
      EXPECT_EQ(lines, "");
      EXPECT_EQ(node_settings().node_number, "2001");
    } else {
      EXPECT_EQ(lines, "[DEBUG] Config load failed: " + c.error + "\n");
      EXPECT_EQ(current(), DEFAULTS);
    }
  }
}

TEST(Config, FileIsTheSystemOneUnlessOstrelConfigNamesAnother) {
  {
    // A null value leaves the variable unset; the inner scope ends this before the next value is
    // set.
    ScopedEnv env("OSTREL_CONFIG", nullptr);
    EXPECT_EQ(config_file_path(), "/etc/ostrel/config.json");
  }
  ScopedEnv env("OSTREL_CONFIG", "/tmp/other.json");
  EXPECT_EQ(config_file_path(), "/tmp/other.json");
}

// Texts pass through unchanged, spaces included, and integers keep their digits up to the largest
// unsigned 64-bit value. Other numbers take their shortest form: 145.000 becomes "145.0" and 1e3
// becomes "1000.0", so a frequency that needs three decimals has to be quoted in the file.
TEST(Config, TextForms) {
  struct Case {
    const char* json_text;
    const char* text;
  } cases[] = {
      {R"("145.000")", "145.000"},
      {R"(" N0CALL ")", " N0CALL "},
      {"41234", "41234"},
      {"-7", "-7"},
      {"18446744073709551615", "18446744073709551615"},
      {"145.5", "145.5"},
      {"145.000", "145.0"},
      {"145.1", "145.1"},
      {"0.1", "0.1"},
      {"-0.25", "-0.25"},
      {"1e3", "1000.0"},
      {"0.0001", "0.0001"},
      {"1e20", "1e+20"},
      {"1.5e-7", "1.5e-07"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_form(json::parse(c.json_text)), c.text) << c.json_text;
}

// Numbers are true unless zero, so 0.5 and -1 are both true. Texts are compared without regard to
// case or surrounding spaces; an unknown text, null, an array or an object gives the default,
// which is false when none is passed.
TEST(Config, SwitchValues) {
  struct Case {
    const char* json_text;
    bool value;
  } cases[] = {
      {"true", true},      {"false", false},         {"2", true},           {"-1", true},
      {"0", false},        {"0.0", false},           {"0.5", true},         {R"("Yes ")", true},
      {R"("ON")", true},   {R"(" enabled ")", true}, {R"("1")", true},      {R"("Disabled")", false},
      {R"("off")", false}, {R"("0")", false},        {R"("maybe")", false}, {R"("")", false},
      {"null", false},     {"[1]", false},           {R"({"a":1})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(config_bool(json::parse(c.json_text)), c.value) << c.json_text;
  // The default decides only texts without a meaning and values of other kinds.
  EXPECT_TRUE(config_bool("maybe", true));
  EXPECT_TRUE(config_bool(nullptr, true));
  // "no" has a meaning of its own, so the default of true does not override it.
  EXPECT_FALSE(config_bool("no", true));
}

// Numbers lose their fraction and are then raised to at least 1: 12.9 gives 12, while -0.5 becomes
// 0 and then 1. Texts must hold one whole number, so "4.5" and "1 2" give the default of 30.
// Values too large for a long stop at LONG_MAX instead of overflowing.
TEST(Config, IdleTimeOut) {
  struct Case {
    const char* json_text;
    long seconds;
  } cases[] = {
      {"30", 30},          {"0", 1},
      {"-10", 1},          {"false", 1},
      {"true", 1},         {"12.9", 12},
      {"-0.5", 1},         {R"(" 45 ")", 45},
      {R"("+7")", 7},      {R"("-3")", 1},
      {R"("4.5")", 30},    {R"("abc")", 30},
      {R"("")", 30},       {R"("1 2")", 30},
      {"null", 30},        {"[5]", 30},
      {"1e300", LONG_MAX}, {R"("99999999999999999999999")", LONG_MAX},
  };
  for (const auto& c : cases)
    EXPECT_EQ(idle_timeout_from(json::parse(c.json_text)), c.seconds) << c.json_text;
}

// Only a number equal to 0, 1, 2 or 3 is accepted, so 2.0 passes while 1.5, the text "2" and true
// do not. This is stricter than the idle time-out, which does read numbers from texts.
TEST(Config, RotationOutsideZeroToThreeFallsBackToZeroWithADebugLine) {
  struct Case {
    const char* json_text;
    int rotation;
    bool reported;
  } cases[] = {{"0", 0, false}, {"1", 1, false},  {"3", 3, false},     {"2.0", 2, false}, {"4", 0, true},
               {"-1", 0, true}, {"1.5", 0, true}, {R"("2")", 0, true}, {"null", 0, true}, {"true", 0, true}};
  for (const auto& c : cases) {
    const std::string lines = debug_of([&] {
      // The nested braces build a JSON object with one member, because the inner list is a pair
      // that starts with a text.
      apply_configuration({{"rotation", json::parse(c.json_text)}});
    });
    EXPECT_EQ(panel_settings().rotation, c.rotation) << c.json_text;
    EXPECT_EQ(!lines.empty(), c.reported) << c.json_text << ": " << lines;
  }
  EXPECT_EQ(debug_of([] {
              apply_configuration({{"rotation", 7}});
            }),
            "[DEBUG] Config rotation 7 is not 0, 1, 2 or 3; using 0\n");
  // Applying an empty object puts the defaults back for the tests that follow.
  apply_configuration(json::object());
}

// The argument may stand anywhere but must match exactly, so "--debug=1" does not count. The
// variable is compared untrimmed: " 1" stays off, unlike the switches in the configuration file.
TEST(Debug, OnOnlyForDashDashDebugOrOstrelDebugExactlyOne) {
  struct Case {
    std::vector<std::string> args;
    const char* env;
    bool on;
  } cases[] = {
      {{"prog"}, nullptr, false},
      {{"prog", "x", "--debug", "y"}, nullptr, true},
      {{"prog", "--debug=1"}, nullptr, false},
      {{"prog", "-d"}, nullptr, false},
      {{"prog"}, "1", true},
      {{"prog"}, "true", false},
      {{"prog"}, " 1", false},
  };
  for (const auto& c : cases) {
    ScopedEnv env("OSTREL_DEBUG", c.env);
    std::vector<char*> argv;
    // argv takes writable pointers, hence the cast; they point into c.args, which outlives the
    // call.
    for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    init_debug(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(debug_enabled(), c.on) << c.args.back() << " " << (c.env ? c.env : "-");
  }
  // Debug output left on would add lines to the standard error of later tests.
  set_debug_enabled(false);
}

// Builds small directory trees holding files named like programs, and PATH values that point into
// them, so that the lookups do not depend on what the machine has installed.
class Executables : public ::testing::Test {
 protected:
  std::string program(const std::string& rel, mode_t mode) {
    const std::string p = dir.file(rel, "#!/bin/sh\n");
    // Sets the mode explicitly, so the result does not depend on the umask or on how the file was
    // created.
    chmod(p.c_str(), mode);
    return p;
  }
  std::string path_of(std::initializer_list<const char*> dirs) {
    std::string out;
    // Joins the directories with colons in the order given, which is the search order: "a" and "b"
    // give "<dir>/a:<dir>/b".
    for (const char* d : dirs) out += (out.empty() ? "" : ":") + (dir.path() / d).string();
    return out;
  }
  TempDir dir;
};

TEST_F(Executables, FindOnPathTakesTheFirstExecutableFileAndKeepsLinks) {
  program("a/asterisk", 0644);                                     // not executable
  // Directories usually carry execute bits, so a check of permissions alone would take this one
  // for a program.
  std::filesystem::create_directories(dir.path() / "b/asterisk");  // a directory
  const std::string target = program("c/real-asterisk", 0755);
  std::filesystem::create_directories(dir.path() / "d");
  std::filesystem::create_symlink(target, dir.path() / "d/asterisk");
  program("e/asterisk", 0755);

  ScopedEnv env("PATH", path_of({"a", "b", "d", "e"}).c_str());
  // Directories a and b are passed over and e comes too late. The result is the link's own path,
  // not its target in c, which is not on the PATH.
  EXPECT_EQ(find_on_path("asterisk"), (dir.path() / "d/asterisk").string());
  EXPECT_EQ(find_on_path("allmon3"), std::nullopt);
}

TEST_F(Executables, AsteriskBinFollowsTheWellKnownPlaces) {
  const std::string sbin = program("sbin/asterisk", 0644);  // existence alone counts
  const std::string bin = program("bin/asterisk", 0644);
  const std::string on_path = program("path/asterisk", 0755);
  const std::string absent = (dir.path() / "nowhere/asterisk").string();
  // The first two paths stand in for the well-known places. If the first exists, an executable on
  // the PATH is preferred and the first path is the fallback. If only the second exists, it is
  // returned as it is. With neither, the result is the bare name, even though this PATH holds an
  // executable one.
  struct Case {
    std::string sbin, bin, path, expected;
  } cases[] = {
      {sbin, bin, path_of({"path"}), on_path},  // /usr/sbin present: PATH wins
      {sbin, bin, path_of({"bin"}), sbin},      // ... but only an executable one
      {absent, bin, path_of({"path"}), bin},    // only /usr/bin: that path, PATH ignored
      {absent, absent, path_of({"path"}), "asterisk"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("PATH", c.path.c_str());
    EXPECT_EQ(choose_asterisk_bin(c.sbin, c.bin), c.expected);
  }
}

}  // namespace
