// What app_rpt (ASL3) prints for "rpt xnode" on a node linked to a big hub: the connection table of
// its three direct links (the hub 2001, node 45678 monitoring and keyed, an EchoLink node), the
// nodes that the links reach, and the variables: RPT_LINKS with all of them, RPT_ALINKS with the
// direct links alone.
#pragma once
#include <string>
#include <vector>

namespace ostrel::testing {

// The direct links, as the parser gives them.
inline const std::vector<std::string> BIG_HUB_DIRECT = {"2001", "45678", "3889266"};

// `reached` established nodes in all (the three direct links and the hub's nodes 500000, 500001,
// ...), and two more behind the hub still connecting.
inline std::string big_hub_xnode(int reached) {
  std::string nodes = "T2001,R45678,T3889266";
  for (int i = 0; i < reached - 3; ++i) nodes += ",T" + std::to_string(500000 + i);
  nodes += ",C600000,C600001";
  std::string listed = nodes;  // the second block lists them with a blank after each comma
  for (size_t at = listed.find(','); at != std::string::npos; at = listed.find(',', at + 2))
    listed.insert(at + 1, " ");
  return "2001     44.10.0.2        0      OUT    01:12:01     ESTABLISHED~"
         "45678    44.10.0.3        0      IN     00:20:40     ESTABLISHED~"
         "3889266  44.10.0.4        0      IN     00:03:15     ESTABLISHED~\n"
         "\n" +
         listed +
         "\n"
         "\n"
         "RPT_TXKEYED=0\n"
         "RPT_NUMLINKS=" + std::to_string(reached + 2) + "\n" +
         "RPT_LINKS=" + std::to_string(reached + 2) + "," + nodes + "\n" +
         "RPT_NUMALINKS=3\n"
         "RPT_ALINKS=3,2001TU,45678RK,3889266TU\n"
         "RPT_AUTOPATCHUP=0\n"
         "RPT_ETXKEYED=0\n"
         "RPT_RXKEYED=0\n"
         "parrot_ena=0\n";
}

}  // namespace ostrel::testing
