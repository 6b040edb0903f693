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

TEST(Sa818Power, ChipIsTheSocPinControllerElseGpiochip0) {
  struct Case {
    std::vector<GpioChip> chips;
    std::optional<std::string> chosen;
  } cases[] = {
      {{{"gpiochip0", "raspberrypi-exp-gpio"}, {"gpiochip1", "pinctrl-bcm2711"}}, "gpiochip1"},
      {{{"gpiochip0", "gpio-brcmstb@107d508500"}, {"gpiochip4", "pinctrl-rp1"}}, "gpiochip4"},
      {{{"gpiochip0", "pinctrl-bcm2835"}}, "gpiochip0"},
      {{{"gpiochip2", "other"}, {"gpiochip0", "soc-gpio"}}, "gpiochip0"},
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
      {"no pin controller: gpiochip0, and low in capitals is not low",
       {{"gpiochip0", "soc-gpio 32"}},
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

TEST_F(FakeChips, FailuresGiveOneDebugLineAndLeaveNothingOpen) {
  struct Case {
    std::string chip, description;  // the only chip, if any
    std::string debug;
  } cases[] = {
      {"", "", ""},
      {"gpiochip3", "other 8", "[DEBUG] GPIO Setup Error: no pin controller chip among the GPIO chips\n"},
      {"gpiochip0", "pinctrl-bcm2835 54 open " + std::to_string(EACCES),
       "[DEBUG] GPIO Setup Error: cannot open gpiochip0: Permission denied\n"},
      {"gpiochip0", "pinctrl-bcm2835 54 info " + std::to_string(EIO),
       "[DEBUG] GPIO Setup Error: cannot open gpiochip0: Input/output error\n"},
      {"gpiochip0", "pinctrl-bcm2835 4",
       "[DEBUG] GPIO Setup Error: no line 4 on gpiochip0: Invalid argument\n"},
      {"gpiochip0", "pinctrl-bcm2835 54 line " + std::to_string(EBUSY),
       "[DEBUG] GPIO Setup Error: cannot set line 4 of gpiochip0 as an output: Device or resource busy\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    fs::remove_all(dir.path() / "dev");
    fs::create_directory(dir.path() / "dev");
    if (!c.chip.empty()) chip(c.chip, c.description);
    EXPECT_EQ(set_up("low"), c.debug);
    EXPECT_EQ(held(), std::vector<std::string>{});
  }
}

}  // namespace
