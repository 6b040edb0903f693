// `ostrel --doctor` end to end: the built program over the fake host programs, the emulated panel
// and the loopback TLS server, in each fault it tells apart; and the panel's lock that keeps two
// programs from driving one panel.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "canvas.h"
#include "config.h"
#include "doctor.h"
#include "fakes/fake_host.h"
#include "i2c_bus.h"
#include "support/golden.h"
#include "support/panel.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

constexpr const char* NODE = "41234";
constexpr const char* UNREACHABLE = "https://127.0.0.1:1";  // nothing listens

// A node that is well in every respect the doctor looks at; each test spoils one.
class Doctor : public ::testing::Test {
 public:  // the fault table's steps change it through a reference
  void SetUp() override { all_well(); }
  void all_well() {
    host.answer("hostname", "1.2.3.4\n");
    host.answer("systemctl", "active\n");
    host.answer(std::string("asterisk.rpt_xnode_") + NODE, "RPT_RXKEYED=0\nRPT_TXKEYED=0\nRPT_ALINKS=0\n");
    host.answer(std::string("asterisk.rpt_stats_") + NODE, "Nodes currently connected to us: <NONE>\n");
    tls.answer(std::string("/api/stats/") + NODE, 200, R"({"stats": {"data": {}}})");
    tls.answer("/nodelist/nodelist-server.php", 200, "[]");
    astdb = dir.file("astdb.txt", std::string(NODE) + "|TEST1|a test node|nowhere\n");
    write_config(tls.base(), tls.base());
    frames = dir.path() / "frames";
  }
  void TearDown() override {
    if (service > 0) {
      kill(service, SIGKILL);
      waitpid(service, nullptr, 0);
    }
  }

  void write_config(const std::string& stats_url, const std::string& nodelist_url,
                    const std::string& extra = "") {
    config = dir.file("config.json", std::string(R"({"callsign": "TEST1", "node": ")") + NODE +
                                         R"(", "stats_url": ")" + stats_url + R"(", "nodelist_url": ")" +
                                         nodelist_url + R"(", "ca_bundle": ")" +
                                         testing::TestPki::get().file("ca.pem") + R"(", "astdb_path": ")" +
                                         astdb + "\"" + extra + "}");
  }

  std::vector<std::string> environment() const {
    return testing::program_environment({"OSTREL_CONFIG=" + config, "OSTREL_PANEL=png:" + frames.string()});
  }

  // Runs `ostrel --doctor` to its end; gives its exit status, its output in `out`.
  int doctor(std::string& out) {
    const pid_t pid =
        testing::start_program(PROGRAM, {PROGRAM, "--doctor"}, environment(), dir / "stdout", dir / "stderr");
    EXPECT_GT(pid, 0);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    out = testing::slurp(dir / "stdout");
    EXPECT_TRUE(WIFEXITED(status)) << status;
    return WEXITSTATUS(status);
  }

  // The status program itself, driving the same emulated panel.
  void start_service() {
    service =
        testing::start_program(PROGRAM, {PROGRAM}, environment(), dir / "service.out", dir / "service.err");
    ASSERT_GT(service, 0);
    ASSERT_TRUE(testing::eventually([&] { return testing::frame_files(frames).size() >= 2; }))
        << testing::slurp(dir / "service.err");
  }

  // How the program runs an Asterisk command here: the fakes are first on PATH.
  static std::string asterisk() {
    return (geteuid() == 0 ? "" : "sudo ") + choose_asterisk_bin("/usr/sbin/asterisk", "/usr/bin/asterisk");
  }

  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  static inline const std::string PROGRAM = OSTREL_PROGRAM;
  testing::TlsServer tls;  // started along the test's own PATH, before the fakes replace it
  testing::FakeHost host;
  testing::TempDir dir{"ostrel-doctor-"};
  std::string config, astdb;
  fs::path frames;
  pid_t service = -1;
};

