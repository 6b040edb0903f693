// The configuration's keys as data: each key is one row (name, default, how its value is judged,
// where it goes, its line in --help). Applying the configuration, the configuration check and --help
// all walk the same rows, so the program and the check never read a value two ways.
#pragma once
#include <nlohmann/json.hpp>

#include <optional>
#include <span>
#include <string>

namespace ostrel {

using json = nlohmann::json;

// A configured value as the program takes it. `problem` says what is wrong with the file's value
// (empty when nothing is), for the configuration check; `refused` says that the program does not take
// the value at all but a fallback, which a debug line reports.
template <class T>
struct Judged {
  T value;
  std::string problem;
  bool refused = false;
};

// What the configuration check says of one key: the value the program takes, as the report shows it,
// and what is wrong with the file's value (empty when nothing is).
struct KeyReading {
  std::string shown;
  std::string problem;
};

struct ConfigKey {
  const char* name;
  const char* help;
  // The built-in default as the file would give it; the owning layer's defaults are its source.
  json (*default_value)();
  // Judges a value of the file (or the default) without side effects.
  KeyReading (*read)(const json& value);
  // Takes a value into the owning layer's settings.
  void (*apply)(const json& value);
  // How --help shows the default when not as its JSON text.
  const char* help_default = nullptr;
};

using ConfigKeys = std::span<const ConfigKey>;

// The row of `name`, or null.
const ConfigKey* find_config_key(ConfigKeys keys, const std::string& name);

// Applies every row: the record's value where it has the key, else the row's default.
void apply_config_keys(ConfigKeys keys, const json& config);

// The value of a judgement; a refused value first gives the debug line "Config <problem>; using
// <shown>".
void report_refused_value(const std::string& problem, const std::string& shown);
template <class T>
T take_judged(Judged<T> judged, const std::string& shown) {
  if (judged.refused) report_refused_value(judged.problem, shown);
  return std::move(judged.value);
}

// A value in the form the configuration file gives it.
inline json file_form(const std::string& value) { return value; }
inline json file_form(int value) { return value; }
inline json file_form(long value) { return value; }
inline json file_form(bool value) { return value; }
inline json file_form(const std::optional<std::string>& value) { return value ? json(*value) : json(); }

// The row of a key whose value lands in the member `field` of the settings that `edit` gives, judged
// by `judge` and shown by `show`; the default is the member's initial value, in the file's form.
template <class S, S& (*edit)(), class T, T S::*field, Judged<T> (*judge)(const json&),
          std::string (*show)(const T&)>
struct KeyRow {
  static json default_value() { return file_form(S{}.*field); }
  static KeyReading read(const json& value) {
    Judged<T> judged = judge(value);
    return {show(judged.value), std::move(judged.problem)};
  }
  static void apply(const json& value) {
    Judged<T> judged = judge(value);
    const std::string shown = judged.refused ? show(judged.value) : std::string();
    edit().*field = take_judged(std::move(judged), shown);
  }
};
template <class S, S& (*edit)(), class T, T S::*field, Judged<T> (*judge)(const json&),
          std::string (*show)(const T&)>
constexpr ConfigKey key_row(const char* name, const char* help, const char* help_default = nullptr) {
  using Row = KeyRow<S, edit, T, field, judge, show>;
  return {name, help, &Row::default_value, &Row::read, &Row::apply, help_default};
}

// --- judges shared by the layers' keys; `key` names the key in the problem text ---

// Any value as its text form; only a JSON text is sound.
Judged<std::string> judge_text(const char* key, const json& value, const char* why = "is not a text");
// A node number: 3 to 6 digits, as a text or a whole number; the text form either way.
Judged<std::string> judge_node_number(const char* key, const json& value);
// A switch value (config_bool); anything else is false.
Judged<bool> judge_switch(const char* key, const json& value);
// An https:// base address without its trailing "/" (the paths bring their own); null gives
// `fallback` without a problem, anything else that is not such an address refuses with `fallback`.
Judged<std::string> judge_https_address(const char* key, const json& value, const std::string& fallback);
// A file path, or null for none; anything else refuses with none.
Judged<std::optional<std::string>> judge_file_path(const char* key, const json& value);

// How the check shows values.
std::string shown_text(const std::string& value);  // in quotes, as JSON
std::string shown_whole(const long& value);
std::string shown_switch(const bool& value);

}  // namespace ostrel
