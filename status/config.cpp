// Placeholder: the configuration is being built.
#include "config.h"

namespace ostrel {

// An empty object rather than the default null, because nlohmann's value() throws on null but
// gives its fallback when an object lacks the key.
json CONFIG = json::object();
std::string CALLSIGN = "MYCALL";
std::string NODE_NUMBER = "1234";
int ROTATION = 0;
json POWER_LEVEL = "high";
std::string FREQUENCY = "145.000";
bool IDLE_SCREEN_ENABLED = false;
long IDLE_SCREEN_TIMEOUT = 30;
std::string STATS_URL = DEFAULT_STATS_URL;
std::string NODELIST_URL = DEFAULT_NODELIST_URL;
std::optional<std::string> CA_BUNDLE;
std::optional<std::string> ALLMON3_PATH;
std::string ASTERISK_BIN = "asterisk";

}  // namespace ostrel
