// `ostrel --doctor` end to end: the built program over the fake host programs, the emulated panel
// and the loopback TLS server, in each fault it tells apart; and the panel's lock that keeps two
// programs from driving one panel.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "canvas.h"
#include "config.h"
#include "doctor.h"
#include "support/app_rpt_answers.h"
#include "fakes/asterisk_ctl.h"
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
    fs::remove_all(dir / "dev");
    fs::create_directory(dir / "dev");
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

  // The GPIO chips are those of the test's own /dev (none unless a test lays one out), answered by
  // the preloaded tests/fake_gpio.c, which comes ahead of a sanitizer's run-time library.
  std::vector<std::string> environment() const {
    std::vector<std::string> env =
        testing::program_environment({"OSTREL_CONFIG=" + config, "OSTREL_PANEL=png:" + frames.string()});
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_options = asan ? std::string(asan) + ":" : "";
    std::erase_if(env, [](const std::string& e) {
      return e.starts_with("ASAN_OPTIONS=") || e.starts_with("LD_PRELOAD=");
    });
    env.push_back(std::string("LD_PRELOAD=") + OSTREL_BINARY_DIR + "/tests/libfake_gpio.so");
    env.push_back("FAKE_GPIO_DEV=" + (dir.path() / "dev").string());
    env.push_back("FAKE_GPIO_PROGRAM_ONLY=1");
    env.push_back("ASAN_OPTIONS=" + asan_options + "verify_asan_link_order=0");
    return env;
  }

  // Runs `ostrel --doctor` to its end, as `user` when given; gives its exit status, its output in `out`.
  int doctor(std::string& out, std::optional<uid_t> user = std::nullopt) {
    testing::Options options;
    options.args = {PROGRAM, "--doctor"};
    options.environment = environment();
    options.user = user;
    const int o = ::open((dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int e = ::open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = testing::start(PROGRAM, options, o, e);
    ::close(o);
    ::close(e);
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
        std::string("ok      asterisk: app_rpt knows node 41234"),
        std::string("note    gpio: no GPIO chips on this host: the SA818 power pin is left alone")})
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
      {"a node app_rpt does not have, which it answers with nothing",
       [](Doctor& t) {
         t.host.answer("asterisk.rpt_xnode_41234", "");
         t.host.answer("asterisk.rpt_stats_41234", "");
         t.host.answer("asterisk.rpt_localnodes", testing::app_rpt_answer("three_nodes", "rpt localnodes", ""));
       },
       {"asterisk: app_rpt has no node 41234: set \"node\" in {config} to one of the nodes \"rpt localnodes\" "
        "lists: 1999, 1998, 2000"}},
      {"app_rpt not loaded",
       [](Doctor& t) {
         t.host.answer("asterisk.rpt_xnode_41234",
                       "No such command 'rpt xnode 41234' (type 'core show help rpt xnode' for other possible "
                       "commands)\n");
         t.host.answer("asterisk.rpt_stats_41234",
                       "No such command 'rpt stats 41234' (type 'core show help rpt stats' for other possible "
                       "commands)\n");
       },
       {"asterisk: {asterisk} -rx \"rpt xnode 41234\": \"No such command 'rpt xnode 41234' (type ",
        "asterisk: {asterisk} -rx \"rpt stats 41234\": \"No such command 'rpt stats 41234' (type ",
        "asterisk: app_rpt is not loaded: Asterisk knows no rpt command"}},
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
      {"a local directory path through a file",
       [](Doctor& t) {
         t.astdb += "/astdb.txt";
         t.write_config(t.tls.base(), t.tls.base());
       },
       {"directory: {astdb}: Not a directory"}},
      {"the power pin held by the 1-Wire overlay",
       [](Doctor& t) { t.dir.file("dev/gpiochip0", "pinctrl-bcm2711 58 held=4:onewire@0\n"); },
       {"gpio: GPIO 4 (line 4 of gpiochip0, pinctrl-bcm2711), the SA818 power pin, is held by \"onewire@0\": "
        "the program cannot set the power level"}},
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

// The reports' lines name the way the answer came: over Asterisk's control socket, or by its client.
// A socket that refuses this user is named with its mode, owner and group and what lets the user
// in: ASL3's Asterisk makes it 0755, which its own group may not connect to.
TEST_F(Doctor, TheReportsNameTheWayTheyCameAndASocketThatRefusesTheUser) {
  const std::string ctl = dir / "asterisk.ctl";
  testing::FakeAsteriskCtl asterisk_ctl(ctl);
  asterisk_ctl.answer("rpt xnode 41234", "RPT_RXKEYED=0\nRPT_ALINKS=0\n");
  asterisk_ctl.answer("rpt stats 41234", "Nodes currently connected to us: <NONE>\n");
  write_config(tls.base(), tls.base(), R"(, "asterisk_socket": ")" + ctl + "\"");
  std::string out;
  EXPECT_EQ(doctor(out), 0) << out;
  for (const std::string& expected :
       {"ok      asterisk: \"rpt xnode 41234\" over " + ctl + ": \"RPT_RXKEYED=0\"",
        "ok      asterisk: \"rpt stats 41234\" over " + ctl + ": \"Nodes currently connected to us: <NONE>\""})
    EXPECT_NE(out.find(expected + "\n"), std::string::npos) << expected << "\n" << out;
  EXPECT_EQ(asterisk_ctl.requests().size(), 2u);
  for (const auto& call : host.calls()) EXPECT_NE(call.front(), "asterisk");

  // Made with the usual umask the socket is 0755: as root the doctor runs as nobody, who may not
  // write to it; another user's own socket refuses it only without write permission.
  const bool root = geteuid() == 0;
  if (!root) {
    ASSERT_EQ(::chmod(ctl.c_str(), 0555), 0);
  }
  // Nobody reads and writes the test's files (the fakes' answers and call log, the frames), but not
  // the CA, which costs two network problems.
  for (const fs::path& top : {dir.path(), host.dir().parent_path()}) {
    fs::permissions(top, fs::perms::all);
    for (const auto& entry : fs::recursive_directory_iterator(top))
      if (!entry.is_symlink() && !entry.is_socket()) fs::permissions(entry.path(), fs::perms::all);
  }
  doctor(out, root ? std::optional<uid_t>(65534) : std::nullopt);  // nobody may not read the test's CA
  struct stat st {};
  ASSERT_EQ(::stat(ctl.c_str(), &st), 0);
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  const std::string group = ::getgrgid(st.st_gid)->gr_name;
  const std::string refusal = "note    asterisk: " + ctl + " refuses this user (Permission denied): mode " + mode +
                              ", owner " + ::getpwuid(st.st_uid)->pw_name + ", group " + group + "; to use it, " +
                              (root ? "add nobody to group " + group + " and log in again, then " : "") +
                              "set \"astctlpermissions = 0660\" in the [files] section of "
                              "/etc/asterisk/asterisk.conf and restart Asterisk\n";
  EXPECT_NE(out.find(refusal), std::string::npos) << refusal << out;
  const std::string client = "sudo " + choose_asterisk_bin("/usr/sbin/asterisk", "/usr/bin/asterisk");
  EXPECT_NE(out.find("ok      asterisk: " + client + " -rx \"rpt xnode 41234\": \"RPT_RXKEYED=0\"\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(asterisk_ctl.requests().size(), 2u) << "refused before the question";
}

// ASL3 installs the local directory's updater disabled: a node without the file is no fault, and
// the doctor tells how to have it.
TEST_F(Doctor, NoLocalDirectoryIsANoteWithTheWayToHaveIt) {
  fs::remove(astdb);
  std::string out;
  EXPECT_EQ(doctor(out), 0) << out;
  EXPECT_NE(out.find("\nnote    directory: " + astdb +
                     ": not there; ASL3 writes it once its updater runs: systemctl enable --now "
                     "asl3-update-astdb.timer\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(lines(out).back(), "0 problems");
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
