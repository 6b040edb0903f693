/*
 * Checks a configuration file without applying it, and builds a text report of what the program
 * would take from it. check_config gets the JSON object from read_config_file, notes each unknown
 * key together with its nearest known name, then passes each known key, from the file or from the
 * defaults, through judge. The report and the failure text travel as strings that the callers own
 * and the helpers fill in. In the report, problems come before values, and a verdict line closes
 * it.
 */
#include "config_check.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "config.h"
#include "json_reader.h"
#include "panel_settings.h"

namespace ostrel {

// The order here is the order of the report's value lines and settles ties in nearest_known_key.
// The count must match the names: a larger one leaves null pointers at the end, from which the
// loops below would build strings.
const char* const KNOWN_CONFIG_KEYS[13] = {
    "callsign",    "node",      "rotation",     "idle_screen_enabled", "idle_screen_timeout",
    "power_level", "frequency", "stats_url",    "nodelist_url",        "ca_bundle",
    "i2c_bus",     "i2c_address", "panel"};

namespace {

// Levenshtein distance in a single row: after pass i, row[j] is the cost of turning the first i
// characters of `a` into the first j of `b`. "nodes" against "node" gives 1.
size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Saved before it is overwritten, because the next column needs this old value as its
      // diagonal.
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// "line 3, column 7" of the character at 1-based position `position` of `text`.
std::pair<size_t, size_t> line_and_column(const std::string& text, size_t position) {
  size_t line = 1, column = 0;
  for (size_t i = 0; i < position && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  // When the position falls on a newline the column has just been reset to 0; columns are reported
  // from 1.
  return {line, std::max<size_t>(column, 1)};
}

// The JSON reader's description without its own prefix and position.
std::string parse_error_words(const std::string& what) {
  // Searching from "column " skips any earlier ": ", so the cut falls right after the position.
  // Without a position the first ": " is used, and without that the whole text stays.
  const auto column = what.find("column ");
  const auto colon = what.find(": ", column == std::string::npos ? 0 : column);
  std::string words = colon == std::string::npos ? what : what.substr(colon + 2);
  // What it had read last may be a piece of an ill-formed character; the position says enough.
  return words.substr(0, words.find("; last read: "));
}

// A float without a fraction counts as whole, so 2.0 passes and 2.5 does not.
bool whole(const json& v) { return v.is_number_integer() || (v.is_number_float() && std::trunc(v.get<double>()) == v.get<double>()); }

bool is_node_text(const std::string& s) {
  return s.size() >= 3 && s.size() <= 6 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A text is tried with both defaults: if the answer merely follows the default, config_bool did
// not recognise the text.
bool is_switch_value(const json& v) {
  if (v.is_boolean() || v.is_number()) return true;
  return v.is_string() && (config_bool(v, false) || !config_bool(v, true));
}

bool is_https_address(const json& v) {
  if (!v.is_string()) return false;
  std::string scheme = v.get<std::string>().substr(0, 8);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme == "https://" && v.get<std::string>().size() > 8;
}

struct Finding {
  std::string resolved;  // what the program takes
  std::string problem;   // empty when the file's value is sound
};

// What the program makes of KEY's value, and what is wrong with the value.
Finding judge(const std::string& key, const json& v) {
  const std::string given = v.dump();
  if (key == "callsign") {
    return {json(text_form(v)).dump(), v.is_string() ? "" : "callsign " + given + " is not a text"};
  }
  if (key == "node") {
    const std::string text = text_form(v);
    const bool sound = (v.is_string() || v.is_number_integer()) && is_node_text(text);
    return {json(text).dump(), sound ? "" : "node " + given + " is not a node number (3 to 6 digits)"};
  }
  if (key == "rotation") {
    // The range is tested before the cast to int below, which therefore sees only 0 to 3. A 2.0
    // resolves to 2; a 4 or the text "1" resolves to 0 with a problem.
    const bool sound = v.is_number() && whole(v) && v.get<double>() >= 0 && v.get<double>() <= 3;
    return {sound ? std::to_string(static_cast<int>(v.get<double>())) : "0",
            sound ? "" : "rotation " + given + " is not 0, 1, 2 or 3"};
  }
  if (key == "idle_screen_enabled") {
    return {config_bool(v) ? "true" : "false",
            is_switch_value(v) ? "" : "idle_screen_enabled " + given + " is not a switch value (true or false)"};
  }
  if (key == "idle_screen_timeout") {
    const long seconds = idle_timeout_from(v);
    std::string problem;
    // Texts must be caught here first, since get<double>() in the next test throws on a value that
    // is not a number.
    if (!v.is_number() || !whole(v))
      problem = "idle_screen_timeout " + given + " is not a whole number of seconds";
    else if (v.get<double>() < 1)
      problem = "idle_screen_timeout " + given + " is less than 1 second";
    return {std::to_string(seconds), problem};
  }
  if (key == "power_level") {
    // The comparison is exact, so "High" is a problem; the report shows the value as given either
    // way.
    const bool sound = v == "high" || v == "low";
    return {given, sound ? "" : "power_level " + given + " is not \"high\" or \"low\""};
  }
  // A number loses its trailing zeros once parsed: 145.500 comes back as 145.5, hence the advice
  // to use quotes.
  if (key == "frequency") {
    return {json(text_form(v)).dump(),
            v.is_string() ? "" : "frequency " + given + " is not a text (write it in quotes to keep its digits)"};
  }
  if (key == "stats_url" || key == "nodelist_url") {
    // Null is a sound way to ask for the built-in address.
    const bool sound = v.is_null() || is_https_address(v);
    const char* fallback = key == "stats_url" ? DEFAULT_STATS_URL : DEFAULT_NODELIST_URL;
    return {sound && !v.is_null() ? given : json(fallback).dump(),
            sound ? "" : key + " " + given + " is not an https:// address"};
  }
  if (key == "ca_bundle") {
    if (v.is_null()) return {"the carried bundle", ""};
    if (!v.is_string() || v.get<std::string>().empty())
      return {"the carried bundle", "ca_bundle " + given + " is not a file path"};
    // An unreadable path is still shown as the value taken, with the system's reason as the
    // problem. access() tests the rights of the user running the check.
    if (::access(v.get<std::string>().c_str(), R_OK) != 0)
      return {given, "ca_bundle " + given + " cannot be read: " + std::strerror(errno)};
    return {given, ""};
  }
  if (key == "i2c_bus") {
    const auto j = judge_i2c_bus(v);
    return {std::to_string(j.value) + " (" + i2c_device_path(j.value) + ")", j.problem};
  }
  if (key == "i2c_address") {
    const auto j = judge_i2c_address(v);
    return {i2c_address_text(j.value), j.problem};
  }
  const auto j = judge_panel(v);  // "panel"
  return {panel_name(j.value), j.problem};
}

// The defaults of the keys that load_config leaves out.
json default_of(const std::string& key) {
  if (key == "i2c_bus") return DEFAULT_I2C_BUS;
  if (key == "i2c_address") return i2c_address_text(I2C_ADDRESS);
  if (key == "panel") return "ssd1306";
  return nullptr;  // the services' addresses and the carried CA bundle
}

// Reads the file as a JSON object; on failure gives the one line that says why.
std::optional<json> read_config_file(const std::string& path, bool must_exist, std::string& failure,
                                     std::string& report) {
  struct stat st;
  // Only a missing file is settled here; other stat failures go on to read_config_text, whose
  // exception describes them.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    if (must_exist) {
      failure = path + ": error: no such file";
      return std::nullopt;
    }
    report += path + ": no such file; every value is its default\n";
    return json::object();
  }
  std::string text;
  try {
    text = read_config_text(path);
  } catch (const std::exception& e) {
    failure = path + ": error: " + e.what();
    return std::nullopt;
  }
  try {
    // Valid JSON that is not an object, such as a list, sets `failure` and leaves through the
    // final return.
    json file = read_json(text);
    if (file.is_object()) return file;
    failure = path + ": error: the file holds " + std::string(file.type_name()) + ", not an object";
  } catch (const json::parse_error& e) {
    const auto [line, column] = line_and_column(text, e.byte);
    failure = path + ":" + std::to_string(line) + ":" + std::to_string(column) + ": error: " +
              parse_error_words(e.what());
  } catch (const std::exception& e) {
    failure = path + ": error: " + e.what();
  }
  return std::nullopt;
}

}  // namespace

// Gives a name even when nothing is close; on equal distances the earlier key in the table wins.
std::string nearest_known_key(const std::string& key) {
  const char* best = KNOWN_CONFIG_KEYS[0];
  size_t best_distance = edit_distance(key, best);
  for (const char* known : KNOWN_CONFIG_KEYS) {
    const size_t d = edit_distance(key, known);
    if (d < best_distance) best = known, best_distance = d;
  }
  return best;
}

// Returns true only when no problem was found, and appends to `report` without clearing it. A file
// that cannot be used ends the check early, without any value lines.
bool check_config(const std::string& path, bool must_exist, std::string& report) {
  std::string failure;
  const std::optional<json> read = read_config_file(path, must_exist, failure, report);
  if (!read) {
    report += failure + "\n" + path + ": the program would use every default\n";
    return false;
  }
  const json& file = *read;
  std::vector<std::string> problems;
  for (const auto& [key, value] : file.items()) {
    // JSON has no comments; a key beginning with "_" (such as "_about") is one, and nothing reads it.
    if (!key.empty() && key[0] == '_') continue;
    if (std::find_if(std::begin(KNOWN_CONFIG_KEYS), std::end(KNOWN_CONFIG_KEYS),
                     [&](const char* k) { return key == k; }) == std::end(KNOWN_CONFIG_KEYS))
      problems.push_back(path + ": error: unknown key " + json(key).dump() + " (the nearest known key is \"" +
                         nearest_known_key(key) + "\")");
  }
  const json defaults = default_config();
  std::string values;
  for (const char* key : KNOWN_CONFIG_KEYS) {
    const auto it = file.find(key);
    if (it == file.end()) {
      // Defaults go through judge too, so they are shown in the same form as configured values.
      json d = defaults.contains(key) ? defaults.at(key) : default_of(key);
      values += std::string(key) + " = " + judge(key, d).resolved + " (default)\n";
      continue;
    }
    // A key present with null is judged as given, not replaced by its default: a null rotation is
    // a problem.
    const Finding f = judge(key, *it);
    if (!f.problem.empty()) problems.push_back(path + ": error: " + f.problem);
    values += std::string(key) + " = " + f.resolved + "\n";
  }
  for (const auto& p : problems) report += p + "\n";
  report += values;
  report += path + (problems.empty() ? ": sound\n" : ": " + std::to_string(problems.size()) +
                                                      (problems.size() == 1 ? " problem\n" : " problems\n"));
  return problems.empty();
}

}  // namespace ostrel
