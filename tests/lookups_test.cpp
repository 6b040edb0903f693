// The directory lookups against a real HTTPS server on 127.0.0.1, driven as the loop drives them:
// answers, caches, the scheduler's slots and budget, certificates, time-outs and the interrupt.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "clock.h"
#include "config.h"
#include "debug.h"
#include "event_loop.h"
#include "https_client.h"
#include "interrupt.h"
#include "local_directory.h"
#include "lookup_settings.h"
#include "lookups.h"
#include "text.h"
#include "support/silent_name_server.h"
#include "support/stepped_clock.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"

namespace ostrel {
namespace {

using nlohmann::json;
using ostrel::testing::SteppedClock;
using ostrel::testing::TestPki;
using ostrel::testing::TlsServer;
using Nodes = std::vector<std::string>;

constexpr const char* UNREACHABLE = "https://127.0.0.1:1";
const std::string DIRECTORY = "/nodelist/nodelist-server.php";

std::string stats_body(const json& data) { return json{{"stats", {{"data", data}}}}.dump(); }

// Runs the loop's sources, in short waits, until `done` (false after a generous bound).
bool drive(const std::function<bool()>& done,
           const std::vector<EventSource*>& sources = {&lookup_requests()}) {
  PollSet set;
  for (int round = 0; round < 3000; ++round) {
    if (done()) return true;
    run_sources_once(sources, program_clock().now() + 0.02, set);
  }
  return done();
}

// One round, so that what the calls queued starts, then the loop until every request has its
// answer (the steps that follow an answer included).
void settle() {
  PollSet set;
  run_sources_once({&lookup_requests()}, program_clock().now(), set);
  ASSERT_TRUE(drive([] { return lookups_in_flight() == 0; }));
}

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
    edit_node_settings().node_number = "1234";
    edit_lookup_settings().astdb_path = "";
    set_debug_enabled(true);
    ::testing::internal::CaptureStderr();
  }

  void TearDown() override {
    ::testing::internal::GetCapturedStderr();
    reset_lookup_state();
    set_program_clock(nullptr);
    set_debug_enabled(false);
  }

  // A case of its own: its lookups' state and the debug lines already written are forgotten (the
  // same failure is told once a minute).
  static void reset_case() {
    reset_lookup_state();
    set_debug_enabled(false);
    set_debug_enabled(true);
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
  static Nodes failure_lines() {
    Nodes failures;
    for (const auto& line : debug_lines())
      if (line.find("lookup failed") != std::string::npos) failures.push_back(line);
    return failures;
  }

  static Nodes requested_paths() {
    Nodes paths;
    for (const auto& r : server().requests()) paths.push_back(r["path"]);
    return paths;
  }

  void move_to(double t) { clock_.step(std::max(0.0, t - clock_.now())); }

  // The expansion once the requests it queues have their answers, hub level included.
  static std::pair<Nodes, Nodes> expand_settled(const Nodes& remotes, const Nodes& keyed = {}) {
    size_t asked = 0;
    do {
      asked = server().requests().size();
      expand_remote_nodes(remotes, keyed);
      settle();
    } while (server().requests().size() != asked);
    return expand_remote_nodes(remotes, keyed);
  }

  // The callsign once its lookup, if one was queued, has ended.
  static std::string callsign_settled(const std::string& node) {
    lookup_callsign(node);
    settle();
    return lookup_callsign(node);
  }

  static const RemoteStatsEntry& entry(const std::string& node) {
    return lookup_state().remote_stats_cache.at(node);
  }

  SteppedClock clock_;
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

TEST_F(Lookups, StatisticsAnswersReachTheExpansion) {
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

    // Nothing is known at first: the direct node alone, and its request queued.
    EXPECT_EQ(expand_remote_nodes({"2001"}, {}).first, Nodes{"2001"});
    settle();
    const double answered = clock_.now();
    Nodes expected = {"2001"};
    expected.insert(expected.end(), c.linked.begin(), c.linked.end());
    const auto [linked, keyed] = expand_remote_nodes({"2001"}, {});
    EXPECT_EQ(linked, expected);
    EXPECT_EQ(keyed, c.keyed ? Nodes{"2001"} : Nodes{});
    Nodes failures;
    for (const auto& line : debug_lines())
      if (line.find("Remote stats lookup failed for 2001: ") != std::string::npos) failures.push_back(line);
    EXPECT_EQ(failures.size(), c.fails ? 1u : 0u) << ::testing::PrintToString(failures);
    const RemoteStatsEntry& e = entry("2001");
    EXPECT_GT(e.expiry, answered + REMOTE_STATS_TTL - 1);
    EXPECT_LE(e.expiry, answered + REMOTE_STATS_TTL);
    EXPECT_EQ(e.linked, c.linked);
    EXPECT_EQ(e.keyed, c.keyed);
    EXPECT_EQ(server().count("/api/stats/2001"), 1u);
  }
}

TEST_F(Lookups, StatisticsAreAskedAtMostOncePer30Seconds) {
  server().answer("/api/stats/2001", 200, stats_body({{"linkedNodes", {2002}}}));
  server().answer("/api/stats/2003", 503, "");
  expand_settled({"2001", "2003"});
  EXPECT_EQ(server().count("/api/stats/2001"), 1u);
  EXPECT_EQ(server().count("/api/stats/2003"), 1u);

  const double expiry = std::min(entry("2001").expiry, entry("2003").expiry);
  move_to(expiry - 0.5);
  EXPECT_EQ(expand_settled({"2001", "2003"}).first, (Nodes{"2001", "2003", "2002"}));
  EXPECT_EQ(server().count("/api/stats/2001"), 1u);
  EXPECT_EQ(server().count("/api/stats/2003"), 1u);

  move_to(std::max(entry("2001").expiry, entry("2003").expiry));
  expand_settled({"2001", "2003"});
  EXPECT_EQ(server().count("/api/stats/2001"), 2u);
  EXPECT_EQ(server().count("/api/stats/2003"), 2u);

  const auto none = expand_settled({""});
  EXPECT_TRUE(none.first.empty());
  EXPECT_EQ(lookup_state().remote_stats_cache.count(""), 0u);
}

TEST_F(Lookups, ExpansionFollowsDirectNodesOneHubLevel) {
  server().answer("/api/stats/2001", 200, stats_body({{"keyed", false}, {"linkedNodes", {2005, 2002}}}));
  server().answer("/api/stats/2002", 200, stats_body({{"keyed", true}, {"linkedNodes", {2006}}}));
  server().answer("/api/stats/2005", 200, stats_body({{"keyed", true}, {"linkedNodes", {2007}}}));
  server().answer("/api/stats/2006", 200, stats_body({{"keyed", false}, {"linkedNodes", {2008}}}));

  const auto [linked, keyed] = expand_settled({"2001", "", "2001", "2002"}, {"2009", "2009"});
  EXPECT_EQ(linked, (Nodes{"2001", "2002", "2005", "2006"}));
  EXPECT_EQ(keyed, (Nodes{"2009", "2002", "2005"}));
  // The direct nodes first (two in flight at once, in either order), then the hub level.
  const Nodes paths = requested_paths();
  ASSERT_EQ(paths.size(), 4u);
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.begin() + 2),
            (std::set<std::string>{"/api/stats/2001", "/api/stats/2002"}));
  EXPECT_EQ(std::set<std::string>(paths.begin() + 2, paths.end()),
            (std::set<std::string>{"/api/stats/2005", "/api/stats/2006"}));

  // Within 30 s the expansion is served from the cache.
  clock_.step(1);
  EXPECT_EQ(expand_settled({"2001", "2002"}).second, (Nodes{"2002", "2005"}));
  EXPECT_EQ(server().requests().size(), 4u);
}

