// The configuration's keys, one row each, and their application to every layer's settings.
#pragma once

#include "config_keys.h"
#include "panel_settings.h"

namespace ostrel {

// Every key the program reads, in the order --help and the configuration check list them.
ConfigKeys config_keys();

// Sets every layer's configured values from a loaded configuration record (load_config); a key
// the record lacks takes its default.
void apply_configuration(const json& config);

// The judges of the panel's keys (each takes the file's value; none writes anything).
Judged<int> judge_i2c_bus(const json& value);            // a whole number from 0
Judged<int> judge_i2c_address(const json& value);        // 0x3C or 0x3D, as a number or a text
Judged<PanelController> judge_panel(const json& value);  // "ssd1306" or "sh1106", any case
Judged<int> judge_rotation(const json& value);           // 0, 1, 2 or 3

}  // namespace ostrel
