// The directory lookups against a real HTTPS server on 127.0.0.1: answers, caches, budget,
// certificates, time-outs and the interrupt.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "clock.h"
#include "config.h"
#include "lookup_settings.h"
#include "debug.h"
#include "interrupt.h"
#include "https_client.h"
#include "lookups.h"
#include "text.h"
#include "support/fake_clock.h"
#include "support/silent_name_server.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"

namespace ostrel {
namespace {

using nlohmann::json;
using ostrel::testing::FakeClock;
using ostrel::testing::TestPki;
using ostrel::testing::TlsServer;
using Nodes = std::vector<std::string>;

std::string stats_body(const json& data) { return json{{"stats", {{"data", data}}}}.dump(); }

class Lookups : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new TlsServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    server().clear();
    reset_lookup_state();
    set_program_clock(&clock_);
    edit_lookup_settings().stats_url = edit_lookup_settings().nodelist_url = server().base();
    edit_lookup_settings().ca_bundle = TestPki::get().file("ca.pem");
    edit_lookup_settings().allmon3_path.reset();
    edit_node_settings().node_number = "1234";
    edit_lookup_settings().astdb_path = "";
    set_debug_enabled(true);
    ::testing::internal::CaptureStderr();
  }

  void TearDown() override {
    ::testing::internal::GetCapturedStderr();
    set_program_clock(nullptr);
    reset_lookup_state();
  }

  static TlsServer& server() { return *server_; }

  // The debug lines written since the last call.
  static Nodes debug_lines() {
    std::istringstream text(::testing::internal::GetCapturedStderr());
    ::testing::internal::CaptureStderr();
    Nodes lines;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }

  static Nodes requested_paths() {
    Nodes paths;
    for (const auto& r : server().requests()) paths.push_back(r["path"]);
    return paths;
  }

  // A fake allmon3 that records its arguments and prints `output`.
  void fake_allmon3(const std::string& output) {
    const std::string path = allmon3_dir_ / "allmon3";
    std::filesystem::remove(path + ".args");
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$0.args\"\ncat \"$0.out\"\n";
    std::ofstream(path + ".out") << output;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    edit_lookup_settings().allmon3_path = path;
  }
  std::string allmon3_args() const { return testing::slurp(allmon3_dir_ / "allmon3.args"); }

  FakeClock clock_;
  ostrel::testing::TempDir allmon3_dir_{"ostrel-allmon3-"};
  static TlsServer* server_;
};

TlsServer* Lookups::server_ = nullptr;

struct StatsCase {
  const char* name;
  int status;
  std::string body;
  Nodes linked;
  bool keyed;
  bool fails;  // one "Remote stats lookup failed" line
};

TEST_F(Lookups, RemoteNodeInfoReadsTheStatisticsAnswer) {
  // How every form of answer reads is in the answers suite; here the answer's way through.
  const StatsCase cases[] = {
      {"answer",
       200,
       stats_body({{"keyed", true}, {"linkedNodes", {2002, {{"node", "2003"}}}}}),
       {"2002", "2003"},
       true,
       false},
      {"status 404", 404, stats_body({{"keyed", true}, {"linkedNodes", {2002}}}), {}, false, false},
      {"keyed survives bad links", 200, stats_body({{"keyed", true}, {"linkedNodes", true}}), {}, true, true},
      {"not JSON", 200, "<html>busy</html>", {}, false, true},
      {"nested 100,000 deep",
       200,
       R"({"stats":{"data":{"keyed":true,"linkedNodes":)" + std::string(100'000, '[') +
           std::string(100'000, ']') + "}}}",
       {},
       false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server().clear();
    reset_lookup_state();
    server().answer("/api/stats/2001", c.status, c.body);

    const RemoteInfo info = remote_node_info("2001");
    EXPECT_EQ(info.linked, c.linked);
    EXPECT_EQ(info.keyed, c.keyed);
    const auto lines = debug_lines();
    if (c.fails) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind("[DEBUG] Remote stats lookup failed for 2001: ", 0), 0u) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty()) << lines[0];
    }
    ASSERT_EQ(lookup_state().remote_stats_cache.count("2001"), 1u);
    const auto& entry = lookup_state().remote_stats_cache["2001"];
    EXPECT_EQ(entry.expiry, clock_.t + REMOTE_STATS_TTL);
    EXPECT_EQ(entry.linked, c.linked);
    EXPECT_EQ(entry.keyed, c.keyed);
    EXPECT_EQ(server().count("/api/stats/2001"), 1u);
  }
}

TEST_F(Lookups, StatisticsAreAskedAtMostOncePer30Seconds) {
  server().answer("/api/stats/2001", 200, stats_body({{"linkedNodes", {2002}}}));
  server().answer("/api/stats/2003", 503, "");
  const double start = clock_.t;
  for (double at : {0.0, 29.999}) {
    clock_.t = start + at;
    EXPECT_EQ(remote_node_info("2001").linked, Nodes{"2002"});
    EXPECT_TRUE(remote_node_info("2003").linked.empty());
  }
  EXPECT_EQ(server().count("/api/stats/2001"), 1u);
  EXPECT_EQ(server().count("/api/stats/2003"), 1u);

  clock_.t = start + 30.0;
  remote_node_info("2001");
  remote_node_info("2003");
  EXPECT_EQ(server().count("/api/stats/2001"), 2u);
  EXPECT_EQ(server().count("/api/stats/2003"), 2u);

  const RemoteInfo none = remote_node_info("");
  EXPECT_TRUE(none.linked.empty());
  EXPECT_FALSE(none.keyed);
  EXPECT_EQ(lookup_state().remote_stats_cache.count(""), 0u);
}

