/*
 * Applies a configuration record to the settings, row by row, and holds the judges and display
 * helpers that rows can share. A judge has no side effects: it returns the value to take, a
 * problem text and, where a fallback replaces the file's value, the refused mark that leads to a
 * debug line.
 */
#include "config_keys.h"

#include <algorithm>
#include <cmath>

#include "config.h"
#include "debug.h"
#include "text.h"

namespace ostrel {

// The pointer leads into the caller's rows and lives only as long as they do.
const ConfigKey* find_config_key(ConfigKeys keys, const std::string& name) {
  for (const ConfigKey& key : keys)
    if (name == key.name) return &key;
  return nullptr;
}

// Rows whose key is absent are applied as well, so applying a second record resets them to their
// defaults. A record that is not an object counts as empty.
void apply_config_keys(ConfigKeys keys, const json& config) {
  for (const ConfigKey& key : keys) {
    const auto it = config.is_object() ? config.find(key.name) : config.end();
    if (config.is_object() && it != config.end())
      key.apply(*it);
    else
      key.apply(key.default_value());
  }
}

void report_refused_value(const std::string& problem, const std::string& shown) {
  debug("Config " + problem + "; using " + shown);
}

namespace {

bool is_node_text(const std::string& s) {
  return s.size() >= 3 && s.size() <= 6 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string named(const char* key, const json& value, const std::string& why) {
  return std::string(key) + " " + value.dump() + " " + why;
}

}  // namespace

// Never refuses: a number is reported as a problem, yet its text form is still taken.
Judged<std::string> judge_text(const char* key, const json& value, const char* why) {
  return {text_form(value), value.is_string() ? "" : named(key, value, why)};
}

Judged<std::string> judge_node_number(const char* key, const json& value) {
  std::string text = text_form(value);
  // Worked out before `text` is moved into the result. A float such as 1234.0 is not sound, even
  // though it is whole.
  const bool sound = (value.is_string() || value.is_number_integer()) && is_node_text(text);
  return {std::move(text), sound ? "" : named(key, value, "is not a node number (3 to 6 digits)")};
}

Judged<bool> judge_switch(const char* key, const json& value) {
  const bool sound = value.is_boolean() || value.is_number() ||
                     (value.is_string() && (config_bool(value, false) || !config_bool(value, true)));
  return {config_bool(value), sound ? "" : named(key, value, "is not a switch value (true or false)")};
}

Judged<std::string> judge_https_address(const char* key, const json& value, const std::string& fallback) {
  if (value.is_null()) return {fallback, ""};
  std::string url = value.is_string() ? value.get<std::string>() : std::string();
  const bool https = iequals(std::string_view(url).substr(0, 8), "https://");
  while (url.size() > 8 && url.back() == '/') url.pop_back();
  if (!https || url.size() == 8) return {fallback, named(key, value, "is not an https:// address"), true};
  return {std::move(url), ""};
}

Judged<std::optional<std::string>> judge_file_path(const char* key, const json& value) {
  if (value.is_null()) return {std::nullopt, ""};
  // Only the form is judged; whether the file exists is not looked at.
  if (value.is_string() && !value.get_ref<const std::string&>().empty())
    return {value.get<std::string>(), ""};
  return {std::nullopt, named(key, value, "is not a file path"), true};
}

std::string shown_text(const std::string& value) { return json(value).dump(); }
std::string shown_whole(const long& value) { return std::to_string(value); }
std::string shown_switch(const bool& value) { return value ? "true" : "false"; }

}  // namespace ostrel
