// Placeholder: the host probes are being built.
#include "probes.h"

namespace ostrel {
std::string WIRELESS_FILE = "/proc/net/wireless";
bool has_asterisk_error(std::string_view) { return false; }
std::string get_asterisk_service_status() { return "unknown"; }
std::string asterisk_command(const std::string&, double) { return {}; }
bool is_asterisk_ready() { return false; }
std::optional<std::string> get_ip_address() { return std::nullopt; }
int get_wifi_strength() { return 0; }
}  // namespace ostrel
