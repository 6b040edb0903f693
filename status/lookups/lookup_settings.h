// Where the lookups ask: the public services' base addresses, the CA bundle that verifies them, and
// the local node directory.
#pragma once
#include <optional>
#include <string>

namespace ostrel {

inline constexpr const char* DEFAULT_STATS_URL = "https://stats.allstarlink.org";
inline constexpr const char* DEFAULT_NODELIST_URL = "https://www.allstarlink.org";

// The member initialisers are the built-in defaults.
struct LookupSettings {
  std::string stats_url = DEFAULT_STATS_URL;
  std::string nodelist_url = DEFAULT_NODELIST_URL;
  std::optional<std::string> ca_bundle;  // none: the system's trust, else the carried bundle
  std::string astdb_path = "/var/lib/asterisk/astdb.txt";  // the local node directory; "": none
};

// The values in force, set at start; tests change them through edit_lookup_settings().
const LookupSettings& lookup_settings();
LookupSettings& edit_lookup_settings();

}  // namespace ostrel