// A server that lists a huge hub or reshuffles its lists costs the cache no more than the
// expansion can use.
TEST_F(Lookups, TheStatisticsCacheKeepsOnlyWhatTheExpansionUses) {
  json hub = json::array();
  for (int n = 0; n < 5000; ++n) hub.push_back(10000 + n);
  server().answer("/api/stats/2001", 200, stats_body({{"linkedNodes", hub}}));
  expand_remote_nodes({"2001"}, {});
  settle();
  EXPECT_EQ(expand_remote_nodes({"2001"}, {}).first.size(), 1 + MAX_LINKED_NODES);
  EXPECT_EQ(entry("2001").linked.size(), MAX_LINKED_NODES);

  // A downstream node keeps its keyed state, not its list; as a direct node it is asked again.
  reset_lookup_state();
  server().clear();
  server().answer("/api/stats/2001", 200, stats_body({{"linkedNodes", {2002}}}));
  server().answer("/api/stats/2002", 200, stats_body({{"keyed", true}, {"linkedNodes", {2003}}}));
  EXPECT_EQ(expand_settled({"2001"}).second, Nodes{"2002"});
  EXPECT_TRUE(entry("2002").linked.empty());
  clock_.step(1);
  EXPECT_EQ(expand_settled({"2002"}).first, (Nodes{"2002", "2003"}));
  EXPECT_EQ(server().count("/api/stats/2002"), 2u);

  // New nodes at the budget's full pace: entries long expired go, so the cache stays bounded.
  reset_lookup_state();
  server().clear();
  size_t most = 0;
  for (int n = 0; n < 6 * STATS_REQUEST_BUDGET; ++n) {
    clock_.step(STATS_BUDGET_WINDOW / STATS_REQUEST_BUDGET);
    expand_remote_nodes({std::to_string(100000 + n)}, {});
    settle();
    most = std::max(most, lookup_state().remote_stats_cache.size());
  }
  EXPECT_EQ(server().requests().size(), 6u * STATS_REQUEST_BUDGET);
  EXPECT_LE(most, MAX_REMOTE_STATS_ENTRIES);
}

// A hub with more downstream nodes than the budget allows in a minute: the direct link keeps its
// list current, and the downstream nodes are asked in turn, so every one of them is asked.
TEST_F(Lookups, TheBudgetTakesLinksInTurnSoNoneStarves) {
  constexpr int DOWNSTREAM = 66;
  json hub = json::array();
  for (int n = 0; n < DOWNSTREAM; ++n) {
    hub.push_back(3001 + n);
    server().answer("/api/stats/" + std::to_string(3001 + n), 200, stats_body({{"keyed", n == 65}}));
  }
  server().answer("/api/stats/2001", 200, stats_body({{"linkedNodes", hub}}));
  const double start = clock_.now();
  size_t at_window_start = 0;
  for (int window = 0; window < 4; ++window) {
    for (double t = 0; t < STATS_BUDGET_WINDOW; t += 2) {
      move_to(start + window * STATS_BUDGET_WINDOW + t);
      const size_t linked = expand_remote_nodes({"2001"}, {}).first.size();
      if (window > 0 || t > 0) {
        EXPECT_EQ(linked, 1u + DOWNSTREAM) << "window " << window << " at " << t;
      }
      settle();
    }
    const size_t asked = server().requests().size();
    EXPECT_LE(asked - at_window_start, static_cast<size_t>(STATS_REQUEST_BUDGET)) << "window " << window;
    at_window_start = asked;
  }
  std::set<std::string> asked;
  for (const auto& path : requested_paths()) asked.insert(path);
  EXPECT_EQ(asked.size(), 1u + DOWNSTREAM);
  EXPECT_GE(server().count("/api/stats/2001"), 4u);  // first of all, whenever a place frees
}