TEST_F(Lookups, ExpansionFollowsDirectNodesOneHubLevel) {
  server().answer("/api/stats/2001", 200, stats_body({{"keyed", false}, {"linkedNodes", {2005, 2002}}}));
  server().answer("/api/stats/2002", 200, stats_body({{"keyed", true}, {"linkedNodes", {2006}}}));
  server().answer("/api/stats/2005", 200, stats_body({{"keyed", true}, {"linkedNodes", {2007}}}));
  server().answer("/api/stats/2006", 200, stats_body({{"keyed", false}, {"linkedNodes", {2008}}}));

  const auto [linked, keyed] = expand_remote_nodes({"2001", "", "2001", "2002"}, {"2009", "2009"});
  EXPECT_EQ(linked, (Nodes{"2001", "2002", "2005", "2006"}));
  EXPECT_EQ(keyed, (Nodes{"2009", "2002", "2005"}));
  EXPECT_EQ(requested_paths(),
            (Nodes{"/api/stats/2001", "/api/stats/2002", "/api/stats/2005", "/api/stats/2006"}));

  // The next cycle within 30 s is served from the cache.
  clock_.t += 1;
  EXPECT_EQ(expand_remote_nodes({"2001", "2002"}, {}).second, (Nodes{"2002", "2005"}));
  EXPECT_EQ(server().requests().size(), 4u);
}

// A server that lists a huge hub or reshuffles its lists costs the cache no more than the
// expansion can use.
TEST_F(Lookups, TheStatisticsCacheKeepsOnlyWhatTheExpansionUses) {
  json hub = json::array();
  for (int n = 0; n < 5000; ++n) hub.push_back(10000 + n);
  server().answer("/api/stats/2001", 200, stats_body({{"linkedNodes", hub}}));
  auto [linked, keyed] = expand_remote_nodes({"2001"}, {});
  EXPECT_EQ(linked.size(), 1 + MAX_LINKED_NODES);
  EXPECT_EQ(lookup_state().remote_stats_cache["2001"].linked.size(), MAX_LINKED_NODES);

  // A downstream node keeps its keyed state, not its list; as a direct node it is asked again.
  reset_lookup_state();
  server().clear();
  server().answer("/api/stats/2001", 200, stats_body({{"linkedNodes", {2002}}}));
  server().answer("/api/stats/2002", 200, stats_body({{"keyed", true}, {"linkedNodes", {2003}}}));
  EXPECT_EQ(expand_remote_nodes({"2001"}, {}).second, Nodes{"2002"});
  EXPECT_TRUE(lookup_state().remote_stats_cache["2002"].linked.empty());
  clock_.t += 1;
  EXPECT_EQ(expand_remote_nodes({"2002"}, {}).first, (Nodes{"2002", "2003"}));
  EXPECT_EQ(server().count("/api/stats/2002"), 2u);

  // New nodes at the budget's full pace: entries long expired go, so the cache stays bounded.
  reset_lookup_state();
  server().clear();
  const double start = clock_.t;
  size_t most = 0;
  for (int n = 0; n < 6 * STATS_REQUEST_BUDGET; ++n) {
    clock_.t = start + n * STATS_BUDGET_WINDOW / STATS_REQUEST_BUDGET;
    start_lookup_cycle();
    remote_node_info(std::to_string(100000 + n));
    most = std::max(most, lookup_state().remote_stats_cache.size());
  }
  EXPECT_EQ(server().requests().size(), 6u * STATS_REQUEST_BUDGET);
  EXPECT_LE(most, MAX_REMOTE_STATS_ENTRIES);
}

struct CallsignCase {
  const char* name;
  const char* allmon3;  // nullptr: not installed
  int directory_status;
  std::string directory;
  int stats_status;
  std::string stats;
  std::string callsign;
  Nodes paths;
  Nodes debug_prefixes;
};

