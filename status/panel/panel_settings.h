// Where the panel is, what drives it, which way up it is mounted and how bright it starts.
#pragma once

#include "panel_controllers.h"
#include "panel_names.h"

namespace ostrel {

inline constexpr int DEFAULT_I2C_BUS = 1;
inline constexpr int MAX_I2C_BUS = (1 << 20) - 1;  // the highest minor number i2c-dev hands out
inline constexpr int I2C_ADDRESS = 0x3C;           // 0x3D with the module's address pin high

// The member initialisers are the built-in defaults.
struct PanelSettings {
  int i2c_bus = DEFAULT_I2C_BUS;
  int address = I2C_ADDRESS;
  PanelController controller = PanelController::ssd1306;
  int rotation = 0;                 // quarter turns clockwise
  int contrast = DEFAULT_CONTRAST;  // 0 to 255
};

// The values in force, set at start; tests change them through edit_panel_settings().
const PanelSettings& panel_settings();
PanelSettings& edit_panel_settings();

}  // namespace ostrel