TEST_F(Doctor, AWellNodeHasNoProblemsAndThePanelShowsTheTestPatternThenGoesDark) {
  std::string out;
  EXPECT_EQ(doctor(out), 0) << out;
  const auto found = lines(out);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.back(), "0 problems") << out;
  for (const std::string& expected :
       {"ok      config: " + config + ": sound",
        "note    panel: the emulated panel (OSTREL_PANEL=png:" + frames.string() +
            "), as SSD1306: no address is probed",
        std::string("ok      asterisk: service: active"),
        "ok      asterisk: " + asterisk() + " -rx \"rpt xnode 41234\": \"RPT_RXKEYED=0\"",
        "ok      asterisk: " + asterisk() +
            " -rx \"rpt stats 41234\": \"Nodes currently connected to us: <NONE>\"",
        std::string("ok      asterisk: app_rpt knows node 41234")})
    EXPECT_NE(out.find(expected + "\n"), std::string::npos) << expected << "\n" << out;
  for (const std::string& asked : {tls.base() + "/api/stats/41234: status 200 in ",
                                   tls.base() + "/nodelist/nodelist-server.php?s=41234: status 200 in "})
    EXPECT_NE(out.find("ok      network: " + asked), std::string::npos) << asked << "\n" << out;
  EXPECT_NE(out.find("ok      directory: " + astdb + ": there, "), std::string::npos) << out;
  EXPECT_EQ(tls.count("/api/stats/41234"), 1u);
  EXPECT_EQ(tls.count("/nodelist/nodelist-server.php"), 1u);

  // The opening's blank frame, the test pattern, and the exit hook's dark frame.
  const auto files = testing::frame_files(frames);
  ASSERT_EQ(files.size(), 3u);
  const testing::Picture pattern = testing::read_png(files[1]);
  for (int x = 0; x < 128; ++x) EXPECT_TRUE(pattern.at(x, 0) && pattern.at(x, 63)) << "column " << x;
  for (int y = 0; y < 64; ++y) EXPECT_TRUE(pattern.at(0, y) && pattern.at(127, y)) << "row " << y;
  Canvas shown(pattern.width, pattern.height);
  for (int y = 0; y < pattern.height; ++y)
    for (int x = 0; x < pattern.width; ++x)
      if (pattern.at(x, y)) shown.point(x, y);
  testing::expect_golden(shown, "doctor_ssd1306");
  EXPECT_EQ(testing::read_png(files.back()).count(), 0);
  const auto state = testing::read_state(frames);
  EXPECT_EQ(state.at("display"), "off");
  EXPECT_EQ(state.at("ram"), "blank");
}

