/*
 * Holds the one table of configuration keys and many of the judges its rows name. A row ties a key
 * to a field of a settings struct, to the judge that turns a JSON value into the field's type, to
 * the function that shows the result and to its help line. The help, the check and the start of
 * the program all go through these rows, so they agree on names and defaults. A judge reports a
 * bad value in words beside the value to use, so one wrong key need not stop the others.
 */
#include "config_table.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string_view>

#include "config.h"
#include "lookup_settings.h"
#include "loop_settings.h"
#include "panel_controllers.h"
#include "panel_settings.h"
#include "text.h"

namespace ostrel {

// How the configuration file gives the panel's values.
inline json file_form(PanelController controller) { return panel_name(controller); }
inline json file_form(TimeOfDay time) { return time_of_day_text(time); }
inline json file_form(NightMode mode) { return night_mode_name(mode); }

namespace {

// The value of a JSON number that is whole and within [low, high].
bool whole_in_range(const json& value, long low, long high, long& out) {
  // Goes by the number's value, not its spelling: 3.0 passes as 3, while 3.5, "3" and true do not.
  // `out` is written only on success, so callers must test the result before they use it.
  if (!value.is_number()) return false;
  const double d = value.get<double>();
  // The range is tested on the double, before the cast, so a number like 1e300 is refused and
  // never reaches a conversion that a long cannot hold.
  if (std::trunc(d) != d || d < static_cast<double>(low) || d > static_cast<double>(high)) return false;
  out = static_cast<long>(d);
  return true;
}

// "0x3D", "0X3d" or "61", with blanks around it allowed.
bool address_from_text(std::string_view text, long& out) {
  text = trim(text);
  int base = 10;
  // Needs more than the two prefix characters, so a bare "0x" stays decimal and fails at its "x".
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // At most four digits are left after the prefix, so the sum stays at or below 0xFFFF and cannot
  // overflow. Whether the number is a usable address is left to the caller.
  if (text.empty() || text.size() > 4) return false;
  long v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    // "3D" in base 16 gives 3, then 3 * 16 + 13 = 61, the same as the text "61" in base 10.
    v = v * base + d;
  }
  out = v;
  return true;
}

// The judges of the keys, each in the form a row takes.
// The example values that a fresh configuration holds: the program runs with them, but a node set
// up with them shows another station's identity, so the check calls them a problem.
template <class T>
Judged<T> not_the_example(Judged<T> judged, const char* key, const char* example) {
  // An earlier problem is kept, so a value gets one finding at most. The value itself is left as
  // it is; only the words are added.
  if (judged.problem.empty() && judged.value == example)
    judged.problem = std::string(key) + " \"" + example + "\" is still the example: set the node's own";
  return judged;
}

// The example is the default of a fresh NodeSettings, so a file without the key is told of it too.
// The pointer reaches into a temporary that lives until the end of this return expression; kept in
// a variable of its own, it would dangle.
Judged<std::string> judge_callsign(const json& v) {
  return not_the_example(judge_text("callsign", v), "callsign", NodeSettings{}.callsign.c_str());
}
// The node number's own check comes first, and its finding stands if it has one.
Judged<std::string> judge_node(const json& v) {
  return not_the_example(judge_node_number("node", v), "node", NodeSettings{}.node_number.c_str());
}
// As a JSON number 145.500 would come back as 145.5, hence the advice to use quotes.
Judged<std::string> judge_frequency(const json& v) {
  return judge_text("frequency", v, "is not a text (write it in quotes to keep its digits)");
}
Judged<bool> judge_idle_enabled(const json& v) { return judge_switch("idle_screen_enabled", v); }
// The seconds to use come from idle_timeout_from() whatever the finding; the code here only words
// the problem.
Judged<long> judge_idle_timeout(const json& v) {
  std::string problem;
  // A number written with a point counts as whole when nothing follows it: 300.0 passes, 300.5
  // does not.
  const bool whole =
      v.is_number_integer() || (v.is_number_float() && std::trunc(v.get<double>()) == v.get<double>());
  // The test for a number stands first in this chain, so the comparison with 1 never tries to
  // convert a text, which would throw.
  if (!v.is_number() || !whole)
    problem = "idle_screen_timeout " + v.dump() + " is not a whole number of seconds";
  else if (v.get<double>() < 1)
    problem = "idle_screen_timeout " + v.dump() + " is less than 1 second";
  return {idle_timeout_from(v), problem};
}
Judged<std::string> judge_stats_url(const json& v) {
  return judge_https_address("stats_url", v, DEFAULT_STATS_URL);
}
Judged<std::string> judge_nodelist_url(const json& v) {
  return judge_https_address("nodelist_url", v, DEFAULT_NODELIST_URL);
}
// No value means the carried bundle, and then there is no file to look at. access() answers for
// the real user of this process, so a check run by one user can differ from the service run by
// another.
Judged<std::optional<std::string>> judge_ca_bundle(const json& v) {
  auto judged = judge_file_path("ca_bundle", v);
  // A file the program cannot read fails every request; the program still takes it as written.
  if (judged.value && ::access(judged.value->c_str(), R_OK) != 0)
    judged.problem = "ca_bundle " + v.dump() + " cannot be read: " + std::strerror(errno);
  return judged;
}

// Takes any text as written and does not look whether the socket exists. The closing true goes
// with a default put in place of the file's value; a value that is taken leaves it out.
Judged<std::string> judge_asterisk_socket(const json& v) {
  if (v.is_string()) return {v.get<std::string>(), ""};
  return {NodeSettings{}.asterisk_socket, "asterisk_socket " + v.dump() + " is not a path (or \"\" for none)",
          true};
}

// Works as the socket's judge does: only the JSON type is checked, not the file.
Judged<std::string> judge_astdb_path(const json& v) {
  if (v.is_string()) return {v.get<std::string>(), ""};
  return {LookupSettings{}.astdb_path, "astdb_path " + v.dump() + " is not a file path (or \"\" for none)",
          true};
}

Judged<bool> judge_pixel_shift(const json& v) { return judge_switch("pixel_shift", v); }
Judged<bool> judge_wait_for_clock_sync(const json& v) { return judge_switch("wait_for_clock_sync", v); }

std::string shown_number(const int& v) { return std::to_string(v); }
// The absent path is shown in words, so the report does not leave the value blank.
std::string shown_ca_bundle(const std::optional<std::string>& v) {
  return v ? shown_text(*v) : "the carried bundle";
}
// Shows the device beside the number, such as "1 (/dev/i2c-1)", so the reader can look for it on
// the system.
std::string shown_bus(const int& bus) { return std::to_string(bus) + " (" + i2c_device_path(bus) + ")"; }
std::string shown_address(const int& address) { return i2c_address_text(address); }
std::string shown_panel(const PanelController& controller) { return panel_name(controller); }
std::string shown_time_of_day(const TimeOfDay& time) { return shown_text(time_of_day_text(time)); }
std::string shown_night_mode(const NightMode& mode) { return shown_text(night_mode_name(mode)); }

using N = NodeSettings;
using L = LookupSettings;
using P = PanelSettings;
using O = LoopSettings;

// One row per key: where its value goes, how it is judged and shown, and its line in --help.
const ConfigKey CONFIG_KEYS[] = {
    key_row<N, edit_node_settings, std::string, &N::callsign, judge_callsign, shown_text>(
        "callsign", "text shown on the status and idle screens"),
    key_row<N, edit_node_settings, std::string, &N::node_number, judge_node, shown_text>(
        "node", "local node number (3 to 6 digits)"),
    key_row<P, edit_panel_settings, int, &P::rotation, judge_rotation, shown_number>(
        "rotation", "quarter turns clockwise: 0, 1, 2 or 3"),
    key_row<O, edit_loop_settings, bool, &O::idle_screen_enabled, judge_idle_enabled, shown_switch>(
        "idle_screen_enabled", "show the idle screen after a quiet spell"),
    key_row<O, edit_loop_settings, long, &O::idle_screen_timeout, judge_idle_timeout, shown_whole>(
        "idle_screen_timeout", "seconds without RX or TX before the idle screen (at least 1)"),
    key_row<N, edit_node_settings, PowerLevel, &N::power_level, judge_power_level, shown_power_level>(
        "power_level", "SA818 power (GPIO BCM 4): \"high\" or \"low\""),
    key_row<N, edit_node_settings, std::string, &N::frequency, judge_frequency, shown_text>(
        "frequency", "text shown on the splash and status screens"),
    key_row<N, edit_node_settings, std::string, &N::asterisk_socket, judge_asterisk_socket, shown_text>(
        "asterisk_socket", "Asterisk's control socket, asked before asterisk -rx (\"\": the command only)"),
    key_row<N, edit_node_settings, bool, &N::wait_for_clock_sync, judge_wait_for_clock_sync, shown_switch>(
        "wait_for_clock_sync", "no clock, night or HTTPS until NTP has set the clock (false: trust it)"),
    key_row<L, edit_lookup_settings, std::string, &L::stats_url, judge_stats_url, shown_text>(
        "stats_url", "node statistics service (https:// only)"),
    key_row<L, edit_lookup_settings, std::string, &L::nodelist_url, judge_nodelist_url, shown_text>(
        "nodelist_url", "node directory (https:// only)"),
    key_row<L, edit_lookup_settings, std::optional<std::string>, &L::ca_bundle, judge_ca_bundle,
            shown_ca_bundle>("ca_bundle", "CA bundle file for verifying those services", "(carried)"),
    key_row<L, edit_lookup_settings, std::string, &L::astdb_path, judge_astdb_path, shown_text>(
        "astdb_path", "the node directory kept on the node, asked first (\"\": none)"),
    key_row<P, edit_panel_settings, int, &P::i2c_bus, judge_i2c_bus, shown_bus>(
        "i2c_bus", "the panel's bus: /dev/i2c-N"),
    key_row<P, edit_panel_settings, int, &P::address, judge_i2c_address, shown_address>(
        "i2c_address", "the panel's address: 0x3C or 0x3D (a number or a text)", "\"0x3C\""),
    key_row<P, edit_panel_settings, PanelController, &P::controller, judge_panel, shown_panel>(
        "panel", "the panel's controller: \"ssd1306\" or \"sh1106\""),
    key_row<P, edit_panel_settings, int, &P::contrast, judge_contrast, shown_number>(
        "contrast", "the panel's contrast: 0 to 255"),
    key_row<O, edit_loop_settings, TimeOfDay, &O::night_start, judge_night_start, shown_time_of_day>(
        "night_start", "the night's start, local time \"HH:MM\""),
    key_row<O, edit_loop_settings, TimeOfDay, &O::night_end, judge_night_end, shown_time_of_day>(
        "night_end", "the night's end, local time \"HH:MM\""),
    key_row<O, edit_loop_settings, NightMode, &O::night_mode, judge_night_mode, shown_night_mode>(
        "night_mode", "at night: \"\" as by day, \"dim\" contrast 1, \"off\" panel asleep"),
    key_row<O, edit_loop_settings, long, &O::screen_off_after, judge_screen_off_after, shown_whole>(
        "screen_off_after", "seconds without RX or TX before the panel sleeps (0: never)"),
    key_row<O, edit_loop_settings, bool, &O::pixel_shift, judge_pixel_shift, shown_switch>(
        "pixel_shift", "move the picture a pixel every few minutes (against burn-in)"),
};

}  // namespace

