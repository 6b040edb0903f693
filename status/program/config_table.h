// The configuration's keys, one row each, and their application to every layer's settings.
#pragma once

#include "config_keys.h"
#include "loop_settings.h"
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
Judged<int> judge_contrast(const json& value);           // a whole number from 0 to 255

// The judges of the panel's care.
Judged<TimeOfDay> judge_time_of_day(const char* key, const json& value, TimeOfDay fallback);  // "HH:MM"
Judged<TimeOfDay> judge_night_start(const json& value);
Judged<TimeOfDay> judge_night_end(const json& value);
Judged<NightMode> judge_night_mode(const json& value);   // "", "dim" or "off", any case
Judged<long> judge_screen_off_after(const json& value);  // whole seconds from 0

}  // namespace ostrel