TEST_F(Doctor, EachFaultIsNamedOnAProblemLineAndTheStatusIsOne) {
  // Expected lines begin so; {tls}, {astdb}, {config} and {asterisk} stand for this fixture's values.
  struct Case {
    const char* fault;
    std::function<void(Doctor&)> spoil;
    std::vector<std::string> problems;
  } cases[] = {
      {"a node app_rpt does not know",
       [](Doctor& t) {
         t.host.answer("asterisk.rpt_xnode_41234", "Command 'rpt xnode 41234' failed.\n");
         t.host.answer("asterisk.rpt_stats_41234", "Command 'rpt stats 41234' failed.\n");
       },
       {"asterisk: app_rpt does not know node 41234: set \"node\" to this node's number"}},
      {"Asterisk down",
       [](Doctor& t) { t.host.answer("systemctl", "inactive\n", 3); },
       {"asterisk: service: \"inactive\", not active; the rpt commands are not asked"}},
      {"Asterisk not answering",
       [](Doctor& t) {
         t.host.answer("asterisk.rpt_xnode_41234", "");
         t.host.answer("asterisk.rpt_stats_41234",
                       "Unable to connect to remote asterisk (does /var/run/asterisk/asterisk.ctl exist?)\n"
                       "No such file or directory\n");
       },
       {"asterisk: {asterisk} -rx \"rpt xnode 41234\": no answer",
        "asterisk: {asterisk} -rx \"rpt stats 41234\": \"Unable to connect to remote asterisk (does "}},
      {"the statistics service failing",
       [](Doctor& t) { t.tls.answer("/api/stats/41234", 500, "oops"); },
       {"network: {tls}/api/stats/41234: status 500 in "}},
      {"both services unreachable",
       [](Doctor& t) { t.write_config(UNREACHABLE, UNREACHABLE); },
       {std::string("network: ") + UNREACHABLE + "/api/stats/41234: no answer: ",
        std::string("network: ") + UNREACHABLE + "/nodelist/nodelist-server.php?s=41234: no answer: "}},
      {"no local directory",
       [](Doctor& t) { fs::remove(t.astdb); },
       {"directory: {astdb}: No such file or directory (set \"astdb_path\" to \"\" where the node keeps no "
        "directory)"}},
      {"a misspelt key",
       [](Doctor& t) { t.write_config(t.tls.base(), t.tls.base(), R"(, "calsign": "TEST2")"); },
       {"config: {config}: error: unknown key \"calsign\" (the nearest known key is \"callsign\")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    all_well();
    c.spoil(*this);
    std::string out;
    EXPECT_EQ(doctor(out), 1);
    auto fill = [&](std::string text) {
      for (const auto& [name, value] : {std::pair<std::string, std::string>{"{tls}", tls.base()},
                                        {"{astdb}", astdb},
                                        {"{config}", config},
                                        {"{asterisk}", asterisk()}})
        if (const size_t at = text.find(name); at != std::string::npos) text.replace(at, name.size(), value);
      return text;
    };
    std::vector<std::string> found;
    for (const std::string& line : lines(out))
      if (line.rfind("PROBLEM ", 0) == 0) found.push_back(line.substr(8));
    ASSERT_EQ(found.size(), c.problems.size()) << out;
    for (size_t i = 0; i < found.size(); ++i)
      EXPECT_EQ(found[i].substr(0, fill(c.problems[i]).size()), fill(c.problems[i])) << out;
    const size_t n = c.problems.size();
    EXPECT_EQ(lines(out).back(), std::to_string(n) + (n == 1 ? " problem" : " problems"));
    // Whatever the fault, the panel is left dark.
    EXPECT_EQ(testing::read_state(frames).at("display"), "off");
  }
}

// While the status program drives the panel, the doctor does nothing but say so; a second status
// program does not start either.
TEST_F(Doctor, ABusyPanelIsReportedAndLeftToItsDriver) {
  start_service();
  std::string out;
  EXPECT_EQ(doctor(out), 1);
  EXPECT_EQ(out, "PROBLEM panel: the panel is busy: another program drives it through " + frames.string() +
                     "/lock; stop it first (systemctl stop ostrel)\n1 problem\n");
  EXPECT_EQ(tls.requests().size(), 0u);

  const pid_t second =
      testing::start_program(PROGRAM, {PROGRAM}, environment(), dir / "second.out", dir / "second.err");
  int status = 0;
  ASSERT_EQ(waitpid(second, &status, 0), second);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(testing::slurp(dir / "second.err").find("the panel is busy: another program drives it through "),
            std::string::npos)
      << testing::slurp(dir / "second.err");
  // The first one still drives the panel.
  EXPECT_EQ(testing::read_state(frames).at("display"), "on");

  kill(service, SIGINT);
  waitpid(service, nullptr, 0);
  service = -1;
  EXPECT_EQ(doctor(out), 0) << out;
}

// Ctrl-C while the test pattern shows: the panel goes dark all the same, and the check ends there.
TEST_F(Doctor, AnInterruptDuringTheTestPatternLeavesThePanelDark) {
  const pid_t pid =
      testing::start_program(PROGRAM, {PROGRAM, "--doctor"}, environment(), dir / "stdout", dir / "stderr");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(testing::eventually([&] { return testing::frame_files(frames).size() >= 2; }));
  kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string out = testing::slurp(dir / "stdout");
  EXPECT_NE(out.find("\nPROBLEM doctor: stopped: interrupted by SIGINT\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("asterisk: "), std::string::npos) << out;
  const auto state = testing::read_state(frames);
  EXPECT_EQ(state.at("display"), "off");
  EXPECT_EQ(state.at("ram"), "blank");
}

TEST_F(Doctor, HelpNamesIt) {
  const pid_t pid =
      testing::start_program(PROGRAM, {PROGRAM, "--help"}, environment(), dir / "stdout", dir / "stderr");
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(status, 0);
  const std::string out = testing::slurp(dir / "stdout");
  EXPECT_NE(out.find("\n       ostrel --doctor [--debug]\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n  --doctor              check the configuration, the panel"), std::string::npos)
      << out;
}

// The lock of the Linux bus: taken on the device file before its device is selected, so a second
// opener learns that the panel is busy, not that the address cannot be selected.
TEST(PanelLock, ASecondOpenerOfTheBusDeviceIsToldThePanelIsBusy) {
  testing::TempDir dir("ostrel-lock-");
  const std::string device = dir.file("i2c-1", "");
  const int held = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  try {
    LinuxI2cBus::open(device, 0x3C);
    ADD_FAILURE() << "opened a busy panel";
  } catch (const PanelBusy& e) {
    EXPECT_EQ(std::string(e.what()), "the panel is busy: another program drives it through " + device);
  }
  ::close(held);
  // Free again: the opening goes on to select the address, which a plain file cannot take.
  try {
    LinuxI2cBus::open(device, 0x3C);
    ADD_FAILURE() << "a plain file took an I2C address";
  } catch (const PanelBusy&) {
    ADD_FAILURE() << "still busy";
  } catch (const I2cError& e) {
    EXPECT_NE(std::string(e.what()).find("could not be selected on " + device), std::string::npos)
        << e.what();
  }
}

// The adapter's clock as the device tree writes it: a 32-bit big-endian number, as under
// /sys/class/i2c-adapter/i2c-1/of_node on a Raspberry Pi.
TEST(DoctorBusClock, IsReadFromTheAdaptersDeviceTreeNode) {
  testing::TempDir dir("ostrel-adapter-");
  struct Case {
    const char* name;
    std::string bytes;  // empty: no file
    uint32_t hz;
  } cases[] = {
      {"100 kHz", std::string("\x00\x01\x86\xa0", 4), 100'000},
      {"400 kHz", std::string("\x00\x06\x1a\x80", 4), 400'000},
      {"a short file", std::string("\x00\x06", 2), 0},
      {"no device tree node", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string adapter = dir / c.name;
    if (!c.bytes.empty()) dir.file(std::string(c.name) + "/of_node/clock-frequency", c.bytes);
    EXPECT_EQ(i2c_bus_clock(adapter), c.hz);
  }
}

}  // namespace
}  // namespace ostrel
