// Asterisk's two reports asked by the loop: over the control socket (a fake Asterisk socket), by the
// fake client when the socket cannot carry them, and the pauses that spare a hung Asterisk.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "clock.h"
#include "config.h"
#include "event_loop.h"
#include "fakes/asterisk_ctl.h"
#include "fakes/fake_host.h"
#include "interrupt.h"
#include "node_reports.h"
#include "support/app_rpt_answers.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

using namespace ostrel;
using ostrel::testing::FakeAsteriskCtl;
using ostrel::testing::FakeClock;
using ostrel::testing::FakeHost;
using ostrel::testing::TempDir;
using Behaviour = FakeAsteriskCtl::Behaviour;

namespace {

const std::string XNODE = "RPT_TXKEYED=0\nRPT_RXKEYED=1\nRPT_ALINKS=1,2001TU\n";
const std::string STATS = "Nodes currently connected to us: 2001\n";

class NodeReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    edit_node_settings() = NodeSettings{};
    edit_node_settings().node_number = "41234";
    edit_node_settings().asterisk_bin = "asterisk";
    edit_node_settings().asterisk_socket = ctl;
    host.answer("asterisk.rpt_xnode_41234", XNODE);
    host.answer("asterisk.rpt_stats_41234", STATS);
  }
  void TearDown() override {
    set_program_clock(nullptr);
    edit_node_settings() = NodeSettings{};
    clear_interrupts();
  }

  // One tick: the questions asked at `now`, then the loop run until they have ended or `until`.
  void tick(double now, double until) {
    reports.ask(now);
    PollSet set;
    while (!reports.settled() && program_clock().now() < until) run_sources_once({&reports}, until, set);
  }

  FakeHost host;
  TempDir run_dir;
  const std::string ctl = run_dir / "asterisk.ctl";
  NodeReports reports;
};

TEST_F(NodeReportsTest, TwoQuestionsATickOverTheSocketAndNoProcess) {
  FakeAsteriskCtl asterisk(ctl);
  asterisk.answer("rpt xnode 41234", XNODE);
  asterisk.answer("rpt stats 41234", STATS);
  for (int k = 0; k < 3; ++k) {
    tick(program_clock().now(), program_clock().now() + 5);
    ASSERT_TRUE(reports.settled());
  }
  EXPECT_EQ(asterisk.requests().size(), 6u);
  EXPECT_TRUE(reports.readiness().ready);
  EXPECT_TRUE(reports.status().rx);
  EXPECT_EQ(reports.status().remotes, std::vector<std::string>{"2001"});
  EXPECT_TRUE(reports.take_news());
  EXPECT_FALSE(reports.take_news());
  EXPECT_TRUE(host.calls().empty());
}

TEST_F(NodeReportsTest, WithoutTheSocketAsterisksClientAnswersAsACommandWatchedByTheLoop) {
  tick(program_clock().now(), program_clock().now() + 5);
  ASSERT_TRUE(reports.settled());
  EXPECT_TRUE(reports.readiness().ready);
  EXPECT_TRUE(reports.status().rx);
  // Nothing listens at the socket: the reports came from the fake client, both run side by side
  // (their call records may interleave, so the answers are what is checked).
  EXPECT_EQ(reports.status().remotes, std::vector<std::string>{"2001"});
  EXPECT_EQ(reports.questions(), 2u);
}