// The order of the rows is the order of the help and of the report's values, and it settles ties
// in nearest_known_key(). The rows have static storage, so they last as long as the program.
ConfigKeys config_keys() { return CONFIG_KEYS; }

// Goes through the same rows as the check, so both leave the judging of a value to the same
// function.
void apply_configuration(const json& config) { apply_config_keys(config_keys(), config); }

// `bus` has no value until whole_in_range() succeeds, so it is read only behind that test. A
// number in quotes is refused here, unlike in i2c_address.
Judged<int> judge_i2c_bus(const json& value) {
  long bus;
  if (whole_in_range(value, 0, MAX_I2C_BUS, bus)) return {static_cast<int>(bus), ""};
  return {DEFAULT_I2C_BUS,
          "i2c_bus " + value.dump() + " is not a bus number (a whole number from 0 to " +
              std::to_string(MAX_I2C_BUS) + ")",
          true};
}

// JSON has no hexadecimal numbers, so the address may also come as a text: 60, "60" and "0x3C" all
// give 0x3C. The first range only covers 7-bit addresses; the test after it narrows them to the
// two that are accepted.
Judged<int> judge_i2c_address(const json& value) {
  long address = -1;
  const bool read = value.is_string() ? address_from_text(value.get_ref<const std::string&>(), address)
                                      : whole_in_range(value, 0, 0x7F, address);
  // The controllers answer at 0x3C, or at 0x3D with their address pin high.
  if (read && (address == 0x3C || address == 0x3D)) return {static_cast<int>(address), ""};
  return {I2C_ADDRESS, "i2c_address " + value.dump() + " is not 0x3C or 0x3D", true};
}

