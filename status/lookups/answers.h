// Readers of the public services' answers: pure functions of the answer body, so every case can
// be tried without a server.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel {

struct RemoteInfo {
  std::vector<std::string> linked;
  bool keyed = false;
  // Callsigns that records of linkedNodes carry, as (node, callsign), in document order.
  std::vector<std::pair<std::string, std::string>> callsigns;
};

// Reads a statistics answer into `info`: whether the node is keyed, and the links of its
// linkedNodes in document order, without repeats and without `own_node`, with the callsigns that
// the records of AllStarLink nodes carry. An item is a link's name, or a record whose node,
// node_id, id or name member holds it (the first with a true value; "Node_ID" is a record id, never
// a node). Names are read as RPT_ALINKS's are: an EchoLink number or a callsign-named connection
// whole, else the node number that begins the first run of digits giving one. Throws on a
// malformed answer; `info.keyed` is set first, so it survives a failure in the links.
void read_stats_answer(std::string_view body, const std::string& own_node, RemoteInfo& info);

// The callsign of `node` in a node-directory answer (a list of records), or none. Throws on a
// malformed record.
std::optional<std::string> read_directory_answer(std::string_view body, const std::string& node);

// The callsign in a statistics answer (its callsign or call member, else the callsign of its node
// record, else that of stats.user_node), or none. Throws when the answer is not a JSON object.
std::optional<std::string> read_stats_callsign(std::string_view body);

}  // namespace ostrel
