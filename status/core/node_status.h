// Local RX/TX and the linked and keyed nodes from Asterisk's two reports.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

struct NodeStatus {
  bool rx = false;
  bool tx = false;
  std::vector<std::string> remotes;
  std::vector<std::string> keyed;
  bool operator==(const NodeStatus&) const = default;
};

// Pure parser of the "rpt xnode" and "rpt stats" answers.
NodeStatus parse_node_status(std::string_view xnode_answer, std::string_view stats_answer,
                             std::string_view own_node);

// Asks Asterisk for both reports and parses them.
NodeStatus get_node_status();

}  // namespace ostrel