TEST_F(Lookups, CallsignComesFromAllmon3ThenDirectoryThenStatistics) {
  const std::string dir = "/nodelist/nodelist-server.php", st = "/api/stats/2001";
  const std::string dir_fail = "[DEBUG] Node-directory lookup failed for 2001: ";
  const std::string st_fail = "[DEBUG] Status API lookup failed for 2001: ";
  const CallsignCase cases[] = {
      {"allmon3 line", "Node 2001 Callsign = TESTA (Somewhere)\n", 200, "[]", 200, "{}", "TESTA", {}, {}},
      {"allmon3 any case, first line wins",
       "header\nCALLSIGN:TESTC\ncallsign: LATER\n",
       200,
       "[]",
       200,
       "{}",
       "TESTC",
       {},
       {}},
      {"allmon3 quoted key, numeric name",
       R"("callsign": "TESTX")",
       200,
       R"([{"name":2001,"callsign":"TESTN"}])",
       200,
       "{}",
       "TESTN",
       {dir},
       {}},
      {"directory skips blank callsign",
       nullptr,
       200,
       R"([{"name":"2002","callsign":"OTHER"},{"name":"2001","callsign":"   "},)"
       R"({"name":"2001","callsign":"TESTB "}])",
       200,
       "{}",
       "TESTB",
       {dir},
       {}},
      {"statistics callsign",
       nullptr,
       200,
       R"([{"name":"2002","callsign":"OTHER"}])",
       200,
       R"({"callsign":"TESTD"})",
       "TESTD",
       {dir, st},
       {}},
      {"statistics call, not trimmed",
       nullptr,
       404,
       "",
       200,
       R"({"callsign":"","call":" TESTE"})",
       " TESTE",
       {dir, st},
       {}},
      {"directory not a list, call a number",
       nullptr,
       200,
       R"({"name":"2001"})",
       200,
       R"({"call":4711})",
       "4711",
       {dir, st},
       {}},
      {"directory not JSON, statistics 404", nullptr, 200, "<html>", 404, "", "2001", {dir, st}, {dir_fail}},
      {"callsign not text, statistics a list",
       nullptr,
       200,
       R"([{"name":"2001","callsign":5}])",
       200,
       "[1]",
       "2001",
       {dir, st},
       {dir_fail, st_fail}},
      {"record not an object", nullptr, 200, R"([7])", 200, "{}", "2001", {dir, st}, {dir_fail}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server().clear();
    reset_lookup_state();
    edit_lookup_settings().allmon3_path.reset();
    if (c.allmon3) fake_allmon3(c.allmon3);
    server().answer(dir + "?s=2001", c.directory_status, c.directory);
    server().answer(st, c.stats_status, c.stats);

    EXPECT_EQ(lookup_callsign("2001"), c.callsign);
    EXPECT_EQ(lookup_state().lookup_cache["2001"], c.callsign);
    EXPECT_EQ(requested_paths(), c.paths);
    if (c.allmon3) {
      EXPECT_EQ(allmon3_args(), "--lookup 2001\n");
    }
    Nodes failures;
    for (const auto& line : debug_lines())
      if (line.find("lookup failed") != std::string::npos) failures.push_back(line);
    ASSERT_EQ(failures.size(), c.debug_prefixes.size());
    for (size_t i = 0; i < failures.size(); ++i)
      EXPECT_EQ(failures[i].rfind(c.debug_prefixes[i], 0), 0u) << failures[i];
  }
}

// ASL3's own node directory answers first; what it lacks goes on to allmon3 and the services.
TEST_F(Lookups, TheLocalDirectoryAnswersFirst) {
  ostrel::testing::TempDir dir;
  const std::string astdb = dir.file("astdb.txt",
                                     "; AllStarLink node directory\n"
                                     "2000|W1AW      |ARRL HQ|Newington, CT\n"
                                     "2001|KD2ABC|Hub|Somewhere\n"
                                     "2002||No callsign|Nowhere\n"
                                     "2001|LATER|Repeated line|Elsewhere\n"
                                     "20030|N0CALL|Last line without a line end|x");
  edit_lookup_settings().astdb_path = astdb;
  server().answer("/nodelist/nodelist-server.php?s=2002", 200, R"([{"name":"2002","callsign":"FROMNET"}])");
  fake_allmon3("");

  EXPECT_EQ(lookup_callsign("2000"), "W1AW");  // trailing blanks go
  EXPECT_EQ(lookup_callsign("2001"), "KD2ABC");
  EXPECT_EQ(lookup_callsign("20030"), "N0CALL");
  EXPECT_EQ(allmon3_args(), "");
  EXPECT_TRUE(server().requests().empty());
  EXPECT_EQ(lookup_callsign("2002"), "FROMNET");  // an empty callsign is no answer
  EXPECT_EQ(allmon3_args(), "--lookup 2002\n");

  // A new file is read once its modification time changed and a minute has passed.
  std::ofstream(astdb) << "2003|NEWER|x|y\n";
  std::filesystem::last_write_time(astdb, std::filesystem::last_write_time(astdb) + std::chrono::seconds(5));
  server().answer("/nodelist/nodelist-server.php?s=2003", 200, "[]");
  server().answer("/api/stats/2003", 404, "");
  EXPECT_EQ(lookup_callsign("2003"), "2003");
  reset_lookup_state();
  EXPECT_EQ(lookup_callsign("2003"), "NEWER");

  // Missing or turned off: no answer, one debug line for the missing file.
  reset_lookup_state();
  debug_lines();
  edit_lookup_settings().astdb_path = (dir.path() / "absent.txt").string();
  server().answer("/nodelist/nodelist-server.php?s=2004", 200, R"([{"name":"2004","callsign":"NET4"}])");
  EXPECT_EQ(lookup_callsign("2004"), "NET4");
  Nodes lines = debug_lines();
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& l) { return l.find("Local directory") != std::string::npos; }),
      1)
      << ::testing::PrintToString(lines);
  edit_lookup_settings().astdb_path = "";
  server().answer("/nodelist/nodelist-server.php?s=2005", 200, R"([{"name":"2005","callsign":"NET5"}])");
  EXPECT_EQ(lookup_callsign("2005"), "NET5");
  lines = debug_lines();
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& l) { return l.find("Local directory") != std::string::npos; }),
      0)
      << ::testing::PrintToString(lines);
}