// A refresh that gets no answer leaves the node's last answer in place, until three times its
// lifetime has passed since it came.
TEST_F(Lookups, TheLastAnswerOutlivesFailedRefreshesForThreeLifetimes) {
  const std::string path = "/api/stats/2001";
  struct Case {
    const char* name;
    std::function<void()> fail;
  } cases[] = {
      {"busy (429)", [&] { server().answer(path, 429, ""); }},
      {"failing (503)", [&] { server().answer(path, 503, ""); }},
      {"silent", [&] { server().stall(path, 60); }},
      {"unreachable", [&] { edit_lookup_settings().stats_url = UNREACHABLE; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server().clear();
    reset_lookup_state();
    edit_lookup_settings().stats_url = server().base();
    server().answer(path, 200, stats_body({{"keyed", true}, {"linkedNodes", {2002}}}));
    const std::pair<Nodes, Nodes> good = {{"2001", "2002"}, {"2001"}};
    EXPECT_EQ(expand_settled({"2001"}), good);
    const double kept_until = entry("2001").kept_until;
    c.fail();
    for (int refresh = 1; refresh <= 2; ++refresh) {
      SCOPED_TRACE(refresh);
      move_to(entry("2001").expiry);
      const size_t asked = server().count(path);
      EXPECT_EQ(expand_remote_nodes({"2001"}, {}), good);
      // A silent server's request runs into its time-out once the clock has moved on.
      PollSet set;
      run_sources_once({&lookup_requests()}, clock_.now(), set);
      drive([&] { return lookups_in_flight() == 0 || server().count(path) > asked; });
      clock_.step(HTTPS_TOTAL_TIMEOUT);
      settle();
      EXPECT_EQ(expand_remote_nodes({"2001"}, {}), good);
    }
    EXPECT_LT(clock_.now(), kept_until);
    move_to(kept_until);
    EXPECT_EQ(expand_remote_nodes({"2001"}, {}), (std::pair<Nodes, Nodes>{{"2001"}, {}}));
  }
}

// The loop's wait goes on while a server holds its requests: the calls answer at once, every other
// source is served, and no more than two requests are in flight.
TEST_F(Lookups, ASlowServerNeverHoldsTheCallerOrTheLoop) {
  const Nodes direct = {"2001", "2002", "2003", "2004", "2005", "2006"};
  for (const auto& node : direct) server().stall("/api/stats/" + node, 60);
  server().stall(DIRECTORY, 60);

  struct Pipe final : EventSource {
    int fds[2] = {-1, -1};
    size_t slot = 0, bytes = 0;
    Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0); }
    ~Pipe() override {
      close(fds[0]);
      close(fds[1]);
    }
    void prepare(PollSet& set) override { slot = set.watch(fds[0], POLLIN); }
    void advance(const PollSet& set, double) override {
      char buffer[16];
      if (set.revents(slot) & POLLIN) bytes += std::max<ssize_t>(0, read(fds[0], buffer, sizeof buffer));
    }
  } pipe;
  const std::vector<EventSource*> loop = {&pipe, &lookup_requests()};

  EXPECT_EQ(expand_remote_nodes(direct, {}).first, direct);
  for (const auto& node : direct) EXPECT_EQ(lookup_callsign(node), node);
  ASSERT_TRUE(drive([] { return server().requests().size() == 2; }, loop));
  for (int byte = 1; byte <= 3; ++byte) {
    ASSERT_EQ(write(pipe.fds[1], "x", 1), 1);
    ASSERT_TRUE(drive([&] { return pipe.bytes == static_cast<size_t>(byte); }, loop));
    EXPECT_EQ(expand_remote_nodes(direct, {}).first, direct);
    EXPECT_EQ(lookup_callsign("2001"), "2001");
  }
  EXPECT_EQ(lookups_in_flight(), 2u);
  EXPECT_EQ(server().requests().size(), 2u);
  EXPECT_TRUE(lookup_state().remote_stats_cache.empty());

  // Their time-outs are on the program clock: moved past them, the next two go out.
  clock_.step(3);
  ASSERT_TRUE(drive([] { return server().requests().size() == 4; }, loop));
  EXPECT_EQ(lookups_in_flight(), 2u);
  EXPECT_EQ(lookup_state().remote_stats_cache.size(), 2u);
  const Nodes failures = failure_lines();
  EXPECT_EQ(failures.size(), 2u);
  for (const auto& line : failures)
    EXPECT_NE(line.find("Timeout: no data for 3000 ms"), std::string::npos) << line;
}

struct CallsignCase {
  const char* name;
  int directory_status;
  std::string directory;
  int stats_status;
  std::string stats;
  std::string callsign;
  Nodes paths;
  Nodes debug_prefixes;
};

