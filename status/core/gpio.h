// The SA818 power-level pin.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "config.h"

namespace ostrel {

inline constexpr int POWER_GPIO = 4;  // BCM numbering

// Sets BCM pin 4 as an output: HIGH when the power level setting is "low", else LOW. Never fails.
// Only a Raspberry Pi's pin controller is driven; on other boards GPIO is left alone, with one
// notice on standard error (none on a host without GPIO chips). A pin that another user holds is
// told on standard error, with its holder as the kernel names it.
void setup_sa818_power();

// The pin's level for a power level: 1 (HIGH, low power) only for "low".
int sa818_pin_level(PowerLevel power_level);

struct GpioChip {
  std::string name;   // e.g. "gpiochip0"
  std::string label;  // e.g. "pinctrl-bcm2711"
};

// The Raspberry Pi pin controller among the chips, whose line offsets are the BCM numbers; none on
// other boards, whose lines mean something else.
std::optional<std::string> choose_gpio_chip(const std::vector<GpioChip>& chips);

// The power pin as the doctor tells it: which state it is in and a sentence about it.
struct PowerPinCheck {
  enum class State {
    no_gpio,      // no GPIO chip on this host
    other_board,  // GPIO chips, none of them a Raspberry Pi's pin controller
    unreadable,   // a chip or the line could not be read
    free,         // nobody holds the line: the program can set it
    held_by_us,   // the status program holds it
    held,         // another user holds it: the program cannot set it
  } state;
  std::string text;
};
PowerPinCheck check_power_pin();

}  // namespace ostrel