// EchoLink nodes and callsign-named connections are unknown to the services: they are never asked,
// and show by their names.
TEST_F(Lookups, LinksThatAreNoAllStarLinkNodesAreNeverLookedUp) {
  fake_allmon3("callsign: WRONG\n");
  for (const char* name : {"3889266", "WD5M-P"}) EXPECT_EQ(lookup_callsign(name), name);
  server().answer("/api/stats/2001", 200, stats_body({{"linkedNodes", {2002}}}));
  const auto [remotes, keyed] = expand_remote_nodes({"3889266", "WD5M-P", "2001"}, {"3889266"});
  EXPECT_EQ(remotes, (Nodes{"3889266", "WD5M-P", "2001", "2002"}));
  EXPECT_EQ(keyed, (Nodes{"3889266"}));
  EXPECT_EQ(requested_paths(), (Nodes{"/api/stats/2001", "/api/stats/2002"}));
  EXPECT_EQ(allmon3_args(), "");
}

// A linked node's record in a statistics answer brings its callsign: no lookup of its own is needed.
TEST_F(Lookups, CallsignsInStatisticsRecordsSaveTheirLookups) {
  lookup_state().lookup_cache["2003"] = "KNOWN";
  server().answer(
      "/api/stats/2001", 200,
      stats_body({{"linkedNodes",
                   {{{"name", 2002}, {"callsign", "W1AW"}}, {{"name", "2003"}, {"callsign", "OTHER"}}}}}));
  EXPECT_EQ(remote_node_info("2001").linked, (Nodes{"2002", "2003"}));
  server().clear();
  EXPECT_EQ(lookup_callsign("2002"), "W1AW");
  EXPECT_EQ(lookup_callsign("2003"), "KNOWN");  // an entry already there stays
  EXPECT_TRUE(server().requests().empty());
}

// Records bring callsigns for the nodes kept of a list only, and the cache stays within its bound
// however many nodes pass through it.
TEST_F(Lookups, CallsignsFromRecordsStayWithinTheCachesBound) {
  auto answer_with_records = [](int first, int count) {
    json items = json::array();
    for (int n = first; n < first + count; ++n)
      items.push_back({{"name", n}, {"callsign", "C" + std::to_string(n)}});
    return stats_body({{"linkedNodes", items}});
  };
  server().answer("/api/stats/2001", 200, answer_with_records(100000, MAX_LINKED_NODES + 50));
  remote_node_info("2001");
  EXPECT_EQ(lookup_state().lookup_cache.size(), MAX_LINKED_NODES);
  EXPECT_EQ(lookup_state().lookup_cache.count(std::to_string(100000 + MAX_LINKED_NODES)), 0u);

  // Links that are not followed bring none.
  server().answer("/api/stats/2002", 200, answer_with_records(200000, 10));
  remote_node_info("2002", Links::ignored);
  EXPECT_EQ(lookup_state().lookup_cache.count("200000"), 0u);

  // A server that lists new nodes with every answer: the cache starts again before its bound.
  for (int round = 0; lookup_state().lookup_cache.size() + MAX_LINKED_NODES <= MAX_CACHED_CALLSIGNS;
       ++round) {
    const std::string node = std::to_string(3000 + round);
    server().answer("/api/stats/" + node, 200, answer_with_records(300000 + round * 100, MAX_LINKED_NODES));
    clock_.t += 60;  // a new budget window
    remote_node_info(node);
  }
  server().answer("/api/stats/2999", 200, answer_with_records(900000, MAX_LINKED_NODES));
  clock_.t += 60;
  remote_node_info("2999");
  EXPECT_LE(lookup_state().lookup_cache.size(), MAX_CACHED_CALLSIGNS);
  EXPECT_EQ(lookup_state().lookup_cache["900099"], "C900099");
}