TEST_F(Lookups, CallsignComesFromTheDirectoryThenTheStatistics) {
  const std::string st = "/api/stats/2001";
  const std::string dir_fail = "[DEBUG] Node-directory lookup failed for 2001: ";
  const std::string st_fail = "[DEBUG] Status API lookup failed for 2001: ";
  const CallsignCase cases[] = {
      {"numeric name", 200, R"([{"name":2001,"callsign":"TESTN"}])", 200, "{}", "TESTN", {DIRECTORY}, {}},
      {"directory skips blank callsign",
       200,
       R"([{"name":"2002","callsign":"OTHER"},{"name":"2001","callsign":"   "},)"
       R"({"name":"2001","callsign":"TESTB "}])",
       200,
       "{}",
       "TESTB",
       {DIRECTORY},
       {}},
      {"statistics callsign",
       200,
       R"([{"name":"2002","callsign":"OTHER"}])",
       200,
       R"({"callsign":"TESTD"})",
       "TESTD",
       {DIRECTORY, st},
       {}},
      {"statistics call, not trimmed",
       404,
       "",
       200,
       R"({"callsign":"","call":" TESTE"})",
       " TESTE",
       {DIRECTORY, st},
       {}},
      {"directory not a list, call a number",
       200,
       R"({"name":"2001"})",
       200,
       R"({"call":4711})",
       "4711",
       {DIRECTORY, st},
       {}},
      {"directory not JSON, statistics 404", 200, "<html>", 404, "", "2001", {DIRECTORY, st}, {dir_fail}},
      {"callsign not text, statistics a list",
       200,
       R"([{"name":"2001","callsign":5}])",
       200,
       "[1]",
       "2001",
       {DIRECTORY, st},
       {dir_fail, st_fail}},
      {"record not an object", 200, R"([7])", 200, "{}", "2001", {DIRECTORY, st}, {dir_fail}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server().clear();
    reset_lookup_state();
    server().answer(DIRECTORY + "?s=2001", c.directory_status, c.directory);
    server().answer(st, c.stats_status, c.stats);

    EXPECT_EQ(lookup_callsign("2001"), "2001");  // at once, and queued
    settle();
    EXPECT_EQ(lookup_callsign("2001"), c.callsign);
    EXPECT_EQ(lookup_state().lookup_cache["2001"], c.callsign);
    EXPECT_EQ(requested_paths(), c.paths);
    const Nodes failures = failure_lines();
    ASSERT_EQ(failures.size(), c.debug_prefixes.size());
    for (size_t i = 0; i < failures.size(); ++i)
      EXPECT_EQ(failures[i].rfind(c.debug_prefixes[i], 0), 0u) << failures[i];
  }
}

// ASL3's own node directory answers first, without a request; what it lacks goes on to the services.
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
  server().answer(DIRECTORY + "?s=2002", 200, R"([{"name":"2002","callsign":"FROMNET"}])");

  for (const char* node : {"2000", "2001", "20030"}) EXPECT_EQ(lookup_callsign(node), node);
  PollSet set;
  run_sources_once({&lookup_requests()}, clock_.now(), set);
  EXPECT_EQ(lookups_in_flight(), 0u);
  EXPECT_EQ(lookup_callsign("2000"), "W1AW");  // trailing blanks go
  EXPECT_EQ(lookup_callsign("2001"), "KD2ABC");
  EXPECT_EQ(lookup_callsign("20030"), "N0CALL");
  EXPECT_TRUE(server().requests().empty());
  EXPECT_EQ(callsign_settled("2002"), "FROMNET");  // an empty callsign is no answer

  // A new file is read once its modification time changed and a minute has passed.
  std::ofstream(astdb) << "2003|NEWER|x|y\n";
  std::filesystem::last_write_time(astdb, std::filesystem::last_write_time(astdb) + std::chrono::seconds(5));
  server().answer(DIRECTORY + "?s=2003", 200, "[]");
  server().answer("/api/stats/2003", 404, "");
  EXPECT_EQ(callsign_settled("2003"), "2003");
  reset_lookup_state();
  EXPECT_EQ(callsign_settled("2003"), "NEWER");

  // Missing or turned off: no answer, one debug line for the missing file.
  reset_lookup_state();
  debug_lines();
  edit_lookup_settings().astdb_path = (dir.path() / "absent.txt").string();
  server().answer(DIRECTORY + "?s=2004", 200, R"([{"name":"2004","callsign":"NET4"}])");
  EXPECT_EQ(callsign_settled("2004"), "NET4");
  auto local_lines = [](const Nodes& lines) {
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.find("Local directory") != std::string::npos; });
  };
  Nodes lines = debug_lines();
  EXPECT_EQ(local_lines(lines), 1) << ::testing::PrintToString(lines);
  edit_lookup_settings().astdb_path = "";
  server().answer(DIRECTORY + "?s=2005", 200, R"([{"name":"2005","callsign":"NET5"}])");
  EXPECT_EQ(callsign_settled("2005"), "NET5");
  lines = debug_lines();
  EXPECT_EQ(local_lines(lines), 0) << ::testing::PrintToString(lines);
}

// The file as the node's updater leaves it on the way: whole, cut short while it is written,
// replaced by something unreadable, whole again. Each look at it (a minute apart) indexes it anew;
// a lookup answers only from whole lines of the file as it is, never a callsign cut short.
TEST_F(Lookups, TheLocalDirectoryAnswersOnlyFromWholeLinesOfTheFileAsItIs) {
  ostrel::testing::TempDir dir;
  const std::string astdb = (dir.path() / "astdb.txt").string();
  edit_lookup_settings().astdb_path = astdb;
  using Answer = std::optional<std::string>;
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: the path is a directory
    Answer w2000, w2001;              // the callsigns of 2000 and 2001
  } cases[] = {
      {"whole", "2000|W1AW|ARRL HQ|x\n2001|KD2ABC|Hub|y\n", "W1AW", "KD2ABC"},
      {"cut within the last callsign", "2000|W1AW|ARRL HQ|x\n2001|KD2A", "W1AW", std::nullopt},
      {"cut at the end of the last callsign", "2000|W1AW|ARRL HQ|x\n2001|KD2ABC", "W1AW", std::nullopt},
      {"cut after the last callsign's bar", "2000|W1AW|ARRL HQ|x\n2001|KD2ABC|", "W1AW", "KD2ABC"},
      {"unreadable", std::nullopt, std::nullopt, std::nullopt},
      {"whole again, new callsigns", "2000|W1NEW|ARRL HQ|x\n2001|KD2NEW|Hub|y\n", "W1NEW", "KD2NEW"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(astdb);
    if (c.text)
      std::ofstream(astdb) << *c.text;
    else
      std::filesystem::create_directory(astdb);
    clock_.step(ASTDB_RECHECK);
    EXPECT_EQ(callsign_from_local_directory("2000"), c.w2000);
    EXPECT_EQ(callsign_from_local_directory("2001"), c.w2001);
  }
}

