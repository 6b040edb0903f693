// The node status parser over worked report pairs, and the two Asterisk commands behind it.
#include <gtest/gtest.h>

#include "config.h"
#include "support/app_rpt_answers.h"
#include "support/big_hub.h"
#include "support/debug_capture.h"
#include "fakes/fake_host.h"
#include "node_status.h"

using namespace ostrel;
using ostrel::testing::debug_of;
using ostrel::testing::FakeHost;
using Nodes = std::vector<std::string>;

namespace {

struct Case {
  const char* xnode;
  const char* stats;
  NodeStatus result;
};

// Own node 41234 throughout.
const Case WORKED[] = {
    {"RPT_TXKEYED=0\nRPT_RXKEYED=1\nRPT_ALINKS=2,2001TU,45678TK",
     "Signal on input....: YES",
     {true, false, {"2001", "45678"}, {"45678"}}},
    {"RPT_RXKEYED=0\nRPT_TXKEYED=1\nRPT_ALINKS=1,61866TU", "", {false, true, {"61866"}, {}}},
    {"RPT_TXKEYED=0",
     "Signal on input....: NO\nNodes currently connected to us....: 2001, 2002, 41234",
     {false, false, {"2001", "2002"}, {}}},
    {"RPT_ALINKS=0", "Nodes currently connected to us....: <NONE>", {false, false, {}, {}}},
    {"No such file or directory", "Signal on input....: yes", {true, false, {}, {}}},
    // An EchoLink node ("3" and six digits) is kept whole.
    {"RPT_ALINKS=3,2001TU,2001TK,3045678TU", "", {false, false, {"2001", "3045678"}, {"2001"}}},
    {"RPT_ALINKS=2,12TU,TU", "", {false, false, {}, {}}},
    {"RPT_ETXKEYED=1\nRPT_ALINKS=1,2002TU",
     "Nodes currently connected to us....: 2001",
     {false, true, {"2002"}, {}}},
    {"RPT_ALINKS=,2001TU", "", {false, false, {}, {}}},
    {"RPT_ALINKS=1,41234TU", "", {false, false, {"41234"}, {}}},
    // An empty RPT_ALINKS is no links, as app_rpt writes it after an unlink: the connected nodes of
    // "rpt stats" stay out.
    {"RPT_ALINKS=\nRPT_RXKEYED=0",
     "Nodes currently connected to us: T2001, 2002x, 2003",
     {false, false, {}, {}}},
    {"", "Nodes currently connected to us:\n2001, 2002", {false, false, {"2001", "2002"}, {}}},
};

const Case MORE[] = {
    // Both markers in one answer set both flags; either answer may carry them.
    {"RPT_RXKEYED=1\nRPT_TXKEYED=1", "", {true, true, {}, {}}},
    {"RPT_ALINKS=0", "RPT_TXKEYED=1", {false, true, {}, {}}},
    // Marker case rules: the keyed markers are case-sensitive, the signal line is not.
    {"rpt_rxkeyed=1\nrpt_txkeyed=1", "  signal ON input: yes  ", {true, false, {}, {}}},
    {"Signal on input: YES please", "", {false, false, {}, {}}},
    {"Signal on input: NO\r\nx: YES", "", {false, false, {}, {}}},
    // An error phrase in any case drops the whole answer, markers included.
    {"RPT_RXKEYED=1\nUSAGE: rpt", "", {false, false, {}, {}}},
    // Only the first RPT_ALINKS counts; blanks around "=", line ends after it.
    {"RPT_ALINKS = 2, 2001TK , 2002tk\nRPT_ALINKS=1,3003TU",
     "",
     {false, false, {"2001", "2002"}, {"2001", "2002"}}},
    {"RPT_ALINKS=\n\n  1,2001TU", "", {false, false, {}, {}}},
    {"RPT_ALINKSX=1,2001TU\nRPT_ALINKS=1,2002TU", "", {false, false, {"2002"}, {}}},
    // RPT_ALINKS in either answer leaves the connected nodes out.
    {"Nodes currently connected to us: 2001, 2001, 2002",
     "RPT_ALINKS=2,2002TU,2003TK",
     {false, false, {"2002", "2003"}, {"2003"}}},
    {"", "Nodes currently connected to us: 2001, 2001, 2002", {false, false, {"2001", "2002"}, {}}},
    // The fallback: any case, dots, blanks, whole words of 3 to 6 digits only.
    {"",
     "NODES CURRENTLY CONNECTED TO US : 12, 1234567, 200_1, 2001,2002;2003 4004.",
     {false, false, {"2001", "2002", "2003", "4004"}, {}}},
    {"", "Nodes currently connected to us: <none>", {false, false, {}, {}}},
    {"",
     "Nodes currently connected to us: \xc3\xa9"
     "2001 2002",
     {false, false, {"2002"}, {}}},
    {"", "Nodes currently connected to us 2001", {false, false, {}, {}}},
    {"", "Nodes currently connected to us:   \n  \n", {false, false, {}, {}}},
};

// What app_rpt (ASL3) prints: "rpt xnode" with its connection table, the reachable nodes and the
// node's variables; "rpt stats" with the connected nodes four to a line.
constexpr const char* XNODE_REAL =
    "2001     10.0.0.2         0      OUT    00:12:01     ESTABLISHED~"
    "3889266  10.0.0.3         0      IN     00:00:40     ESTABLISHED~"
    "WD5M-P   10.0.0.4         0      IN     00:03:15     ESTABLISHED~"
    "27643    10.0.0.5         17     OUT    00:00:00     CONNECTING~\n"
    "\n"
    "T2001, T2002, T3889266, TWD5M-P, C27643\n"
    "\n"
    "RPT_TXKEYED=0\n"
    "RPT_NUMLINKS=4\n"
    "RPT_LINKS=4,T2001,T3889266,TWD5M-P,C27643\n"
    "RPT_NUMALINKS=4\n"
    "RPT_ALINKS=4,2001TU,3889266TK,WD5M-PTU,27643CU\n"
    "RPT_AUTOPATCHUP=0\n"
    "RPT_ETXKEYED=0\n"
    "RPT_RXKEYED=0\n"
    "parrot_ena=0\n";

const std::string STATS_CONTINUED =
    std::string(
        "************************ NODE 41234 STATISTICS *************************\n\n"
        "Selected system state............................: 0\n"
        "Signal on input..................................: NO\n"
        "Nodes currently connected to us..................: 2001, 2002, 3889266, 2004,\n") +
    std::string(49, ' ') + ": 2005, 41234\n" +
    "Autopatch........................................: Disabled\n";

TEST(ParseNodeStatus, RealAnswersOfApprpt) {
  const struct {
    const char* name;
    std::string xnode, stats;
    NodeStatus result;
  } cases[] = {
      {"the connection table, the reachable nodes and the variables",
       XNODE_REAL,
       "",
       {false, false, {"2001", "3889266", "WD5M-P"}, {"3889266"}, 3}},
      {"connected nodes over a continuation line",
       "RPT_RXKEYED=0",
       STATS_CONTINUED,
       {false, false, {"2001", "2002", "3889266", "2004", "2005"}, {}}},
      {"a list too long for app_rpt's buffer ends in a marker",
       "RPT_ALINKS=2,2001TU,000000RU",
       "",
       {false, false, {"2001"}, {}}},
      {"names of every kind and what is not a name",
       "RPT_ALINKS=9,1999TU,W1AW-1RK,0123TU,KD2ABC TK,3123456RU,"
       "4123456TU,12345678TU,-XTU,2002",
       "",
       {false, false, {"1999", "W1AW-1", "3123456", "2002"}, {"W1AW-1"}}},
      {"only connecting links",
       "RPT_ALINKS=1,2001CU",
       "Nodes currently connected to us: <NONE>",
       {false, false, {}, {}}},
      {"an EchoLink node without its letters", "RPT_ALINKS=1,3045678", "", {false, false, {"3045678"}, {}}},
      {"a continuation that is another field",
       "",
       "Nodes currently connected to us: 2001,\nAutopatch: 2002",
       {false, false, {"2001"}, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_node_status(c.xnode, c.stats, "41234"), c.result) << c.name;
}

// Behind a big hub the links reach hundreds of nodes: RPT_LINKS lists them all, and they are only
// counted; the links are the direct ones of RPT_ALINKS.
TEST(ParseNodeStatus, NodesReachedAreCountedAndTheDirectLinksListed) {
  const struct {
    const char* name;
    std::string xnode;
    NodeStatus result;
  } cases[] = {
      {"a big hub", ostrel::testing::big_hub_xnode(387), {false, false, ostrel::testing::BIG_HUB_DIRECT, {"45678"}, 387}},
      {"a few links", ostrel::testing::big_hub_xnode(5), {false, false, ostrel::testing::BIG_HUB_DIRECT, {"45678"}, 5}},
      {"connecting entries, the own node and markers are not counted",
       "RPT_LINKS=5,T2001,R41234,C2003,T000000,TWD5M-P\nRPT_ALINKS=1,2001TU\n",
       {false, false, {"2001"}, {}, 2}},
      {"no nodes", "RPT_LINKS=0\nRPT_ALINKS=0\n", {}},
      {"no RPT_LINKS", "RPT_ALINKS=1,2001TU\n", {false, false, {"2001"}, {}, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_node_status(c.xnode, "", "41234"), c.result) << c.name;
}

// The established links are those of RPT_ALINKS, modes T and R, even when it lists none or is empty:
// "rpt stats" also names the links still connecting and the local-monitor connections. Its list is
// read only when there is no RPT_ALINKS.
TEST(ParseNodeStatus, EstablishedLinksAreThoseOfAlinks) {
  const std::string stats = "Nodes currently connected to us..................: 2001, 2002\n";
  const struct {
    const char* name;
    std::string xnode;
    NodeStatus result;
  } cases[] = {
      {"the only link still connecting", "RPT_NUMALINKS=1\nRPT_ALINKS=1,2001CU\n", {}},
      {"a local-monitor link alone (left out of RPT_ALINKS)", "RPT_NUMALINKS=0\nRPT_ALINKS=0\n", {}},
      {"a local-monitor link beside a transceive link",
       "RPT_ALINKS=1,2001TU\n",
       {false, false, {"2001"}, {}}},
      {"a monitor link", "RPT_ALINKS=1,2002RK\n", {false, false, {"2002"}, {"2002"}}},
      {"RPT_ALINKS missing", "RPT_TXKEYED=0\nRPT_RXKEYED=0\n", {false, false, {"2001", "2002"}, {}}},
      {"no xnode answer", "", {false, false, {"2001", "2002"}, {}}},
      {"RPT_ALINKS empty", "RPT_ALINKS=\nRPT_RXKEYED=0\n", {}},
      {"RPT_ALINKS empty, the last line", "RPT_RXKEYED=0\nRPT_ALINKS=", {}},
      {"RPT_ALINKS with a count that is no number", "RPT_ALINKS=x,2003TU\n", {false, false, {"2003"}, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_node_status(c.xnode, stats, "41234"), c.result) << c.name;
}

// app_rpt's own answers (tests/fixtures/app_rpt, node 1999 linking to 1998, with 1997 never
// answering) in each state of the links: "rpt stats" names every connection, the links still
// connecting and the local-monitor ones among them; RPT_ALINKS only the established ones, and it
// stays empty ("RPT_ALINKS=") once the last of them goes.
TEST(ParseNodeStatus, AnswersOfARealNode) {
  const auto answer = [](const std::string& state, const char* command) {
    return ostrel::testing::app_rpt_answer(state, std::string("rpt ") + command, "1999");
  };
  const struct {
    const char* state;
    NodeStatus result;
  } cases[] = {
      {"unlinked", {}},
      {"unlinked2", {}},
      {"connecting_only", {}},
      {"connecting_only_b", {}},
      {"localmonitor", {}},
      {"linked", {false, true, {"1998"}, {}, 1}},
      {"linked_plus_connecting", {false, false, {"1998"}, {}, 1}},
      {"connecting", {false, false, {"1998"}, {}, 1}},
      {"monitor", {false, false, {"1998"}, {}, 1}},
      {"monitor_keyed", {false, true, {"1998"}, {}, 1}},
      {"linked_node_keyed", {false, true, {"1998"}, {"1998"}, 1}},
      {"rx_keyed", {true, true, {"1998"}, {}, 1}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_node_status(answer(c.state, "xnode"), answer(c.state, "stats"), "1999"), c.result) << c.state;
}

TEST(ParseNodeStatus, LinkKinds) {
  const struct {
    const char* name;
    LinkKind kind;
  } cases[] = {{"2001", LinkKind::allstar},
               {"1999", LinkKind::allstar},
               {"123456", LinkKind::allstar},
               {"3889266", LinkKind::echolink},
               {"4889266", LinkKind::none},
               {"12", LinkKind::none},
               {"0123", LinkKind::none},
               {"000000", LinkKind::none},
               {"WD5M-P", LinkKind::callsign},
               {"w1aw", LinkKind::callsign},
               {"W1 AW", LinkKind::none},
               {"-W1AW", LinkKind::none},
               {"", LinkKind::none}};
  for (const auto& c : cases) EXPECT_EQ(link_kind(c.name), c.kind) << c.name;
}

TEST(ParseNodeStatus, WorkedExamples) {
  for (const auto& c : WORKED)
    EXPECT_EQ(parse_node_status(c.xnode, c.stats, "41234"), c.result) << c.xnode << " | " << c.stats;
}

TEST(ParseNodeStatus, MoreCases) {
  for (const auto& c : MORE)
    EXPECT_EQ(parse_node_status(c.xnode, c.stats, "41234"), c.result) << c.xnode << " | " << c.stats;
}

TEST(ParseNodeStatus, LargeAnswersKeepOrderAndDropRepeats) {
  // 100,000 distinct links, each given twice, every third keyed; and as many connected nodes.
  Nodes remotes, keyed;
  std::string links = "RPT_ALINKS=200000", connected = "Nodes currently connected to us: ";
  for (int i = 0; i < 100'000; ++i) {
    const std::string node = std::to_string(100'000 + (i * 7919) % 900'000);
    remotes.push_back(node);
    const bool k = i % 3 == 0;
    if (k) keyed.push_back(node);
    links += "," + node + (k ? "TK" : "TU");
    connected += node + ", ";
  }
  links += links.substr(links.find(','));
  const NodeStatus from_links = parse_node_status(links, "", "41234");
  EXPECT_TRUE(from_links.remotes == remotes);
  EXPECT_TRUE(from_links.keyed == keyed);
  const NodeStatus from_connected = parse_node_status("", connected + connected, "41234");
  EXPECT_TRUE(from_connected.remotes == remotes);
  EXPECT_TRUE(from_connected.keyed.empty());
}

class GetNodeStatus : public ::testing::Test {
 protected:
  void TearDown() override { edit_node_settings() = NodeSettings{}; }
};

// The own node (a number in the file arrives here as its text) is sent and left out of the links.
TEST_F(GetNodeStatus, OwnNodeIsSentAndLeftOut) {
  edit_node_settings().node_number = "41234";
  FakeHost host;
  host.answer("asterisk.rpt_xnode_41234", "RPT_RXKEYED=1\n");
  host.answer("asterisk.rpt_stats_41234", "Nodes currently connected to us....: 2001, 41234\n");
  EXPECT_EQ(get_node_status(), (NodeStatus{true, false, {"2001"}, {}}));
  EXPECT_EQ(host.calls(), (std::vector<std::vector<std::string>>{{"asterisk", "-rx", "rpt xnode 41234"},
                                                                 {"asterisk", "-rx", "rpt stats 41234"}}));
}

TEST_F(GetNodeStatus, DebugLinesAndAFailingAsterisk) {
  FakeHost host;
  host.answer("asterisk.rpt_xnode_1234", "  RPT_ALINKS=1,2001TK\n", 0);
  host.answer("asterisk.rpt_stats_1234", "Unable to connect: Connection refused\n", 1);
  NodeStatus status;
  const std::string lines = debug_of([&] { status = get_node_status(); });
  EXPECT_EQ(status, (NodeStatus{false, false, {"2001"}, {"2001"}}));
  EXPECT_NE(lines.find("[DEBUG] get_node_status command=rpt xnode 1234 output=RPT_ALINKS=1,2001TK\n"),
            std::string::npos);
  EXPECT_NE(
      lines.find(
          "[DEBUG] get_node_status command=rpt stats 1234 output=Unable to connect: Connection refused\n"),
      std::string::npos);

  FakeHost gone({});  // no asterisk at all
  EXPECT_EQ(get_node_status(), NodeStatus{});
}

}  // namespace