// A callsign from any source keeps its first 32 characters (code points, not bytes).
TEST_F(Lookups, LongCallsignsAreCutTo32Characters) {
  std::string long_call;
  for (int i = 0; i < 5000; ++i) long_call += i % 2 ? "\xC3\xA9" : "W";  // W and e-acute in turn
  const std::string cut(utf8_prefix(long_call, 32));
  ASSERT_EQ(cut.size(), 48u);
  struct Case {
    const char* name;
    const char* allmon3;  // nullptr: not installed
    std::string directory;
    std::string stats;
  } cases[] = {
      {"allmon3", "", "[]", "{}"},
      {"directory", nullptr, json::array({{{"name", "2001"}, {"callsign", long_call}}}).dump(), "{}"},
      {"statistics", nullptr, "[]", json{{"callsign", long_call}}.dump()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server().clear();
    reset_lookup_state();
    edit_lookup_settings().allmon3_path.reset();
    if (c.allmon3) fake_allmon3("callsign: " + long_call + "\n");
    server().answer("/nodelist/nodelist-server.php?s=2001", 200, c.directory);
    server().answer("/api/stats/2001", 200, c.stats);
    EXPECT_EQ(lookup_callsign("2001"), cut);
    EXPECT_EQ(lookup_state().lookup_cache["2001"], cut);
  }
}

TEST_F(Lookups, CallsignAnswersStandForTheLifeOfTheProcess) {
  server().answer("/nodelist/nodelist-server.php?s=2001", 200, "[]");
  server().answer("/api/stats/2001", 404, "");
  EXPECT_EQ(lookup_callsign("2001"), "2001");
  server().answer("/nodelist/nodelist-server.php?s=2001", 200, R"([{"name":"2001","callsign":"LATE"}])");
  clock_.t += 1e6;
  EXPECT_EQ(lookup_callsign("2001"), "2001");
  EXPECT_EQ(server().requests().size(), 2u);  // directory and statistics, once

  EXPECT_EQ(lookup_callsign(""), "Unknown");
  EXPECT_EQ(lookup_state().lookup_cache.count(""), 0u);
  EXPECT_EQ(server().requests().size(), 2u);
}

// A service that could not answer (busy, failing, unreachable) leaves the node's number on screen
// only until it is asked again, ten minutes later: a node whose lookups failed at boot gets its
// callsign without a restart.
TEST_F(Lookups, ALookupThatCouldNotBeAskedIsAskedAgainTenMinutesLater) {
  const std::string dir = "/nodelist/nodelist-server.php", st = "/api/stats/2001";
  const struct {
    const char* name;
    int directory_status, stats_status;
    Nodes asked_again;  // the second round's requests
  } cases[] = {
      {"directory busy (429)", 429, 404, {dir, st}},
      {"directory failing (503)", 503, 404, {dir, st}},
      {"statistics failing, directory answered", 200, 500, {st}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server().clear();
    reset_lookup_state();
    server().answer(dir + "?s=2001", c.directory_status, "[]");
    server().answer(st, c.stats_status, "");
    const double start = clock_.t;
    EXPECT_EQ(lookup_callsign("2001"), "2001");
    server().clear();
    clock_.t = start + CALLSIGN_RETRY_AFTER - 1;
    EXPECT_EQ(lookup_callsign("2001"), "2001");
    EXPECT_TRUE(server().requests().empty());
    server().answer(dir + "?s=2001", 200, "[]");
    server().answer(st, 200, R"({"callsign":"FOUND"})");
    clock_.t = start + CALLSIGN_RETRY_AFTER;
    EXPECT_EQ(lookup_callsign("2001"), "FOUND");
    EXPECT_EQ(requested_paths(), c.asked_again);
  }
  // No connection at all: the same.
  server().clear();
  reset_lookup_state();
  edit_lookup_settings().stats_url = edit_lookup_settings().nodelist_url = "https://127.0.0.1:1";
  EXPECT_EQ(lookup_callsign("2002"), "2002");
  EXPECT_EQ(lookup_state().callsign_retry_at.count("2002"), 1u);
}

TEST_F(Lookups, RequestsCarryOnlyTheirOwnHeaderAndEncodeTheNode) {
  const std::string node = "20 01/&?\xc3\xa9";
  const std::string encoded = "20%2001%2F%26%3F%C3%A9";
  remote_node_info(node);
  EXPECT_EQ(lookup_callsign(node), node);  // no AllStarLink node: never asked
  lookup_callsign("2001");
  const auto requests = server().requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["path"], "/api/stats/" + encoded);
  EXPECT_EQ(requests[1]["path"], "/nodelist/nodelist-server.php");
  EXPECT_EQ(requests[1]["query"], "s=2001");
  EXPECT_EQ(requests[2]["path"], "/api/stats/2001");

  auto agents = [](const json& request) {
    Nodes found;
    for (const auto& h : request["headers"])
      if (h[0] == "user-agent") found.push_back(h[1]);
    return found;
  };
  EXPECT_EQ(agents(requests[0]), Nodes{"Ostrel-V2"});
  EXPECT_EQ(agents(requests[1]), Nodes{});
  EXPECT_EQ(agents(requests[2]), Nodes{});
  // One connection carries all three.
  EXPECT_EQ(requests[1]["conn"], requests[0]["conn"]);
  EXPECT_EQ(requests[2]["conn"], requests[0]["conn"]);
}

TEST_F(Lookups, UntrustedServersAreRefusedAndTheFailureCached) {
  struct Case {
    const char* cert;
    bool use_test_ca;
  } cases[] = {{"stranger", true}, {"wronghost", true}, {"server", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert);
    TlsServer other(c.cert);
    reset_lookup_state();
    edit_lookup_settings().stats_url = edit_lookup_settings().nodelist_url = other.base();
    if (!c.use_test_ca) edit_lookup_settings().ca_bundle.reset();
    other.answer("/api/stats/2001", 200, stats_body({{"keyed", true}, {"linkedNodes", {2002}}}));

    const RemoteInfo info = remote_node_info("2001");
    EXPECT_TRUE(info.linked.empty());
    EXPECT_FALSE(info.keyed);
    auto lines = debug_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[DEBUG] Remote stats lookup failed for 2001: ", 0), 0u);
    EXPECT_NE(lines[0].find("SSL"), std::string::npos) << lines[0];
    EXPECT_EQ(lookup_state().remote_stats_cache.count("2001"), 1u);
    remote_node_info("2001");
    EXPECT_TRUE(debug_lines().empty());

    EXPECT_EQ(lookup_callsign("2001"), "2001");
    lines = debug_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("[DEBUG] Node-directory lookup failed for 2001: ", 0), 0u);
    EXPECT_EQ(lines[1].rfind("[DEBUG] Status API lookup failed for 2001: ", 0), 0u);
    EXPECT_TRUE(other.requests().empty());
    edit_lookup_settings().ca_bundle = TestPki::get().file("ca.pem");
  }
}

