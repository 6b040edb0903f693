// Where the panel is and what drives it: the I2C bus, the device address and the controller, taken
// from the configuration keys "i2c_bus", "i2c_address" and "panel".
#pragma once
#include <string>

#include "config.h"
#include "panel_names.h"

namespace ostrel {

inline constexpr int MAX_I2C_BUS = (1 << 20) - 1;  // the highest minor number i2c-dev hands out

// A configured value as the program takes it. `problem` says what was wrong with the file's value
// (empty when nothing was), for the debug line and the configuration check.
template <class T>
struct Judged {
  T value;
  std::string problem;
};

// Each takes the file's value; none of them writes anything.
Judged<int> judge_i2c_bus(const json& value);          // a whole number from 0
Judged<int> judge_i2c_address(const json& value);      // 0x3C or 0x3D, as a number or a text
Judged<PanelController> judge_panel(const json& value);  // "ssd1306" or "sh1106", any case

// Sets i2c_bus, panel_address and panel in the settings from a loaded configuration record; a value
// that cannot be used gives a debug line and the default.
void apply_panel_config(const json& config);

}  // namespace ostrel