// EchoLink nodes and callsign-named connections are unknown to the services: they are never asked,
// and show by their names.
TEST_F(Lookups, LinksThatAreNoAllStarLinkNodesAreNeverLookedUp) {
  for (const char* name : {"3889266", "WD5M-P"}) EXPECT_EQ(callsign_settled(name), name);
  server().answer("/api/stats/2001", 200, stats_body({{"linkedNodes", {2002}}}));
  const auto [remotes, keyed] = expand_settled({"3889266", "WD5M-P", "2001"}, {"3889266"});
  EXPECT_EQ(remotes, (Nodes{"3889266", "WD5M-P", "2001", "2002"}));
  EXPECT_EQ(keyed, (Nodes{"3889266"}));
  EXPECT_EQ(requested_paths(), (Nodes{"/api/stats/2001", "/api/stats/2002"}));
}

// Private nodes (below 2000) are unknown to the public services: never asked there, whatever links
// them; the local directory may name them.
TEST_F(Lookups, PrivateNodesAreNeverAskedAtThePublicServices) {
  ostrel::testing::TempDir dir;
  edit_lookup_settings().astdb_path = dir.file("astdb.txt", "1999|N0PRIV|Club|Here\n2000|W1AW|ARRL HQ|x\n");
  server().answer("/api/stats/2001", 200, stats_body({{"linkedNodes", {1001, 2002}}}));
  for (const auto& [node, callsign] : std::vector<std::pair<std::string, std::string>>{
           {"1999", "N0PRIV"}, {"1001", "1001"}, {"999", "999"}, {"2000", "W1AW"}})
    EXPECT_EQ(callsign_settled(node), callsign) << node;
  const auto [remotes, keyed] = expand_settled({"1999", "2001"}, {"1999"});
  EXPECT_EQ(remotes, (Nodes{"1999", "2001", "1001", "2002"}));
  EXPECT_EQ(keyed, (Nodes{"1999"}));
  EXPECT_EQ(requested_paths(), (Nodes{"/api/stats/2001", "/api/stats/2002"}));
}

// A private node that the local directory lacks shows as its number until the directory has it: the
// operator adds it by hand, or ASL3's updater rewrites the file, while the program runs. A public
// node's "no callsign" stands as before.
TEST_F(Lookups, APrivateNodeAddedToTheLocalDirectoryIsShownOnceTheFileChanges) {
  ostrel::testing::TempDir dir;
  const std::string astdb = dir.file("astdb.txt", "2000|W1AW|ARRL HQ|x\n");
  edit_lookup_settings().astdb_path = astdb;
  server().answer(DIRECTORY + "?s=2003", 200, "[]");
  server().answer("/api/stats/2003", 404, "");
  EXPECT_EQ(lookup_callsign("1998"), "1998");
  EXPECT_EQ(callsign_settled("2003"), "2003");

  std::ofstream(astdb, std::ios::app) << "1998|W1AAA|test node|here\n2003|N0NEW|x|y\n";
  std::filesystem::last_write_time(astdb, std::filesystem::last_write_time(astdb) + std::chrono::seconds(5));
  EXPECT_EQ(lookup_callsign("1998"), "1998") << "the file is looked at once a minute";
  clock_.step(ASTDB_RECHECK);
  EXPECT_EQ(lookup_callsign("1998"), "W1AAA");
  EXPECT_EQ(lookup_callsign("2003"), "2003");

  // Unchanged, the file is not read again for a node it still lacks.
  EXPECT_EQ(lookup_callsign("1997"), "1997");
  const std::uint64_t version = local_directory_version();
  clock_.step(ASTDB_RECHECK);
  EXPECT_EQ(lookup_callsign("1997"), "1997");
  EXPECT_EQ(local_directory_version(), version);
}

// A linked node's record in a statistics answer brings its callsign: no lookup of its own is needed.
TEST_F(Lookups, CallsignsInStatisticsRecordsSaveTheirLookups) {
  lookup_state().lookup_cache["2003"] = "KNOWN";
  server().answer(
      "/api/stats/2001", 200,
      stats_body({{"linkedNodes",
                   {{{"name", 2002}, {"callsign", "W1AW"}}, {{"name", "2003"}, {"callsign", "OTHER"}}}}}));
  expand_remote_nodes({"2001"}, {});
  settle();
  EXPECT_EQ(lookup_callsign("2002"), "W1AW");
  EXPECT_EQ(lookup_callsign("2003"), "KNOWN");  // an entry already there stays
  EXPECT_EQ(requested_paths(), Nodes{"/api/stats/2001"});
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
  auto ask = [](const std::string& node) {
    expand_remote_nodes({node}, {});
    settle();
  };
  server().answer("/api/stats/2001", 200, answer_with_records(100000, MAX_LINKED_NODES + 50));
  ask("2001");
  EXPECT_EQ(lookup_state().lookup_cache.size(), MAX_LINKED_NODES);
  EXPECT_EQ(lookup_state().lookup_cache.count(std::to_string(100000 + MAX_LINKED_NODES)), 0u);

  // Links that are not followed bring none.
  reset_lookup_state();
  server().answer("/api/stats/2001", 200, stats_body({{"linkedNodes", {2002}}}));
  server().answer("/api/stats/2002", 200, answer_with_records(200000, 10));
  expand_settled({"2001"});
  EXPECT_EQ(lookup_state().lookup_cache.count("200000"), 0u);

  // A server that lists new nodes with every answer: the cache starts again before its bound.
  for (int round = 0; lookup_state().lookup_cache.size() + MAX_LINKED_NODES <= MAX_CACHED_CALLSIGNS;
       ++round) {
    const std::string node = std::to_string(3000 + round);
    server().answer("/api/stats/" + node, 200, answer_with_records(300000 + round * 100, MAX_LINKED_NODES));
    clock_.step(60);  // a new budget window
    ask(node);
  }
  server().answer("/api/stats/2999", 200, answer_with_records(900000, MAX_LINKED_NODES));
  clock_.step(60);
  ask("2999");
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
    std::string directory;
    std::string stats;
  } cases[] = {
      {"directory", json::array({{{"name", "2001"}, {"callsign", long_call}}}).dump(), "{}"},
      {"statistics", "[]", json{{"callsign", long_call}}.dump()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server().clear();
    reset_lookup_state();
    server().answer(DIRECTORY + "?s=2001", 200, c.directory);
    server().answer("/api/stats/2001", 200, c.stats);
    EXPECT_EQ(callsign_settled("2001"), cut);
    EXPECT_EQ(lookup_state().lookup_cache["2001"], cut);
  }
}

