// The SA818 power-level pin.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "config.h"

namespace ostrel {

inline constexpr int POWER_GPIO = 4;  // BCM numbering

// Sets BCM pin 4 as an output: HIGH when the power level setting is "low", else LOW. Never fails.
void setup_sa818_power();

// The pin's level for a power level: 1 (HIGH, low power) only for "low".
int sa818_pin_level(PowerLevel power_level);

struct GpioChip {
  std::string name;   // e.g. "gpiochip0"
  std::string label;  // e.g. "pinctrl-bcm2711"
};

// The chip whose line offsets are BCM numbers: the SoC's pin controller, else gpiochip0.
std::optional<std::string> choose_gpio_chip(const std::vector<GpioChip>& chips);

}  // namespace ostrel
