// Configuration and the program-wide values fixed at start.
#pragma once
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "panel_names.h"

namespace ostrel {

using json = nlohmann::json;

inline constexpr const char* CONFIG_FILE = "/etc/ostrel/config.json";
inline constexpr int I2C_ADDRESS = 0x3C;
inline constexpr int POWER_GPIO = 4;  // BCM numbering
inline constexpr double UPDATE_INTERVAL = 0.25;
inline constexpr double REMOTE_STATS_TTL = 30.0;
inline constexpr double ACTIVITY_HOLD = 0.8;
inline constexpr double BOOT_SPLASH_DURATION = 6.0;

inline constexpr const char* DEFAULT_STATS_URL = "https://stats.allstarlink.org";
inline constexpr const char* DEFAULT_NODELIST_URL = "https://www.allstarlink.org";
inline constexpr int DEFAULT_I2C_BUS = 1;

// The configuration file in use: OSTREL_CONFIG when set, else CONFIG_FILE.
std::string config_file_path();

// The largest configuration file read; a larger one is a load failure.
inline constexpr size_t MAX_CONFIG_SIZE = 1 << 20;

// The seven built-in defaults.
json default_config();
// The whole file, which must be a regular file of at most MAX_CONFIG_SIZE bytes; throws a description
// of the failure. The open does not wait for a writer when the path is a FIFO.
std::string read_config_text(const std::string& path);
// The defaults with the file's members laid over them.
json load_config();
// The same for the file's text; `path` names the file in the debug line of a failure.
json config_from_text(std::string_view text, const std::string& path);
// Lenient reading of a switch value.
bool config_bool(const json& value, bool default_value = false);
// Text form of callsign, node and frequency values.
std::string text_form(const json& value);
// The idle time-out rule: whole seconds, at least 1; 30 when not convertible.
long idle_timeout_from(const json& value);

// The program-wide values, built once at start from the configuration (apply_config,
// apply_panel_config, apply_lookup_settings) and the system (resolve_executables). The member
// initialisers are the built-in defaults; default_config() and the configuration check read them.
struct Settings {
  std::string callsign = "MYCALL";
  std::string node_number = "1234";
  int rotation = 0;
  json power_level = "high";
  std::string frequency = "145.000";
  bool idle_screen_enabled = false;
  long idle_screen_timeout = 30;

  // Where the panel is and what drives it.
  int i2c_bus = DEFAULT_I2C_BUS;
  int panel_address = I2C_ADDRESS;
  PanelController panel = PanelController::ssd1306;

  // Base addresses of the public services and the CA bundle for verifying them.
  std::string stats_url = DEFAULT_STATS_URL;
  std::string nodelist_url = DEFAULT_NODELIST_URL;
  std::optional<std::string> ca_bundle;

  // External programs, resolved at start.
  std::optional<std::string> allmon3_path;
  std::string asterisk_bin = "asterisk";
  std::string asterisk_socket = "/var/run/asterisk/asterisk.ctl";  // "": through asterisk_bin only
};

// The settings in force.
const Settings& settings();
// The same for changing them: the start-up steps that build them, and tests.
Settings& edit_settings();
// Back to the built-in defaults (tests).
void reset_settings();

// Sets the configuration's seven values in the settings from a loaded configuration record.
void apply_config(const json& config);

// Sets allmon3_path and asterisk_bin from PATH and the well-known places.
void resolve_executables();
// asterisk_bin's rule over the two well-known places (resolve_executables passes the real ones).
std::string choose_asterisk_bin(const std::string& sbin_path, const std::string& bin_path);
// First executable file NAME along PATH, joined as directory + "/" + name.
std::optional<std::string> find_on_path(std::string_view name);

}  // namespace ostrel