// Blanks around the name and its case do not matter, so " SH1106 " is taken as sh1106. A value
// that is not a text goes straight to the problem.
Judged<PanelController> judge_panel(const json& value) {
  if (value.is_string())
    for (const PanelControllerInfo& row : PANEL_CONTROLLERS)
      if (iequals(trim(value.get_ref<const std::string&>()), row.name)) return {row.kind, ""};
  // The list of names is built from the controller table, so a new row appears in the message by
  // itself. Two rows are joined by " or "; three would read "a", "b" or "c". The test for the
  // first row comes first, so a single row would get no joining word.
  std::string names;
  for (size_t i = 0; i < std::size(PANEL_CONTROLLERS); ++i)
    names += std::string(i == 0                                  ? ""
                         : i + 1 == std::size(PANEL_CONTROLLERS) ? " or "
                                                                 : ", ") +
             "\"" + panel_name(PANEL_CONTROLLERS[i].kind) + "\"";
  return {PanelController::ssd1306, "panel " + value.dump() + " is not " + names, true};
}

// The range is that of the uint8_t which the panel driver takes, so 256 is refused here and cannot
// wrap round to 0.
Judged<int> judge_contrast(const json& value) {
  long contrast;
  if (whole_in_range(value, 0, 255, contrast)) return {static_cast<int>(contrast), ""};
  return {DEFAULT_CONTRAST, "contrast " + value.dump() + " is not a whole number from 0 to 255", true};
}

