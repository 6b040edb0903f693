// The shipped single file, build/ostrel, run for real: the launcher unpacks the status program and
// its CA bundle, and signals travel the way an operator's service manager or terminal sends them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_host.h"
#include "support/panel.h"
#include "support/process.h"
#include "support/quiet_node.h"
#include "support/run_directories.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"

namespace fs = std::filesystem;
using ostrel::testing::eventually;
using ostrel::testing::FakeHost;
using ostrel::testing::run_directories_of;
using ostrel::testing::slurp;

namespace {

const std::string SINGLE_FILE = std::string(OSTREL_BINARY_DIR) + "/ostrel";

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class SingleFile : public ::testing::Test {
 protected:
  void SetUp() override {
    host.answer("hostname", "192.0.2.7\n");
    ostrel::testing::answer_quiet_node(host);
    config = temp.file("config.json", ostrel::testing::quiet_node_config());
    frames = dir / "frames";
  }

  void TearDown() override {
    for (pid_t p : {program, launcher})
      if (p > 0) kill(p, SIGKILL);
    if (launcher > 0) waitpid(launcher, nullptr, 0);
    if (program > 0) waitpid(program, nullptr, 0);
    std::error_code ec;
    if (launcher > 0)
      for (auto& d : run_directories_of(launcher)) fs::remove_all(d, ec);
  }

  // Starts the single file in a process group of its own, with the fake host, the test
  // configuration and the emulated panel writing PNG frames.
  void start(std::vector<std::string> args = {}, std::vector<std::string> extra_env = {}) {
    std::vector<std::string> env = {"OSTREL_CONFIG=" + config, "OSTREL_PANEL=png:" + frames.string()};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    args.insert(args.begin(), "ostrel");
    launcher = ostrel::testing::start_program(SINGLE_FILE, args, ostrel::testing::program_environment(env),
                                              dir / "stdout", dir / "stderr", true);
    ASSERT_GE(launcher, 0);
  }

  // Waits until the status program has pushed a splash frame, so its handlers and watch are up.
  void wait_for_first_frames() {
    ASSERT_TRUE(eventually([&] { return ostrel::testing::frame_files(frames).size() >= 2; }))
        << "stderr: " << slurp(dir / "stderr");
    program = program_pid();
    ASSERT_GT(program, 0);
  }

  // The launcher's one child.
  pid_t program_pid() const {
    std::ifstream in("/proc/" + std::to_string(launcher) + "/task/" + std::to_string(launcher) + "/children");
    pid_t child = -1;
    in >> child;
    return child;
  }

  int wait_launcher() {
    int status = 0;
    EXPECT_EQ(waitpid(launcher, &status, 0), launcher);
    launcher_done = true;
    return status;
  }

  FakeHost host;
  ostrel::testing::TempDir temp{"ostrel-onefile-"};
  fs::path dir = temp.path(), frames;
  std::string config;
  pid_t launcher = -1, program = -1;
  bool launcher_done = false;
};

TEST_F(SingleFile, TerminateTurnsThePanelOffAndRemovesTheRunDirectory) {
  start();
  wait_for_first_frames();
  ASSERT_EQ(run_directories_of(launcher).size(), 1u);
  kill(launcher, SIGTERM);
  const int status = wait_launcher();
  program = -1;  // collected by the launcher
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const auto state = ostrel::testing::read_state(frames);
  EXPECT_EQ(state.at("display"), "off");
  EXPECT_EQ(state.at("ram"), "blank");
  EXPECT_TRUE(run_directories_of(launcher).empty());
  EXPECT_EQ(count_of(slurp(dir / "stderr"), "stopped: interrupted by SIGINT"), 1u) << slurp(dir / "stderr");
}

// The launcher forwards every argument; the program answers these without the panel.
TEST_F(SingleFile, HelpAndCheckConfigAnswerWithoutThePanel) {
  const std::string bad = (dir / "bad.json").string();
  std::ofstream(bad) << "{\"callsign\": \"TEST1\",\n \"node\" 1234}";
  const std::string sound = (dir / "sound.json").string();
  std::ofstream(sound) << R"({"callsign": "TEST1", "node": "41234"})";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string in_stdout;
  } cases[] = {
      {{"--help"}, 0, "Usage: ostrel"},
      {{"-h"}, 0, "OSTREL_CONFIG"},
      {{"--check-config"}, 1, config + ": error: node \"1234\" is still the example: set the node's own\n"},
      {{"--check-config", sound}, 0, sound + ": sound\n"},
      {{"--check-config", bad}, 1, bad + ":2:12: error: syntax error while parsing object separator"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    start(c.args);
    const int status = wait_launcher();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    EXPECT_NE(slurp(dir / "stdout").find(c.in_stdout), std::string::npos) << slurp(dir / "stdout");
    EXPECT_EQ(slurp(dir / "stderr"), "");
    EXPECT_FALSE(fs::exists(frames)) << "the panel was opened";
    EXPECT_TRUE(run_directories_of(launcher).empty());
  }
}

// Under systemd the service's stop is a notice in the journal, not an error.
TEST_F(SingleFile, AStopIsANoticeInTheJournal) {
  std::ofstream(dir / "stderr").flush();
  struct stat st {};
  ASSERT_EQ(::stat((dir / "stderr").c_str(), &st), 0);
  start({}, {"JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)});
  wait_for_first_frames();
  kill(launcher, SIGTERM);
  const int status = wait_launcher();
  program = -1;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(slurp(dir / "stderr"), "<5>Stopped: interrupted by SIGINT\n");
}

TEST_F(SingleFile, InterruptToTheWholeGroupCountsOnce) {
  start();
  wait_for_first_frames();
  kill(-launcher, SIGINT);
  const int status = wait_launcher();
  program = -1;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ostrel::testing::read_state(frames).at("display"), "off");
  EXPECT_EQ(count_of(slurp(dir / "stderr"), "stopped:"), 1u) << slurp(dir / "stderr");
  EXPECT_TRUE(run_directories_of(launcher).empty());
}

TEST_F(SingleFile, ALauncherKilledOutrightStillGetsThePanelTurnedOff) {
  // The program is orphaned when its launcher dies; collect it here instead of at init.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  start();
  wait_for_first_frames();
  kill(launcher, SIGKILL);
  wait_launcher();
  int status = 0;
  ASSERT_EQ(waitpid(program, &status, 0), program);
  program = -1;
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(ostrel::testing::read_state(frames).at("display"), "off");
  EXPECT_NE(slurp(dir / "stderr").find("the launcher has gone"), std::string::npos) << slurp(dir / "stderr");
  // Nobody was left to remove the run directory.
  EXPECT_EQ(run_directories_of(launcher).size(), 1u);
}

TEST_F(SingleFile, TheLaunchersArgumentsReachTheProgram) {
  start({"--debug"});
  wait_for_first_frames();
  EXPECT_TRUE(eventually([&] {
    return slurp(dir / "stderr").find("[DEBUG] Command systemctl is-active asterisk output: active") !=
           std::string::npos;
  })) << slurp(dir / "stderr");
  kill(launcher, SIGTERM);
  wait_launcher();
  program = -1;
}

// The single file must run on a system that has none of the program's libraries: the unpacked
// program loads nothing but the C library (a sanitizer build's run-time libraries come from its run
// directory), and the run directory holds only the program and the CA bundle. The launcher is
// static, so the loader's trace variable acts on the program only.
TEST_F(SingleFile, TheProgramLoadsNothingButTheCLibrary) {
  start({}, {"LD_TRACE_LOADED_OBJECTS=1"});
  const int status = wait_launcher();
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << slurp(dir / "stderr");
  const std::string trace = slurp(dir / "stdout");
  const std::set<std::string> c_library = {"libc.so.6",       "libm.so.6",  "libresolv.so.2",
                                           "libpthread.so.0", "libdl.so.2", "librt.so.1"};
  const std::regex line(R"(^\s*(\S+) => (\S+) \(0x)");
  const std::string own_run =
      ostrel::testing::RUN_DIRECTORY_PARENT + "/onefile_" + std::to_string(launcher) + "_";
  // A sanitizer build's run-time libraries bring the C++ runtime along as shared libraries.
  const bool sanitized = trace.find("san.so") != std::string::npos;
  int c_objects = 0;
  std::istringstream in(trace);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (!std::regex_search(l, m, line)) continue;
    if (c_library.count(m[1])) {
      ++c_objects;
      continue;
    }
    const std::string name = m[1];
    const bool sanitizer_part = name.find("san.so") != std::string::npos ||
                                (sanitized && (name == "libstdc++.so.6" || name == "libgcc_s.so.1"));
    EXPECT_TRUE(sanitizer_part) << name << " is loaded by the single file's program:\n" << trace;
    if (sanitizer_part) {
      EXPECT_EQ(m[2].str().rfind(own_run, 0), 0u) << name << " resolved outside the run directory";
    }
  }
  EXPECT_GE(c_objects, 1) << trace;
  for (const char* linked_in : {"libcurl", "libssl", "libcrypto", "libfreetype", "libpng", "libz."})
    EXPECT_EQ(trace.find(linked_in), std::string::npos) << linked_in << "\n" << trace;
  EXPECT_TRUE(run_directories_of(launcher).empty());
}

// The HTTPS lookups of the single file's own libcurl and OpenSSL, against a loopback server: a
// server that the configured bundle vouches for is asked, one signed by an unknown CA never sees a
// request.
TEST_F(SingleFile, LookupsReachOnlyServersTheBundleTrusts) {
  struct Case {
    const char* name;
    const char* cert;
    bool asked;
  };
  for (const Case& c : {Case{"trusted server", "server", true}, Case{"unknown CA", "stranger", false}}) {
    SCOPED_TRACE(c.name);
    frames = dir / (std::string("frames-") + c.cert);
    // The server and its certificates come from the system's python3 and openssl, which the fake
    // host keeps off PATH.
    const std::string fake_path = getenv("PATH");
    setenv("PATH", (fake_path + ":/usr/bin:/bin").c_str(), 1);
    ostrel::testing::TlsServer server(c.cert);
    const std::string ca = ostrel::testing::TestPki::get().file("ca.pem");
    setenv("PATH", fake_path.c_str(), 1);
    server.answer("/api/stats/2001", 200, R"({"stats":{"data":{"linkedNodes":[]}}})");
    host.answer("asterisk.rpt_xnode_1234", "RPT_RXKEYED=0\nRPT_ALINKS=1,2001TU\n");
    std::ofstream(config) << nlohmann::json{
        {"callsign", "TEST1"},
        {"node", "1234"},
        {"stats_url", server.base()},
        {"nodelist_url", server.base()},
        {"ca_bundle", ca},
        {"wait_for_clock_sync", false}}.dump();  // the test machine's clock may count as unsynchronised
    start({"--debug"});
    wait_for_first_frames();
    if (c.asked) {
      EXPECT_TRUE(eventually([&] { return server.count("/api/stats/2001") >= 1; })) << slurp(dir / "stderr");
    } else {
      EXPECT_TRUE(eventually([&] { return slurp(dir / "stderr").find("certificate") != std::string::npos; }))
          << slurp(dir / "stderr");
      EXPECT_EQ(server.count("/api/stats/2001"), 0u);
    }
    kill(launcher, SIGTERM);
    const int status = wait_launcher();
    program = launcher = -1;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
