// Configuration and the program-wide values fixed at start.
#pragma once
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "config_keys.h"

namespace ostrel {

inline constexpr const char* CONFIG_FILE = "/etc/ostrel/config.json";

// The configuration file in use: OSTREL_CONFIG when set, else CONFIG_FILE.
std::string config_file_path();

// The largest configuration file read; a larger one is a load failure.
inline constexpr size_t MAX_CONFIG_SIZE = 1 << 20;

// The whole file, which must be a regular file of at most MAX_CONFIG_SIZE bytes; throws a description
// of the failure. The open does not wait for a writer when the path is a FIFO.
std::string read_config_text(const std::string& path);
// The file's members (an empty record when there is no file or it cannot be used, with a debug line
// saying why); the keys' defaults fill in the rest when the configuration is applied.
json load_config();
// The same for the file's text; `path` names the file in the debug line of a failure.
json config_from_text(std::string_view text, const std::string& path);
// Lenient reading of a switch value.
bool config_bool(const json& value, bool default_value = false);
// Text form of callsign, node and frequency values.
std::string text_form(const json& value);
// The idle time-out rule: whole seconds, at least 1; DEFAULT_IDLE_TIMEOUT when not convertible.
inline constexpr long DEFAULT_IDLE_TIMEOUT = 30;
long idle_timeout_from(const json& value);

// The radio's power level, decoded once from the "power_level" key.
enum class PowerLevel { high, low, other };

Judged<PowerLevel> judge_power_level(const json& value);  // "high" or "low", exactly
inline json file_form(PowerLevel level) {
  return level == PowerLevel::high ? "high" : level == PowerLevel::low ? json("low") : json();
}
std::string shown_power_level(const PowerLevel& level);

// The node's own values: who it is and how its Asterisk is reached. The member initialisers are the
// built-in defaults.
struct NodeSettings {
  std::string callsign = "MYCALL";
  std::string node_number = "1234";
  std::string frequency = "145.000";
  PowerLevel power_level = PowerLevel::high;
  std::string asterisk_socket = "/var/run/asterisk/asterisk.ctl";  // "": through asterisk_bin only
  // Until the kernel counts the clock as synchronised: no time of day on the panel, no night, no
  // HTTPS (whose certificates have dates). false: the clock is true as it is (a real-time clock or a
  // virtual machine's host keeps it, without NTP).
  bool wait_for_clock_sync = true;
  // Resolved at start from the well-known places, not configured.
  std::string asterisk_bin = "asterisk";
};

// The values in force, set at start; tests change them through edit_node_settings().
const NodeSettings& node_settings();
NodeSettings& edit_node_settings();

// Sets asterisk_bin from the well-known places.
void resolve_asterisk_bin();
// asterisk_bin's rule over the two well-known places (resolve_asterisk_bin passes the real ones).
std::string choose_asterisk_bin(const std::string& sbin_path, const std::string& bin_path);
// First executable file NAME along PATH, joined as directory + "/" + name.
std::optional<std::string> find_on_path(std::string_view name);

}  // namespace ostrel