// Both ends of the night share this judge, so the key's name comes in for the message and the
// fallback for the value. A text that is no time and a value that is no text get the same finding.
Judged<TimeOfDay> judge_time_of_day(const char* key, const json& value, TimeOfDay fallback) {
  if (value.is_string())
    if (const std::optional<TimeOfDay> time = time_of_day_from(value.get_ref<const std::string&>()))
      return {*time, ""};
  return {fallback, std::string(key) + " " + value.dump() + " is not a time \"HH:MM\" from 00:00 to 23:59",
          true};
}
// Falls back to the start in a fresh LoopSettings, so a bad start leaves the end as configured.
Judged<TimeOfDay> judge_night_start(const json& value) {
  return judge_time_of_day("night_start", value, LoopSettings{}.night_start);
}
// Falls back to its own default likewise, whatever the start is.
Judged<TimeOfDay> judge_night_end(const json& value) {
  return judge_time_of_day("night_end", value, LoopSettings{}.night_end);
}

// Compares with the names that night_mode_name() gives, the same ones the report shows, so a shown
// mode can be written back into the file. An unknown mode falls back to none, which treats the
// night as day.
Judged<NightMode> judge_night_mode(const json& value) {
  if (value.is_string())
    for (NightMode mode : {NightMode::none, NightMode::dim, NightMode::off})
      if (iequals(trim(value.get_ref<const std::string&>()), night_mode_name(mode))) return {mode, ""};
  return {NightMode::none, "night_mode " + value.dump() + " is not \"\", \"dim\" or \"off\"", true};
}

// 0 lies within the range and means that the panel never sleeps for lack of traffic. It is the
// fallback too, so a mistyped value leaves the panel on instead of darkening it after an
// unexpected time.
Judged<long> judge_screen_off_after(const json& value) {
  long seconds;
  if (whole_in_range(value, 0, MAX_SCREEN_OFF_AFTER, seconds)) return {seconds, ""};
  return {0,
          "screen_off_after " + value.dump() + " is not a whole number of seconds from 0 to " +
              std::to_string(MAX_SCREEN_OFF_AFTER),
          true};
}

// Turns are not reduced: 4 is a problem, not another way to write 0.
Judged<int> judge_rotation(const json& value) {
  long rotation;
  // The display driver accepts nothing else; an upright picture is the sensible fallback.
  if (whole_in_range(value, 0, 3, rotation)) return {static_cast<int>(rotation), ""};
  return {0, "rotation " + value.dump() + " is not 0, 1, 2 or 3", true};
}

}  // namespace ostrel