// An Asterisk whose listen backlog is full is there but behind: the question waits for the next
// tick rather than going to a process, which would only wait as well.
TEST_F(NodeReportsTest, AFullBacklogIsAskedAgainNextTickWithoutAProcess) {
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, ctl.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  const int queued = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_EQ(::connect(queued, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);  // fills it

  reports.ask(program_clock().now());
  EXPECT_TRUE(reports.settled());
  reports.ask(program_clock().now());
  EXPECT_EQ(reports.questions(), 4u);
  EXPECT_TRUE(host.calls().empty());
  ::close(queued);
  ::close(listener);
}

// A hung Asterisk greets and takes the question but never answers. Ticks of 0.25 s for five
// minutes ask it once, then after pauses of 2 s doubling to 60 s: 9 rounds of two questions.
TEST_F(NodeReportsTest, AHungAsteriskIsAskedAfterPausesAndItsReportsGoStale) {
  FakeAsteriskCtl asterisk(ctl);
  asterisk.answer("rpt xnode 41234", XNODE);
  asterisk.answer("rpt stats 41234", STATS);
  FakeClock clock(1000.0);
  clock.real_wait = 0.5;  // the fake answers at once when it answers at all
  set_program_clock(&clock);
  tick(clock.t, clock.t + 0.25);
  ASSERT_TRUE(reports.readiness().ready);
  ASSERT_TRUE(reports.status().rx);

  asterisk.behave(Behaviour::StallAfterRequest);
  clock.real_wait = 0.02;
  const unsigned long before = reports.questions();
  bool stale_seen = false;
  for (double t = 1000.25; t < 1300.25; t += 0.25) {
    clock.t = std::max(clock.t, t);
    tick(t, t + 0.25);
    if (reports.readiness().fault == AsteriskFault::no_answer) {
      stale_seen = true;
      EXPECT_FALSE(reports.status().rx) << "at " << t;
    }
  }
  EXPECT_TRUE(stale_seen);
  EXPECT_EQ(reports.questions() - before, 18u);

  asterisk.behave(Behaviour::Answer);
  for (double t = 1300.25; t < 1362; t += 0.25) {
    clock.t = std::max(clock.t, t);
    tick(t, t + 0.25);
  }
  EXPECT_TRUE(reports.readiness().ready) << "asked again within the longest pause";
}

// app_rpt answers both reports about a node it does not have with nothing at all, as an Asterisk on
// its way up may for a moment. The nodes it has tell the two apart: asked once while the reports say
// nothing, and again only after they have said something else.
TEST_F(NodeReportsTest, ANodeAppRptDoesNotHaveIsToldByTheNodesItHas) {
  using ostrel::testing::app_rpt_answer;
  edit_node_settings().node_number = "2001";
  FakeAsteriskCtl asterisk(ctl);
  asterisk.answer("rpt xnode 2001", app_rpt_answer("unknown_node", "rpt xnode", "2001"));
  asterisk.answer("rpt stats 2001", app_rpt_answer("unknown_node", "rpt stats", "2001"));
  asterisk.answer("rpt localnodes", app_rpt_answer("three_nodes", "rpt localnodes", ""));
  const auto local_nodes_asked = [&] {
    const auto requests = asterisk.requests();
    return std::count(requests.begin(), requests.end(), "cli quit after rpt localnodes");
  };
  for (int k = 0; k < 6; ++k) tick(program_clock().now(), program_clock().now() + 5);
  EXPECT_EQ(reports.readiness().fault, AsteriskFault::unknown_node);
  EXPECT_EQ(reports.readiness().answer, "app_rpt has no node 2001 (its nodes: 1999, 1998, 2000)");
  EXPECT_EQ(local_nodes_asked(), 1);

  // The node set up in app_rpt: a report, and no more questions about the nodes.
  asterisk.answer("rpt xnode 2001", app_rpt_answer("unlinked", "rpt xnode", "1999"));
  for (int k = 0; k < 3; ++k) tick(program_clock().now(), program_clock().now() + 5);
  EXPECT_TRUE(reports.readiness().ready);
  EXPECT_EQ(local_nodes_asked(), 1);

  // Nothing again, and now app_rpt lists the node: only not answering yet.
  asterisk.answer("rpt xnode 2001", "");
  asterisk.answer("rpt localnodes", "\nNode\n----\n1999\n2001\n\n");
  for (int k = 0; k < 3; ++k) tick(program_clock().now(), program_clock().now() + 5);
  EXPECT_EQ(reports.readiness().fault, AsteriskFault::unreachable);
  EXPECT_EQ(local_nodes_asked(), 2);
}

TEST(LocalNodes, TheListOfRptLocalnodes) {
  EXPECT_EQ(parse_local_nodes(ostrel::testing::app_rpt_answer("three_nodes", "rpt localnodes", "")),
            (std::vector<std::string>{"1999", "1998", "2000"}));
  EXPECT_EQ(parse_local_nodes("                         \nNode\n----\n\n"), std::vector<std::string>{});
  EXPECT_EQ(parse_local_nodes(""), std::nullopt);
  EXPECT_EQ(parse_local_nodes("No such command 'rpt localnodes' (type 'core show help rpt' for other possible "
                              "commands)\n"),
            std::nullopt);
}

}  // namespace
