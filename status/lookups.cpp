// Placeholder: the directory lookups are being built.
#include "lookups.h"

namespace ostrel {
std::unordered_map<std::string, RemoteStatsEntry> REMOTE_STATS_CACHE;
std::unordered_map<std::string, std::string> LOOKUP_CACHE;
RemoteInfo remote_node_info(const std::string&) { return {}; }
std::pair<std::vector<std::string>, std::vector<std::string>> expand_remote_nodes(
    const std::vector<std::string>& remotes, const std::vector<std::string>& keyed) {
  return {remotes, keyed};
}
std::string lookup_callsign(const std::string& node) { return node.empty() ? "Unknown" : node; }
}  // namespace ostrel