TEST_F(Lookups, CallsignAnswersStandForTheLifeOfTheProcess) {
  server().answer(DIRECTORY + "?s=2001", 200, "[]");
  server().answer("/api/stats/2001", 404, "");
  EXPECT_EQ(callsign_settled("2001"), "2001");
  server().answer(DIRECTORY + "?s=2001", 200, R"([{"name":"2001","callsign":"LATE"}])");
  clock_.step(1e6);
  EXPECT_EQ(callsign_settled("2001"), "2001");
  EXPECT_EQ(server().requests().size(), 2u);  // directory and statistics, once

  EXPECT_EQ(callsign_settled(""), "Unknown");
  EXPECT_EQ(lookup_state().lookup_cache.count(""), 0u);
  EXPECT_EQ(server().requests().size(), 2u);
}

// A service that could not answer (busy, failing, unreachable) leaves the node's number on screen
// only until it is asked again, ten minutes later: a node whose lookups failed at boot gets its
// callsign without a restart.
TEST_F(Lookups, ALookupThatCouldNotBeAskedIsAskedAgainTenMinutesLater) {
  const std::string st = "/api/stats/2001";
  const struct {
    const char* name;
    int directory_status, stats_status;
    Nodes asked_again;  // the second round's requests
  } cases[] = {
      {"directory busy (429)", 429, 404, {DIRECTORY, st}},
      {"directory failing (503)", 503, 404, {DIRECTORY, st}},
      {"statistics failing, directory answered", 200, 500, {st}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server().clear();
    reset_lookup_state();
    server().answer(DIRECTORY + "?s=2001", c.directory_status, "[]");
    server().answer(st, c.stats_status, "");
    EXPECT_EQ(callsign_settled("2001"), "2001");
    const double retry = lookup_state().callsign_retry_at.at("2001");
    EXPECT_GE(retry, clock_.now() + CALLSIGN_RETRY_AFTER - 5);
    server().clear();
    move_to(retry - 1);
    EXPECT_EQ(callsign_settled("2001"), "2001");
    EXPECT_TRUE(server().requests().empty());
    server().answer(DIRECTORY + "?s=2001", 200, "[]");
    server().answer(st, 200, R"({"callsign":"FOUND"})");
    move_to(retry);
    EXPECT_EQ(callsign_settled("2001"), "FOUND");
    EXPECT_EQ(requested_paths(), c.asked_again);
  }
  // No connection at all: the same.
  server().clear();
  reset_lookup_state();
  edit_lookup_settings().stats_url = edit_lookup_settings().nodelist_url = UNREACHABLE;
  EXPECT_EQ(callsign_settled("2002"), "2002");
  EXPECT_EQ(lookup_state().callsign_retry_at.count("2002"), 1u);
}

// A board without a clock battery starts in 1970, or at the time it last saved: until the kernel
// counts its clock as synchronised, no request goes out (a certificate's dates would refuse it) and
// nothing fails. The queued lookups go out once it is.
TEST_F(Lookups, RequestsWaitForTheClocksSynchronisationQueuedNotFailed) {
  server().answer(DIRECTORY + "?s=2001", 200, R"([{"name":"2001","callsign":"TESTA"}])");
  server().answer("/api/stats/2001", 200, stats_body({{"keyed", true}, {"linkedNodes", {"2002"}}}));
  server().answer("/api/stats/2002", 200, stats_body({{"keyed", false}}));
  clock_.synced = false;
  const double start = clock_.now();
  PollSet set;
  for (int round = 0; round < 40; ++round) {
    EXPECT_EQ(lookup_callsign("2001"), "2001");
    EXPECT_EQ(expand_remote_nodes({"2001"}, {}), std::make_pair(Nodes{"2001"}, Nodes{}));
    run_sources_once({&lookup_requests()}, clock_.now() + 0.02, set);
    clock_.step(CALLSIGN_RETRY_AFTER / 10);  // an hour in all
  }
  EXPECT_TRUE(server().requests().empty());
  EXPECT_EQ(lookups_in_flight(), 0u);
  EXPECT_TRUE(lookup_state().lookup_cache.empty()) << "a held lookup is no answer";
  EXPECT_TRUE(lookup_state().remote_stats_cache.empty());
  const Nodes lines = debug_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[DEBUG] Lookups wait for the system clock to be synchronised"),
            1);

  // Synchronised: within a second the queued requests go out, and their answers are used.
  clock_.synced = true;
  EXPECT_TRUE(drive([] { return lookup_state().lookup_cache.count("2001") && lookups_in_flight() == 0; }));
  EXPECT_EQ(lookup_callsign("2001"), "TESTA");
  EXPECT_EQ(expand_settled({"2001"}), std::make_pair(Nodes{"2001", "2002"}, Nodes{"2001"}));
  EXPECT_TRUE(failure_lines().empty());
  EXPECT_GT(clock_.now(), start);
  // Not synchronised again (its error grown too large): the requests wait again.
  clock_.synced = false;
  server().clear();
  EXPECT_EQ(lookup_callsign("2003"), "2003");
  clock_.step(REMOTE_STATS_TTL * 4);
  expand_remote_nodes({"2001"}, {});
  for (int round = 0; round < 10; ++round) run_sources_once({&lookup_requests()}, clock_.now() + 0.02, set);
  EXPECT_TRUE(server().requests().empty());
}

