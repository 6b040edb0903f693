/*
 * Turns the panel's configuration keys into settings in two stages. The judge functions pair a
 * usable value with a problem text that is empty on success, and apply_panel_config stores the
 * value and sends the text to debug. A refused value comes back already replaced by its default,
 * so the caller stores the result either way.
 */
#include "panel_settings.h"

#include <cmath>
#include <cstdio>
#include <string_view>

#include "debug.h"
#include "text.h"

namespace ostrel {

namespace {

// The value of a JSON number that is whole and within [low, high].
bool whole_in_range(const json& value, long low, long high, long& out) {
  if (!value.is_number()) return false;
  const double d = value.get<double>();
  // The range is tested on the double, before the cast, because converting a double that does not
  // fit a long is undefined. 61.0 passes, 61.5 does not.
  if (std::trunc(d) != d || d < static_cast<double>(low) || d > static_cast<double>(high)) return false;
  out = static_cast<long>(d);
  return true;
}

// "0x3D", "0X3d" or "61", with blanks around it allowed.
bool address_from_text(std::string_view text, long& out) {
  text = trim(text);
  int base = 10;
  // A bare "0x" is too short to count as a prefix, so it stays decimal and fails at the 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // Four digits at most keep v at or below 0xFFFF, so the sum below cannot overflow; leading zeros
  // count too.
  if (text.empty() || text.size() > 4) return false;
  long v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    // "0x3D" gives 3, then 3 * 16 + 13 = 61.
    v = v * base + d;
  }
  out = v;
  return true;
}

}  // namespace

Judged<int> judge_i2c_bus(const json& value) {
  long bus;
  // bus is set only when the check succeeds, so it must not be read otherwise.
  if (whole_in_range(value, 0, MAX_I2C_BUS, bus)) return {static_cast<int>(bus), ""};
  return {DEFAULT_I2C_BUS, "i2c_bus " + value.dump() + " is not a bus number (a whole number from 0 to " +
                               std::to_string(MAX_I2C_BUS) + ")"};
}

Judged<int> judge_i2c_address(const json& value) {
  long address = -1;
  // Text without the prefix is decimal: "61" is accepted, "3D" is not.
  const bool read = value.is_string() ? address_from_text(value.get_ref<const std::string&>(), address)
                                      : whole_in_range(value, 0, 0x7F, address);
  // The controllers answer at 0x3C, or at 0x3D with their address pin high.
  if (read && (address == 0x3C || address == 0x3D)) return {static_cast<int>(address), ""};
  return {I2C_ADDRESS, "i2c_address " + value.dump() + " is not 0x3C or 0x3D"};
}

Judged<PanelController> judge_panel(const json& value) {
  if (value.is_string()) {
    std::string name(trim(value.get_ref<const std::string&>()));
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (name == "ssd1306") return {PanelController::ssd1306, ""};
    if (name == "sh1106") return {PanelController::sh1106, ""};
  }
  return {PanelController::ssd1306, "panel " + value.dump() + " is not \"ssd1306\" or \"sh1106\""};
}

void apply_panel_config(const json& config) {
  Settings& s = edit_settings();
  const Settings defaults;
  // Resetting first means a key missing from this record returns to its default instead of keeping
  // an earlier value.
  s.i2c_bus = defaults.i2c_bus;
  s.panel_address = defaults.panel_address;
  s.panel = defaults.panel;
  if (!config.is_object()) return;
  if (auto it = config.find("i2c_bus"); it != config.end()) {
    const auto judged = judge_i2c_bus(*it);
    if (!judged.problem.empty()) debug("Config " + judged.problem + "; using " + std::to_string(judged.value));
    s.i2c_bus = judged.value;
  }
  if (auto it = config.find("i2c_address"); it != config.end()) {
    const auto judged = judge_i2c_address(*it);
    if (!judged.problem.empty()) debug("Config " + judged.problem + "; using " + i2c_address_text(judged.value));
    s.panel_address = judged.value;
  }
  if (auto it = config.find("panel"); it != config.end()) {
    const auto judged = judge_panel(*it);
    if (!judged.problem.empty()) debug("Config " + judged.problem + "; using " + panel_name(judged.value));
    s.panel = judged.value;
  }
}

}  // namespace ostrel
