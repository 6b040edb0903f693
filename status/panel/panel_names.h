// The panel's controllers (their rows: panel_controllers.h) and how messages name the panel's device
// and address.
#pragma once
#include <cstdio>
#include <string>

namespace ostrel {

enum class PanelController { ssd1306, sh1106 };

// "0x3C": the address as the messages show it.
inline std::string i2c_address_text(int address) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(address));
  return text;
}

// "/dev/i2c-1" for bus 1.
inline std::string i2c_device_path(int bus) { return "/dev/i2c-" + std::to_string(bus); }

}  // namespace ostrel