// A listening socket that never accepts: TCP connects, the TLS handshake never completes.
struct SilentListener {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  SilentListener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("listener");
    port = ntohs(a.sin_port);
  }
  ~SilentListener() { close(fd); }
};

TEST_F(Lookups, SilentServersTimeOutAndTheFailureIsCached) {
  SilentListener silent;
  server().stall("/api/stats/2001", 60);
  for (const std::string& base : {server().base(), "https://127.0.0.1:" + std::to_string(silent.port)}) {
    SCOPED_TRACE(base);
    reset_lookup_state();
    edit_lookup_settings().stats_url = base;
    const RemoteInfo info = remote_node_info("2001");
    EXPECT_TRUE(info.linked.empty());
    const auto lines = debug_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[DEBUG] Remote stats lookup failed for 2001: ", 0), 0u);
    EXPECT_NE(lines[0].find("out"), std::string::npos) << lines[0];
    EXPECT_EQ(lookup_state().remote_stats_cache.count("2001"), 1u);
  }
}

TEST_F(Lookups, AnInterruptAbortsARequestAndCachesNothing) {
  install_interrupt_handler();
  server().stall("/api/stats/2001", 120);
  server().stall("/nodelist/nodelist-server.php", 120);
  struct Case {
    const char* name;
    const char* path;
    std::function<void()> call;
  } cases[] = {{"statistics", "/api/stats/2001", [] { remote_node_info("2001"); }},
               {"directory", "/nodelist/nodelist-server.php", [] { lookup_callsign("2001"); }}};
  // The parent watch's interrupt wakes a waiting request exactly as a SIGINT does.
  const std::pair<const char*, std::function<void()>> interrupts[] = {
      {"SIGINT", [] { kill(getpid(), SIGINT); }}, {"parent watch", [] { raise_program_interrupt(); }}};
  for (const auto& [how, interrupt] : interrupts) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(how) + ", " + c.name);
      clear_interrupts();
      server().clear();
      server().stall("/api/stats/2001", 120);
      server().stall("/nodelist/nodelist-server.php", 120);
      std::thread interrupter([&] {
        testing::eventually([&] { return server().count(c.path) > 0; });
        interrupt();
      });
      bool interrupted = false;
      try {
        c.call();
      } catch (const Interrupted&) {
        interrupted = true;
      }
      interrupter.join();
      EXPECT_TRUE(interrupted);
      EXPECT_TRUE(lookup_state().remote_stats_cache.empty());
      EXPECT_TRUE(lookup_state().lookup_cache.empty());
      // A later request is refused at once while the interrupt is pending.
      EXPECT_THROW(remote_node_info("2002"), Interrupted);
    }
  }
  clear_interrupts();
}

TEST_F(Lookups, TricklingAndOversizeAnswersFailAndAreCached) {
  // Each case's route is for node 2001; the call reads it and gives what the program would show.
  const std::string big_links = stats_body({{"linkedNodes", {2002}}});
  const std::string big_records = R"([{"name":"2001","callsign":"BIG"}])";
  struct Case {
    const char* name;
    std::function<void()> route;
    std::function<std::string()> call;
    std::string expected;
    std::string failure;  // start of the one failure line
    std::string reason;   // part of it
  } cases[] = {
      // Two bytes a second: well above curl's low-speed floor of 1 byte/s (an average over its
      // window, so a trickle at exactly 1 byte/s sits on the edge), below a complete answer in 10 s.
      {"statistics trickling two bytes a second",
       [&] { server().trickle("/api/stats/2001", 0.5, 200, big_links); },
       [] { return remote_node_info("2001").linked.empty() ? "none" : "linked"; }, "none",
       "[DEBUG] Remote stats lookup failed for 2001: ", "no complete answer within 10000 ms"},
      {"statistics answer over 1 MiB",
       [&] { server().answer_sized("/api/stats/2001", 200, big_links, 1024 * 1024 + 1); },
       [] { return remote_node_info("2001").linked.empty() ? "none" : "linked"; }, "none",
       "[DEBUG] Remote stats lookup failed for 2001: ", "larger than 1048576 bytes"},
      {"statistics answer of exactly 1 MiB",
       [&] { server().answer_sized("/api/stats/2001", 200, big_links, 1024 * 1024); },
       [] { return remote_node_info("2001").linked.empty() ? "none" : "linked"; }, "linked", "", ""},
      {"directory answer over 1 MiB",
       [&] { server().answer_sized("/nodelist/nodelist-server.php", 200, big_records, 4 * 1024 * 1024); },
       [] { return lookup_callsign("2001"); }, "2001",
       "[DEBUG] Node-directory lookup failed for 2001: ", "larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server().clear();
    reset_lookup_state();
    c.route();
    EXPECT_EQ(c.call(), c.expected);
    Nodes failures;
    for (const auto& line : debug_lines())
      if (line.find("lookup failed") != std::string::npos) failures.push_back(line);
    if (c.failure.empty()) {
      EXPECT_TRUE(failures.empty());
      continue;
    }
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].rfind(c.failure, 0), 0u) << failures[0];
    EXPECT_NE(failures[0].find(c.reason), std::string::npos) << failures[0];
    // Cached like any failed request: asking again sends nothing.
    const size_t sent = server().requests().size();
    c.call();
    EXPECT_EQ(server().requests().size(), sent);
    EXPECT_EQ(lookup_state().remote_stats_cache.size() + lookup_state().lookup_cache.size(), 1u);
  }
}