TEST_F(Lookups, RequestsCarryOnlyTheirOwnHeaderAndEncodeTheNode) {
  const std::string node = "20 01/&?\xc3\xa9";
  const std::string encoded = "20%2001%2F%26%3F%C3%A9";
  // Asked here as the doctor asks, since the lookups ask only about AllStarLink nodes.
  ask_public_services(node);
  EXPECT_EQ(callsign_settled(node), node);  // no AllStarLink node: never asked
  callsign_settled("2001");
  const auto requests = server().requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0]["path"], "/api/stats/" + encoded);
  EXPECT_EQ(requests[1]["path"], DIRECTORY);
  EXPECT_EQ(requests[1]["query"], "s=20%2001%2F%26%3F%C3%A9");
  EXPECT_EQ(requests[2]["path"], DIRECTORY);
  EXPECT_EQ(requests[2]["query"], "s=2001");
  EXPECT_EQ(requests[3]["path"], "/api/stats/2001");

  auto agents = [](const json& request) {
    Nodes found;
    for (const auto& h : request["headers"])
      if (h[0] == "user-agent") found.push_back(h[1]);
    return found;
  };
  EXPECT_EQ(agents(requests[0]), Nodes{"Ostrel-V2"});
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(agents(requests[i]), Nodes{}) << i;
  // One connection carries all of them, one after another.
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(requests[i]["conn"], requests[0]["conn"]) << i;
}

TEST_F(Lookups, UntrustedServersAreRefusedAndTheFailureCached) {
  struct Case {
    const char* cert;
    bool use_test_ca;
  } cases[] = {{"stranger", true}, {"wronghost", true}, {"server", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert);
    TlsServer other(c.cert);
    reset_case();
    edit_lookup_settings().stats_url = edit_lookup_settings().nodelist_url = other.base();
    if (!c.use_test_ca) edit_lookup_settings().ca_bundle.reset();
    other.answer("/api/stats/2001", 200, stats_body({{"keyed", true}, {"linkedNodes", {2002}}}));

    EXPECT_EQ(expand_settled({"2001"}), (std::pair<Nodes, Nodes>{{"2001"}, {}}));
    auto lines = debug_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[DEBUG] Remote stats lookup failed for 2001: ", 0), 0u);
    EXPECT_NE(lines[0].find("SSL"), std::string::npos) << lines[0];
    EXPECT_EQ(lookup_state().remote_stats_cache.count("2001"), 1u);
    expand_settled({"2001"});
    EXPECT_TRUE(debug_lines().empty());

    EXPECT_EQ(callsign_settled("2001"), "2001");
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

TEST_F(Lookups, SilentServersTimeOutOnTheProgramClockAndTheFailureIsCached) {
  SilentListener silent;
  server().stall("/api/stats/2001", 60);
  struct Case {
    std::string base;
    bool reaches_server;
    const char* reason;
  } cases[] = {
      {server().base(), true, "Timeout: no data for 3000 ms"},
      {"https://127.0.0.1:" + std::to_string(silent.port), false, "Timeout: not connected within 3000 ms"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    server().clear();
    server().stall("/api/stats/2001", 60);
    reset_case();
    edit_lookup_settings().stats_url = c.base;
    expand_remote_nodes({"2001"}, {});
    PollSet set;
    run_sources_once({&lookup_requests()}, clock_.now(), set);
    if (c.reaches_server) {
      ASSERT_TRUE(drive([] { return server().count("/api/stats/2001") == 1; }));
    }
    EXPECT_EQ(lookups_in_flight(), 1u);
    clock_.step(3);
    settle();
    EXPECT_EQ(expand_remote_nodes({"2001"}, {}).first, Nodes{"2001"});
    const auto lines = debug_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string("[DEBUG] Remote stats lookup failed for 2001: ") + c.reason);
    EXPECT_EQ(lookup_state().remote_stats_cache.count("2001"), 1u);
  }
}

TEST_F(Lookups, AnInterruptEndsTheWaitAndCachesNothing) {
  install_interrupt_handler();
  struct Case {
    const char* name;
    const char* path;
    std::function<void()> wait;
  } cases[] = {
      {"the loop's statistics request", "/api/stats/2001",
       [] {
         expand_remote_nodes({"2001"}, {});
         drive([] { return false; });
       }},
      {"the loop's callsign lookup", DIRECTORY.c_str(),
       [] {
         lookup_callsign("2001");
         drive([] { return false; });
       }},
      {"the doctor's blocking request", "/api/stats/2001", [] { ask_public_services("2001"); }},
  };
  // The parent watch's interrupt wakes the wait exactly as a SIGINT does.
  const std::pair<const char*, std::function<void()>> interrupts[] = {
      {"SIGINT", [] { kill(getpid(), SIGINT); }}, {"parent watch", [] { raise_program_interrupt(); }}};
  for (const auto& [how, interrupt] : interrupts) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(how) + ", " + c.name);
      clear_interrupts();
      server().clear();
      reset_lookup_state();
      server().stall("/api/stats/2001", 120);
      server().stall(DIRECTORY, 120);
      std::thread interrupter([&] {
        testing::eventually([&] { return server().count(c.path) > 0; });
        interrupt();
      });
      bool interrupted = false;
      try {
        c.wait();
      } catch (const Interrupted&) {
        interrupted = true;
      }
      interrupter.join();
      EXPECT_TRUE(interrupted);
      EXPECT_TRUE(lookup_state().remote_stats_cache.empty());
      EXPECT_TRUE(lookup_state().lookup_cache.empty());
      // While the interrupt is pending, a blocking request is refused at once.
      EXPECT_THROW(ask_public_services("2002"), Interrupted);
    }
  }
  clear_interrupts();
}

