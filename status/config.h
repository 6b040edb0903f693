// Configuration and the program-wide values fixed at start.
#pragma once
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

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

// Sets CONFIG and the program values below from a loaded configuration record.
void apply_config(const json& config);

extern json CONFIG;
extern std::string CALLSIGN;
extern std::string NODE_NUMBER;
extern int ROTATION;
extern json POWER_LEVEL;
extern std::string FREQUENCY;
extern bool IDLE_SCREEN_ENABLED;
extern long IDLE_SCREEN_TIMEOUT;

// Base addresses of the public services and the CA bundle for verifying them.
extern std::string STATS_URL;
extern std::string NODELIST_URL;
extern std::optional<std::string> CA_BUNDLE;

// External programs, resolved at start.
extern std::optional<std::string> ALLMON3_PATH;
extern std::string ASTERISK_BIN;
void resolve_executables();
// ASTERISK_BIN's rule over the two well-known places (resolve_executables passes the real ones).
std::string choose_asterisk_bin(const std::string& sbin_path, const std::string& bin_path);
// First executable file NAME along PATH, joined as directory + "/" + name.
std::optional<std::string> find_on_path(std::string_view name);

}  // namespace ostrel
