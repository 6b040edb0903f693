// The SA818 power pin: its level, the choice of chip, the line request the kernel gets, and the
// debug lines of what can fail. The GPIO chips are files of the test's own, answered by the
// preloaded tests/fake_gpio.c, which records every request.
#include <glob.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config.h"
#include "gpio.h"
#include "support/debug_capture.h"
#include "support/temp_dir.h"

// The preloaded library comes ahead of the sanitizer's run-time library in a sanitizer build.
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options() { return "verify_asan_link_order=0"; }

using namespace ostrel;
using ostrel::testing::debug_of;
namespace fs = std::filesystem;

namespace {

TEST(Sa818Power, PinIsHighOnlyForTheExactTextLow) {
  struct Case {
    json power_level;
    int level;
  } cases[] = {{"low", 1},  {"high", 0},   {"LOW", 0},
               {" low", 0}, {"medium", 0}, {nullptr, 0},
               {1, 0},      {true, 0},     {json::array({"low"}), 0}};
  for (const auto& c : cases)
    EXPECT_EQ(sa818_pin_level(judge_power_level(c.power_level).value), c.level) << c.power_level.dump();
}

// Only a Raspberry Pi's pin controller, found by its label whatever its number: another board's
// line 4 is some other pin.
TEST(Sa818Power, ChipIsARaspberryPiPinControllerAndNoOther) {
  struct Case {
    std::vector<GpioChip> chips;
    std::optional<std::string> chosen;
  } cases[] = {
      {{{"gpiochip0", "raspberrypi-exp-gpio"}, {"gpiochip1", "pinctrl-bcm2711"}}, "gpiochip1"},
      {{{"gpiochip0", "gpio-brcmstb@107d508500"}, {"gpiochip4", "pinctrl-rp1"}}, "gpiochip4"},
      {{{"gpiochip0", "pinctrl-bcm2835"}}, "gpiochip0"},
      {{{"gpiochip2", "other"}, {"gpiochip0", "soc-gpio"}}, std::nullopt},
      {{{"gpiochip0", "INT34C6:00"}}, std::nullopt},
      {{{"gpiochip3", "other"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_gpio_chip(c.chips), c.chosen);
}

TEST(Sa818Power, WithoutGpioChipsNothingHappensAndNothingIsWritten) {
  glob_t g{};
  const bool has_chips = glob("/dev/gpiochip*", 0, nullptr, &g) == 0;
  globfree(&g);
  if (has_chips) GTEST_SKIP() << "this host has GPIO chips";
  edit_node_settings().power_level = PowerLevel::low;
  EXPECT_EQ(debug_of([] { setup_sa818_power(); }), "");
  edit_node_settings() = NodeSettings{};
}

// A /dev of GPIO chips for one test: each chip a file "LABEL LINES [STEP ERRNO]" (tests/fake_gpio.c).
class FakeChips : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* preload = std::getenv("LD_PRELOAD");
    ASSERT_TRUE(preload && std::string(preload).find("libfake_gpio.so") != std::string::npos)
        << "run through ctest, which preloads libfake_gpio.so";
    fs::create_directory(dir.path() / "dev");
    setenv("FAKE_GPIO_DEV", (dir / "dev").c_str(), 1);
    setenv("FAKE_GPIO_RECORD", (dir / "record").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("FAKE_GPIO_DEV");
    unsetenv("FAKE_GPIO_RECORD");
    edit_node_settings() = NodeSettings{};
  }

  void chip(const std::string& name, const std::string& description) const {
    dir.file("dev/" + name, description + "\n");
  }
  // Sets the pin up with this power level; gives the debug lines written.
  std::string set_up(const json& power_level) const {
    edit_node_settings().power_level = judge_power_level(power_level).value;
    return debug_of([] { setup_sa818_power(); });
  }
  std::string recorded() const {
    std::ifstream in(dir / "record");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The files of the fake /dev that this process holds open (those of earlier cases are removed).
  std::vector<std::string> held() const {
    std::vector<std::string> files;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const fs::path target = fs::read_symlink(fd.path(), ec);
      if (!ec && target.parent_path() == dir.path() / "dev" && fs::exists(target))
        files.push_back(target.filename().string());
    }
    return files;
  }

  ostrel::testing::TempDir dir;
};

TEST_F(FakeChips, OutputLineOnThePinControllerAtTheConfiguredLevelHeldOpen) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> chips;
    json power_level;
    std::string record;
    std::string held;  // the request's file: chip and offset
  } cases[] = {
      {"Pi 4: the pin controller is the second chip, low power drives the pin HIGH",
       {{"gpiochip0", "raspberrypi-exp-gpio 8"}, {"gpiochip1", "pinctrl-bcm2711 58"}},
       "low",
       "info gpiochip0\ninfo gpiochip1\ninfo gpiochip1\n"
       "line gpiochip1 offsets=4 consumer=ostrel-sa818-power flags=output values=1 mask=1\n",
       "gpiochip1.line4"},
      {"Pi 5: pinctrl-rp1 after a chip numbered lower, high power drives it LOW",
       {{"gpiochip10", "gpio-brcmstb@107d517c00 17"}, {"gpiochip4", "pinctrl-rp1 54"}},
       "high",
       "info gpiochip4\ninfo gpiochip10\ninfo gpiochip4\n"
       "line gpiochip4 offsets=4 consumer=ostrel-sa818-power flags=output values=0 mask=1\n",
       "gpiochip4.line4"},
      {"Pi 3: low in capitals is not low",
       {{"gpiochip0", "pinctrl-bcm2835 54"}},
       "LOW",
       "info gpiochip0\ninfo gpiochip0\n"
       "line gpiochip0 offsets=4 consumer=ostrel-sa818-power flags=output values=0 mask=1\n",
       "gpiochip0.line4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, description] : c.chips) chip(name, description);
    EXPECT_EQ(set_up(c.power_level), "");
    EXPECT_EQ(recorded(), c.record);
    // Only the line request stays open; every chip's device is closed again.
    EXPECT_EQ(held(), std::vector<std::string>{c.held});
    fs::remove_all(dir.path() / "dev");
    fs::create_directory(dir.path() / "dev");
    fs::remove(dir.path() / "record");
  }
}

// Another board's chips are left alone with one notice; a pin that another user holds is told with
// its holder; other failures give one debug line. Nothing is left open.
TEST_F(FakeChips, FailuresAreToldOnceAndLeaveNothingOpen) {
  const std::string left_alone =
      "The SA818 power pin is left alone: no Raspberry Pi GPIO controller (pinctrl-bcm2835, pinctrl-bcm2711, "
      "pinctrl-rp1) among the GPIO chips ";
  const std::string not_set =
      "The SA818 power level is not set: GPIO 4 (line 4 of gpiochip0, pinctrl-bcm2835) is held by ";
  const std::string free_it =
      "; free the pin (the 1-Wire overlay, dtoverlay=w1-gpio, takes GPIO 4 by default)\n";
  struct Case {
    std::string chip, description;  // the only chip, if any
    std::string told;               // on standard error, debug output on
  } cases[] = {
      {"", "", ""},
      {"gpiochip0", "INT34C6:00 360", left_alone + "(gpiochip0 \"INT34C6:00\")\n"},
      {"gpiochip0", "pinctrl-bcm2835 54 open " + std::to_string(EACCES),
       left_alone + "(gpiochip0: Permission denied)\n"},
      {"gpiochip0", "pinctrl-bcm2835 54 info " + std::to_string(EIO),
       left_alone + "(gpiochip0: Input/output error)\n"},
      {"gpiochip0", "pinctrl-bcm2835 4",
       "[DEBUG] GPIO Setup Error: no line 4 on gpiochip0: Invalid argument\n"},
      {"gpiochip0", "pinctrl-bcm2835 54 held=4:onewire@0", not_set + "\"onewire@0\"" + free_it},
      {"gpiochip0",
       "pinctrl-bcm2835 54 held=4:", not_set + "another user (the kernel gives no name)" + free_it},
      {"gpiochip0", "pinctrl-bcm2835 54 lineinfo " + std::to_string(EIO) + " held=4:onewire@0",
       not_set + "another user" + free_it},
      {"gpiochip0", "pinctrl-bcm2835 54 line " + std::to_string(EIO),
       "[DEBUG] GPIO Setup Error: cannot set line 4 of gpiochip0 as an output: Input/output error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    fs::remove_all(dir.path() / "dev");
    fs::create_directory(dir.path() / "dev");
    fs::remove(dir.path() / "record");
    if (!c.chip.empty()) chip(c.chip, c.description);
    EXPECT_EQ(set_up("low"), c.told);
    EXPECT_EQ(held(), std::vector<std::string>{});
    // A chip left alone is not even asked for a line.
    if (c.told.starts_with(left_alone)) {
      EXPECT_EQ(recorded().find("line "), std::string::npos);
    }
  }
}

// What --doctor tells of the pin: the controller found or not, the line free or held by whom. It
// only looks: no line is requested.
TEST_F(FakeChips, TheDoctorsCheckTellsTheControllerAndWhoHoldsTheLine) {
  using State = PowerPinCheck::State;
  const std::string pin = "GPIO 4 (line 4 of gpiochip1, pinctrl-bcm2711), the SA818 power pin";
  struct Case {
    std::vector<std::pair<std::string, std::string>> chips;
    State state;
    std::string text;
  } cases[] = {
      {{}, State::no_gpio, "no GPIO chips on this host: the SA818 power pin is left alone"},
      {{{"gpiochip0", "INT34C6:00 360"}},
       State::other_board,
       "the SA818 power pin is left alone: no Raspberry Pi GPIO controller (pinctrl-bcm2835, "
       "pinctrl-bcm2711, "
       "pinctrl-rp1) among the GPIO chips (gpiochip0 \"INT34C6:00\")"},
      {{{"gpiochip0", "pinctrl-bcm2711 58 open " + std::to_string(EACCES)}},
       State::unreadable,
       "the SA818 power pin is left alone: no Raspberry Pi GPIO controller (pinctrl-bcm2835, "
       "pinctrl-bcm2711, "
       "pinctrl-rp1) among the GPIO chips (gpiochip0: Permission denied)"},
      {{{"gpiochip0", "raspberrypi-exp-gpio 8"}, {"gpiochip1", "pinctrl-bcm2711 58"}},
       State::free,
       pin + ": free; the program sets it at start"},
      {{{"gpiochip1", "pinctrl-bcm2711 58 held=4:ostrel-sa818-power"}},
       State::held_by_us,
       pin + ": held by the status program (ostrel-sa818-power)"},
      {{{"gpiochip1", "pinctrl-bcm2711 58 held=4:onewire@0"}},
       State::held,
       pin + ", is held by \"onewire@0\": the program cannot set the power level; free the pin (the 1-Wire "
             "overlay, dtoverlay=w1-gpio, takes GPIO 4 by default)"},
      {{{"gpiochip1", "pinctrl-bcm2711 58 lineinfo " + std::to_string(EIO)}},
       State::unreadable,
       "cannot read GPIO 4 (line 4 of gpiochip1, pinctrl-bcm2711): Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fs::remove_all(dir.path() / "dev");
    fs::create_directory(dir.path() / "dev");
    for (const auto& [name, description] : c.chips) chip(name, description);
    const PowerPinCheck check = check_power_pin();
    EXPECT_EQ(check.state, c.state);
    EXPECT_EQ(check.text, c.text);
    EXPECT_EQ(held(), std::vector<std::string>{});
  }
  EXPECT_EQ(recorded().find("line gpio"), std::string::npos);
}

}  // namespace