TEST_F(Lookups, TricklingAndOversizeAnswersFailAndAreCached) {
  // Each case's route is for node 2001; the call reads it and gives what the program would show.
  const std::string big_links = stats_body({{"linkedNodes", {2002}}});
  const std::string big_records = R"([{"name":"2001","callsign":"BIG"}])";
  auto linked = [] {
    expand_remote_nodes({"2001"}, {});
    settle();
    return entry("2001").linked.empty() ? "none" : "linked";
  };
  struct Case {
    const char* name;
    std::function<void()> route;
    std::function<std::string()> call;
    std::string expected;
    std::string failure;  // start of the one failure line
    std::string reason;   // part of it
  } cases[] = {
      // A byte every half second keeps the request alive, but not past its total time.
      {"statistics trickling two bytes a second",
       [&] { server().trickle("/api/stats/2001", 0.5, 200, big_links); }, linked, "none",
       "[DEBUG] Remote stats lookup failed for 2001: ", "no complete answer within 10000 ms"},
      {"statistics answer over 1 MiB",
       [&] { server().answer_sized("/api/stats/2001", 200, big_links, 1024 * 1024 + 1); }, linked, "none",
       "[DEBUG] Remote stats lookup failed for 2001: ", "larger than 1048576 bytes"},
      {"statistics answer of exactly 1 MiB",
       [&] { server().answer_sized("/api/stats/2001", 200, big_links, 1024 * 1024); }, linked, "linked", "",
       ""},
      {"directory answer over 1 MiB",
       [&] { server().answer_sized(DIRECTORY, 200, big_records, 4 * 1024 * 1024); },
       [] { return callsign_settled("2001"); }, "2001",
       "[DEBUG] Node-directory lookup failed for 2001: ", "larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server().clear();
    reset_case();
    c.route();
    EXPECT_EQ(c.call(), c.expected);
    const Nodes failures = failure_lines();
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

// A callsign lookup whose statistics step finds the budget spent waits for a place; the steps
// before it are not asked again.
TEST_F(Lookups, ACallsignLookupWaitsForTheBudgetAtItsStatisticsStep) {
  // The doctor's requests spend the budget.
  for (int i = 0; i < STATS_REQUEST_BUDGET; ++i) ask_public_services(std::to_string(2000 + i));
  ASSERT_EQ(server().requests().size(), 2u * STATS_REQUEST_BUDGET);
  EXPECT_EQ(ask_public_services("2999")[0].failure, "not asked: request budget of 30 per 60 s spent");
  server().clear();
  server().answer(DIRECTORY, 404, "");
  server().answer("/api/stats/3001", 200, R"({"callsign":"TESTG"})");
  debug_lines();

  // Frame after frame while the budget is spent: the directory answered once.
  for (int frame = 0; frame < 20; ++frame) {
    clock_.step(0.25);
    EXPECT_EQ(lookup_callsign("3001"), "3001");
    settle();
  }
  EXPECT_EQ(requested_paths(), Nodes{DIRECTORY});
  EXPECT_EQ(lookup_state().lookup_cache.count("3001"), 0u);
  EXPECT_EQ(debug_lines(), Nodes{"[DEBUG] Statistics requests wait: request budget of 30 per 60 s spent"});

  // Once a place frees, the statistics step goes out, and its answer stands.
  move_to(lookup_state().budget.next_place());
  EXPECT_TRUE(drive([] { return lookup_callsign("3001") == "TESTG"; }));
  EXPECT_EQ(requested_paths(), (Nodes{DIRECTORY, "/api/stats/3001"}));
}

// In a private network namespace whose one name server never answers, the C library's resolver
// waits 30 s per attempt and makes two. A request must end at its own connect deadline (3 s) or at
// the interrupt, long before that: when it ends, the name server has not yet seen the second
// attempt. Runs in a child, which the namespaces end with; gives the number of failed checks.
int silent_name_server_checks() {
  ostrel::testing::SilentNameServer dns;
  if (!dns.enter("timeout:30 attempts:2")) return 77;
  install_interrupt_handler();
  reset_lookup_state();
  edit_node_settings().node_number = "1234";
  edit_node_settings().wait_for_clock_sync = false;  // the machine's clock may count as unsynchronised
  edit_lookup_settings().ca_bundle.reset();  // no request gets as far as a certificate
  int failed = 0;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) std::fprintf(stderr, "%s\n", what.c_str());
    failed += !ok;
  };
  // A query carries the name and, after A, AAAA: one attempt is at most two queries.
  auto first_attempt_only = [&](const std::string& name) {
    const int seen = dns.queries(name);
    check(seen >= 1 && seen <= 2, name + ": " + std::to_string(seen) + " queries when the request ended");
  };

  edit_lookup_settings().stats_url = "https://deadline.ostrel.test";
  expand_remote_nodes({"2001"}, {});
  PollSet set;
  run_sources_once({&lookup_requests()}, program_clock().now(), set);
  check(drive([] { return lookups_in_flight() == 0; }), "the request did not end");
  first_attempt_only("deadline.ostrel.test");
  check(lookup_state().remote_stats_cache.count("2001") == 1, "the failed request is not cached");

  edit_lookup_settings().stats_url = "https://interrupt.ostrel.test";
  reset_lookup_state();
  std::thread interrupter([&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (dns.queries("interrupt.ostrel.test") == 0 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kill(getpid(), SIGINT);
  });
  bool interrupted = false;
  try {
    expand_remote_nodes({"2002"}, {});
    drive([] { return false; });
  } catch (const Interrupted&) {
    interrupted = true;
  }
  first_attempt_only("interrupt.ostrel.test");
  interrupter.join();
  check(interrupted, "the interrupt did not end the wait");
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