TEST_F(Lookups, ACycleWaitsAtMostTenSecondsOnLookups) {
  // Six direct nodes on a server that never answers: each request waits out its 3 s, so only
  // three or so fit into one cycle; the rest are skipped without caching anything.
  const Nodes direct = {"2001", "2002", "2003", "2004", "2005", "2006"};
  for (const auto& node : direct) server().stall("/api/stats/" + node, 60);
  expand_remote_nodes(direct, {});
  const size_t sent = server().requests().size();
  EXPECT_GE(sent, 2u);
  EXPECT_LE(sent, 4u);
  size_t skipped = 0;
  for (const auto& line : debug_lines())
    skipped += line.find("skipped for") != std::string::npos &&
               line.find("the cycle's 10 s for lookups are spent") != std::string::npos;
  EXPECT_GE(skipped, 2u);
  EXPECT_EQ(lookup_state().remote_stats_cache.size() + skipped, direct.size());

  // The next cycle asks the skipped nodes, and only those.
  server().clear();
  for (const auto& node : direct) server().answer("/api/stats/" + node, 200, stats_body({}));
  start_lookup_cycle();
  expand_remote_nodes(direct, {});
  EXPECT_EQ(server().requests().size(), skipped);
  EXPECT_EQ(lookup_state().remote_stats_cache.size(), direct.size());

  // A callsign lookup that no longer fits leaves no trace either.
  server().stall("/nodelist/nodelist-server.php", 60);
  for (const auto& node : direct) lookup_callsign(node);
  EXPECT_LT(lookup_state().lookup_cache.size(), direct.size());
  for (const auto& line : debug_lines())
    if (line.find("Callsign lookup skipped for ") != std::string::npos) {
      const std::string node = line.substr(line.find("for ") + 4, 4);
      EXPECT_EQ(lookup_state().lookup_cache.count(node), 0u) << line;
    }
}

TEST_F(Lookups, ABudgetRefusalRetriesOnlyTheStatisticsStep) {
  fake_allmon3("no callsign here\n");
  server().answer("/nodelist/nodelist-server.php", 404, "");
  server().answer("/api/stats/3001", 200, R"({"callsign":"TESTG"})");
  const double start = clock_.t;
  for (int i = 0; i < STATS_REQUEST_BUDGET; ++i) remote_node_info(std::to_string(2000 + i));
  server().clear();
  server().answer("/nodelist/nodelist-server.php", 404, "");
  server().answer("/api/stats/3001", 200, R"({"callsign":"TESTG"})");

  // Frame after frame while the budget is spent: allmon3 and the directory answered once.
  for (int frame = 0; frame < 20; ++frame) {
    clock_.t = start + 1 + frame * 0.25;
    EXPECT_EQ(lookup_callsign("3001"), "3001");
  }
  EXPECT_EQ(allmon3_args(), "--lookup 3001\n");
  EXPECT_EQ(server().count("/nodelist/nodelist-server.php"), 1u);
  EXPECT_EQ(server().count("/api/stats/3001"), 0u);
  EXPECT_EQ(lookup_state().lookup_cache.count("3001"), 0u);

  // Once the window allows, only the statistics step goes out, and its answer stands.
  clock_.t = start + STATS_BUDGET_WINDOW;
  EXPECT_EQ(lookup_callsign("3001"), "TESTG");
  EXPECT_EQ(requested_paths(), (Nodes{"/nodelist/nodelist-server.php", "/api/stats/3001"}));
  EXPECT_EQ(allmon3_args(), "--lookup 3001\n");
  EXPECT_EQ(lookup_callsign("3001"), "TESTG");
  EXPECT_EQ(server().requests().size(), 2u);
}

TEST_F(Lookups, StatisticsRequestsStayWithinTheServiceLimit) {
  server().answer("/api/stats/2000", 200, stats_body({{"keyed", true}, {"linkedNodes", {2100}}}));
  server().answer("/nodelist/nodelist-server.php", 200, "[]");
  server().answer("/api/stats/3001", 200, R"({"callsign":"TESTF"})");
  const double start = clock_.t;
  for (int i = 0; i < STATS_REQUEST_BUDGET; ++i) {
    clock_.t = start + i;  // spread over the window
    remote_node_info(std::to_string(2000 + i));
  }
  EXPECT_EQ(server().requests().size(), 30u);
  debug_lines();

  // Spent: nothing is sent, nothing stored, the last stored answer still serves.
  clock_.t = start + 45;
  EXPECT_EQ(remote_node_info("2031").linked, Nodes{});
  EXPECT_EQ(lookup_state().remote_stats_cache.count("2031"), 0u);
  const RemoteInfo stale = remote_node_info("2000");
  EXPECT_EQ(stale.linked, Nodes{"2100"});
  EXPECT_TRUE(stale.keyed);
  EXPECT_EQ(lookup_state().remote_stats_cache["2000"].expiry, start + REMOTE_STATS_TTL);
  EXPECT_EQ(lookup_callsign("3001"), "3001");
  EXPECT_EQ(lookup_state().lookup_cache.count("3001"), 0u);
  EXPECT_EQ(requested_paths().back(), "/nodelist/nodelist-server.php");  // not counted
  EXPECT_EQ(server().count("/api/stats/2031") + server().count("/api/stats/3001"), 0u);
  EXPECT_EQ(debug_lines(),
            (Nodes{"[DEBUG] Remote stats lookup skipped for 2031: request budget of 30 per 60 s spent",
                   "[DEBUG] Remote stats lookup skipped for 2000: request budget of 30 per 60 s spent",
                   "[DEBUG] Status API lookup skipped for 3001: request budget of 30 per 60 s spent"}));

  // 60 s after the first request one place is free again, and the skipped lookups go out.
  clock_.t = start + 60;
  remote_node_info("2031");
  EXPECT_EQ(server().count("/api/stats/2031"), 1u);
  EXPECT_EQ(lookup_state().remote_stats_cache.count("2031"), 1u);
  clock_.t = start + 61;
  EXPECT_EQ(lookup_callsign("3001"), "TESTF");
  EXPECT_EQ(lookup_state().lookup_cache["3001"], "TESTF");
}

