// The SA818 power pin: its level, the choice of chip, and silence where there is no GPIO.
#include <glob.h>
#include <gtest/gtest.h>

#include "config.h"
#include "support/debug_capture.h"
#include "gpio.h"

using namespace ostrel;
using ostrel::testing::debug_of;

namespace {

TEST(Sa818Power, PinIsHighOnlyForTheExactTextLow) {
  struct Case {
    json power_level;
    int level;
  } cases[] = {{"low", 1}, {"high", 0}, {"LOW", 0}, {" low", 0}, {"medium", 0},
               {nullptr, 0}, {1, 0}, {true, 0}, {json::array({"low"}), 0}};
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

}  // namespace
