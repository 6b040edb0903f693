// Public directory lookups: linked nodes and keyed state from the statistics service, callsigns
// from allmon3, the node directory or the statistics service, with their caches.
#pragma once
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ostrel {

struct RemoteInfo {
  std::vector<std::string> linked;
  bool keyed = false;
};

struct RemoteStatsEntry {
  double expiry = 0;
  std::vector<std::string> linked;
  bool keyed = false;
};

extern std::unordered_map<std::string, RemoteStatsEntry> REMOTE_STATS_CACHE;
extern std::unordered_map<std::string, std::string> LOOKUP_CACHE;

RemoteInfo remote_node_info(const std::string& node);
std::pair<std::vector<std::string>, std::vector<std::string>> expand_remote_nodes(
    const std::vector<std::string>& remotes, const std::vector<std::string>& keyed);
std::string lookup_callsign(const std::string& node);

}  // namespace ostrel