// In a private network namespace whose one name server never answers, the C library's resolver
// waits 30 s per attempt and makes two. A request must end at its own connect deadline (3 s) or at
// the interrupt, long before that: when it returns, the name server has not yet seen the second
// attempt. Runs in a child, which the namespaces end with; gives the number of failed checks.
int silent_name_server_checks() {
  ostrel::testing::SilentNameServer dns;
  if (!dns.enter("timeout:30 attempts:2")) return 77;
  install_interrupt_handler();
  reset_lookup_state();
  edit_node_settings().node_number = "1234";
  edit_lookup_settings().ca_bundle.reset();  // no request gets as far as a certificate
  int failed = 0;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) std::fprintf(stderr, "%s\n", what.c_str());
    failed += !ok;
  };
  // A query carries the name and, after A, AAAA: one attempt is at most two queries.
  auto first_attempt_only = [&](const std::string& name) {
    const int seen = dns.queries(name);
    check(seen >= 1 && seen <= 2, name + ": " + std::to_string(seen) + " queries when the request returned");
  };

  edit_lookup_settings().stats_url = "https://deadline.ostrel.test";
  remote_node_info("2001");
  first_attempt_only("deadline.ostrel.test");
  check(lookup_state().remote_stats_cache.count("2001") == 1, "the failed request is not cached");

  edit_lookup_settings().stats_url = "https://interrupt.ostrel.test";
  start_lookup_cycle();
  std::thread interrupter([&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (dns.queries("interrupt.ostrel.test") == 0 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kill(getpid(), SIGINT);
  });
  bool interrupted = false;
  try {
    remote_node_info("2002");
  } catch (const Interrupted&) {
    interrupted = true;
  }
  first_attempt_only("interrupt.ostrel.test");
  interrupter.join();
  check(interrupted, "the interrupt did not end the request");
  std::fflush(stderr);
  return failed;
}

TEST(NameResolution, ASilentNameServerHoldsARequestNoLongerThanItsDeadlineOrTheInterrupt) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(silent_name_server_checks());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (see above)";
}

// Without a configured bundle: the system's certificate directory when Debian's ca-certificates
// fills it, else the bundle carried beside the program, else the TLS library's default.
TEST(CaTrust, SystemCertificatesFirstThenTheCarriedBundle) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    bool system_bundle, carried_bundle;
    const char* expected;  // "system", "carried" or "none"
  } cases[] = {
      {"both", true, true, "system"},
      {"board without ca-certificates", false, true, "carried"},
      {"no carried bundle", true, false, "system"},
      {"neither", false, false, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ostrel::testing::TempDir temp("ostrel-trust-");
    const fs::path root = temp.path();
    const fs::path system = root / "etc-ssl-certs", run = root / "run";
    fs::create_directories(system);
    fs::create_directories(run / "certs");
    if (c.system_bundle) std::ofstream(system / "ca-certificates.crt") << "x";
    if (c.carried_bundle) std::ofstream(run / "certs" / "ca-certificates.crt") << "x";
    const auto trust = default_ca_trust(system, run / "ostrel.bin");
    const std::string expected = std::string(c.expected) == "system" ? system.string()
                                 : std::string(c.expected) == "carried"
                                     ? (run / "certs" / "ca-certificates.crt").string()
                                     : "";
    EXPECT_EQ(trust.value_or(""), expected);
  }
}

// A directory of hashed certificates, as /etc/ssl/certs is, trusts exactly its certificates.
TEST(CaTrust, AHashedDirectoryTrustsItsCertificates) {
  namespace fs = std::filesystem;
  TlsServer server;
  server.answer("/ping", 200, "pong");
  for (const auto& [ca, trusted] : {std::pair{"ca.pem", true}, std::pair{"other-ca.pem", false}}) {
    SCOPED_TRACE(ca);
    const ostrel::testing::TempDir temp("ostrel-certs-");
    const fs::path dir = temp.path();
    fs::copy_file(TestPki::get().file(ca), dir / ca);
    ostrel::testing::run_checked({"openssl", "rehash", dir.string()});
    HttpsClient client(dir.string());
    HttpsRequest request{server.base() + "/ping", {}, "", 5.0};
    if (trusted) {
      const HttpsResponse response = client.get(request);
      EXPECT_EQ(response.status, 200);
      EXPECT_EQ(response.body, "pong");
    } else {
      EXPECT_THROW(client.get(request), HttpsError);
    }
  }
}

}  // namespace
}  // namespace ostrel
