// A node that is up and quiet: what the fake host answers for it and the configuration that names it.
// The suites that run the status program start from here and change what their test is about.
#pragma once
#include <string>

#include "../fakes/fake_host.h"

namespace ostrel::testing {

// Asterisk's report of node 1234 with nothing keyed and no links.
inline const std::string QUIET_XNODE = "RPT_RXKEYED=0\nRPT_ALINKS=0\n";

// Asterisk's service active, node 1234 reporting `xnode` and no connected nodes.
inline void answer_quiet_node(const FakeHost& host, const std::string& xnode = QUIET_XNODE) {
  host.answer("systemctl", "active\n");
  host.answer("asterisk.rpt_xnode_1234", xnode);
  host.answer("asterisk.rpt_stats_1234", "Nodes currently connected to us: <NONE>\n");
}

// The configuration of TEST1 at node 1234 with both lookups at `lookups`. Nothing listens at the
// default, so a lookup fails at once and never leaves the machine. The clock is believed as it is:
// the kernel of a test machine may never count it as synchronised (a virtual machine without NTP).
inline std::string quiet_node_config(const std::string& lookups = "https://127.0.0.1:1") {
  return R"({"callsign": "TEST1", "node": "1234", "stats_url": ")" + lookups + R"(", "nodelist_url": ")" +
         lookups + R"(", "wait_for_clock_sync": false})";
}

}  // namespace ostrel::testing
