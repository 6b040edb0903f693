// Local RX/TX and the linked and keyed nodes from Asterisk's two reports.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// What a link's name says it is: an AllStarLink node (3 to 6 digits, private nodes included), an
// EchoLink node ("3" and its 6-digit EchoLink number), a connection named by a callsign (a phone
// portal, web transceiver or IAX client: a letter, then letters, digits and "-"), or no link at all
// (a name beginning with "0" is one of app_rpt's markers).
enum class LinkKind { none, allstar, echolink, callsign };
LinkKind link_kind(std::string_view name);

// Only AllStarLink nodes are known to the statistics service and the node directories; the other
// links are shown by their names.
inline bool is_allstar_node(std::string_view name) { return link_kind(name) == LinkKind::allstar; }
// AllStarLink keeps the node numbers below 2000 for private use: the public services know none.
inline bool is_private_node(std::string_view name) {
  return is_allstar_node(name) && (name.size() < 4 || (name.size() == 4 && name < "2000"));
}

// The node number that `text` begins with: its leading digits, six at most, seven for an EchoLink
// node; empty when they are no node.
std::string_view leading_node_number(std::string_view text);

// Linked nodes by name: AllStarLink and EchoLink node numbers and callsign-named connections.
struct NodeStatus {
  bool rx = false;
  bool tx = false;
  std::vector<std::string> remotes;  // the direct links (RPT_ALINKS)
  std::vector<std::string> keyed;
  // How many nodes the links reach, the direct links and those beyond them, as app_rpt counts them
  // in RPT_LINKS (established ones, the own node left out); 0 without that field. Only counted:
  // behind a big hub they are hundreds.
  size_t reached = 0;
  bool operator==(const NodeStatus&) const = default;
};

// Pure parser of the "rpt xnode" and "rpt stats" answers.
NodeStatus parse_node_status(std::string_view xnode_answer, std::string_view stats_answer,
                             std::string_view own_node);

// The command that lists the nodes app_rpt has, and the nodes of its answer ("Node", "----", then one
// node a line); none when the answer is no such list (an error, nothing).
inline constexpr const char* LOCAL_NODES_COMMAND = "rpt localnodes";
std::optional<std::vector<std::string>> parse_local_nodes(std::string_view answer);
// "1998, 1999", or "none".
std::string nodes_text(const std::vector<std::string>& nodes);

// Asks Asterisk for both reports and parses them.
NodeStatus get_node_status();

}  // namespace ostrel
