// Host probes against the fake host programs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <sstream>

#include "config.h"
#include "support/debug_capture.h"
#include "support/temp_dir.h"
#include "fakes/fake_host.h"
#include "interrupt.h"
#include "probes.h"
#include "runner.h"
#include "text.h"

using namespace ostrel;
using ostrel::testing::debug_of;
using ostrel::testing::FakeHost;
using ostrel::testing::TempDir;
using ::testing::HasSubstr;
using Calls = std::vector<std::vector<std::string>>;

namespace {

// Checks the probes for service state, readiness, IP address and Wi-Fi strength by their results
// and, where they run programs, by the calls made and their order. FakeHost stands in for the
// programs and logs each call with its arguments; address choice and Wi-Fi strength are fed from
// lists and temporary files. The settings, effective_uid, WIRELESS_FILE and ROUTE_FILE are global,
// so a test that changes one must restore it: the fixture does so for the first two, the Wi-Fi
// tests for the paths. pi_user replaces geteuid where a test must act as someone other than root.
uid_t pi_user() { return 1000; }

// Tests that expect 1234 in a command take the node number from the default NodeSettings, so a new
// default there changes the commands and the names of the fake answers.
class Probes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset comes first because it replaces the whole settings object and would wipe the
    // socket path set after it.
    edit_node_settings() = NodeSettings{};
    // No control socket there: every Asterisk command runs the fake.
    edit_node_settings().asterisk_socket = run_dir / "asterisk.ctl";
  }
  void TearDown() override {
    // SetUp does not touch effective_uid, so after a test that switched to pi_user this line keeps
    // the next one from going through sudo. It runs even after a failed ASSERT.
    effective_uid = ::geteuid;
    edit_node_settings() = NodeSettings{};
  }
  TempDir run_dir;
};

// "not running" contains "running" and "inactive" contains "active", so a plain search for the
// positive word would report a stopped service as active. The texts from the service command cover
// both traps.
TEST_F(Probes, ServiceState) {
  struct Case {
    const char* name;
    // Output and exit status. The first case ends with status 3 beside a service that claims to be
    // running, so only systemctl's word can give "inactive".
    std::optional<std::pair<std::string, int>> systemctl;  // none: no systemctl on PATH
    std::optional<std::string> service;                    // none: no service either
    std::string state;
    // True when the service command must have been called. It is false for "neither program" too,
    // because a program that is not there can log no call.
    bool asks_service;
  } cases[] = {
      {"failed command's output counts", {{"inactive\n", 3}}, "running", "inactive", false},
      {"active", {{"active\n", 0}}, std::nullopt, "active", false},
      // Only systemd's words are a state: without systemd (a container) the service command tells.
      {"no service manager",
       {{"System has not been booted with systemd as init system (PID 1). Can't operate.\n", 1}},
       "running",
       "active",
       true},
      {"empty answer falls back", {{"  \n", 0}}, "asterisk is running\n", "active", true},
      {"not running", std::nullopt, " * asterisk is not running\n", "inactive", true},
      {"running", std::nullopt, "Active: active (running) since Mon\n", "active", true},
      {"inactive (dead)", std::nullopt, "Active: inactive (dead)\n", "inactive", true},
      {"failed", std::nullopt, "Active: FAILED (Result: exit-code)\n", "inactive", true},
      {"empty", std::nullopt, "", "unknown", true},
      {"neither program", std::nullopt, std::nullopt, "unknown", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host({});
    if (c.systemctl) {
      host.add("systemctl");
      host.answer("systemctl", c.systemctl->first, c.systemctl->second);
    }
    if (c.service) {
      host.add("service");
      // Status 3 goes with every service answer, even "running", so the text has to decide and not
      // the exit status.
      host.answer("service", *c.service, 3);
    }
    EXPECT_EQ(get_asterisk_service_status(), c.state);
    const auto calls = host.calls();
    if (c.systemctl) {
      EXPECT_EQ(calls.front(), (std::vector<std::string>{"systemctl", "is-active", "asterisk"}));
    }
    // The number of calls tells whether the fallback ran: two with systemctl present, one without
    // it. For "neither program" the log is empty and both sides are false.
    EXPECT_EQ(calls.size() == 2 || (!c.systemctl && calls.size() == 1), c.asks_service);
    if (c.asks_service) {
      EXPECT_EQ(calls.back(), (std::vector<std::string>{"service", "asterisk", "status"}));
    }
  }
}

// Both programs would yield "active", so the state alone cannot show which was believed; the last
// logged call does. The 30 seconds must stay longer than the probe's own time limit, or systemctl
// would simply answer.
TEST_F(Probes, ServiceStateTimeOutFallsBack) {
  FakeHost host;
  host.answer("systemctl", "active\n");
  host.sleep("systemctl", "30");
  host.answer("service", "asterisk is running\n");
  EXPECT_EQ(get_asterisk_service_status(), "active");
  EXPECT_EQ(host.calls().back()[0], "service");
}

TEST_F(Probes, AsteriskCommandGoesThroughSudoUnlessRoot) {
  FakeHost host;
  host.answer("asterisk.rpt_xnode_1234", "RPT_ALINKS=0\n");
  EXPECT_EQ(asterisk_command("rpt xnode 1234"), "RPT_ALINKS=0\n");
  effective_uid = pi_user;
  EXPECT_EQ(asterisk_command("rpt xnode 1234"), "RPT_ALINKS=0\n");
  // The second command leaves two entries: the sudo fake logs itself and then starts the asterisk
  // fake, which logs the same words without sudo. The equal output shows that the answer passes
  // through.
  EXPECT_EQ(host.calls(), (Calls{{"asterisk", "-rx", "rpt xnode 1234"},
                                 {"sudo", "asterisk", "-rx", "rpt xnode 1234"},
                                 {"asterisk", "-rx", "rpt xnode 1234"}}));
}

// An answer is turned down when it holds an error phrase or only white space, and the stats report
// then gets a second chance. In "neither answers" xnode is refused and stats gives blanks, so the
// node is not ready after three calls: systemctl, xnode and stats.
TEST_F(Probes, Readiness) {
  struct Case {
    const char* name;
    std::optional<std::string> xnode, stats;  // none: not asked
    bool ready;
  } cases[] = {
      {"first answer", std::string("RPT_ALINKS=0\n"), std::nullopt, true},
      {"error phrase in any case, then a good answer",
       std::string("No such command 'rpt' (type 'core show help rpt' for help)\nUnknown COMMAND\n"),
       std::string("Signal on input....: NO\n"), true},
      {"any other text counts", std::string("whatever\n"), std::nullopt, true},
      {"neither answers",
       std::string("Unable to connect to remote asterisk (does /var/run/asterisk/asterisk.ctl exist?) "
                   "Connection REFUSED"),
       std::string("  \n"), false},
      {"usage", std::string("Usage: rpt xnode <nodename>\n"), std::string("command NOT found"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    host.answer("systemctl", "active\n");
    host.answer("asterisk.rpt_xnode_1234", c.xnode.value_or(""));
    // Where stats must not be asked, this text would still pass as a good answer; the call count
    // is what exposes the extra request.
    host.answer("asterisk.rpt_stats_1234", c.stats.value_or("unexpected"));
    EXPECT_EQ(is_asterisk_ready(), c.ready);
    const auto calls = host.calls();
    EXPECT_EQ(calls.size(), c.stats ? 3u : 2u);
    EXPECT_EQ(calls[1], (std::vector<std::string>{"asterisk", "-rx", "rpt xnode 1234"}));
    if (c.stats) {
      EXPECT_EQ(calls[2], (std::vector<std::string>{"asterisk", "-rx", "rpt stats 1234"}));
    }
  }
}

TEST_F(Probes, ReadinessDebugLinesAndAServiceThatIsNotActive) {
  FakeHost host;
  host.answer("systemctl", "activating\n", 3);
  std::string lines = debug_of([] { EXPECT_FALSE(is_asterisk_ready()); });
  EXPECT_THAT(lines, HasSubstr("[DEBUG] Asterisk service status: activating\n"));
  EXPECT_EQ(host.calls().size(), 1u);  // asterisk not asked

  host.answer("systemctl", "active\n");
  host.answer("asterisk.rpt_xnode_1234", "  RPT_ALINKS=0\n\n");
  lines = debug_of([] { EXPECT_TRUE(is_asterisk_ready()); });
  EXPECT_THAT(lines, HasSubstr("[DEBUG] Asterisk ready check command=rpt xnode 1234 output=RPT_ALINKS=0\n"));
}

// Asterisk's and sudo's real failure answers are no answer, and each says why the node is not ready.
TEST_F(Probes, ReadinessTellsTheFaultsApart) {
  const struct {
    const char* name;
    uid_t (*uid)();
    const char* program;  // the fake that answers the first report
    const char* answer;
    AsteriskFault fault;
  } cases[] = {
      {"a node app_rpt does not know", ::geteuid, "asterisk", "Command 'rpt xnode 1234' failed.\n",
       AsteriskFault::unknown_node},
      {"Asterisk not running yet", ::geteuid, "asterisk",
       "Unable to connect to remote asterisk (does /var/run/asterisk/asterisk.ctl exist?)\n",
       AsteriskFault::unreachable},
      {"no answer at all", ::geteuid, "asterisk", "", AsteriskFault::unreachable},
      {"Asterisk shutting down", ::geteuid, "asterisk",
       "Command 'rpt xnode 1234' cannot be run during shutdown\n", AsteriskFault::unreachable},
      {"app_rpt not loaded", ::geteuid, "asterisk",
       "No such command 'rpt xnode 1234' (type 'core show help rpt xnode' for other possible commands)\n",
       AsteriskFault::no_rpt},
      {"sudo wants a password", pi_user, "sudo", "sudo: a password is required\n", AsteriskFault::no_access},
      {"sudo does not allow it", pi_user, "sudo",
       "Sorry, user pi is not allowed to execute '/usr/sbin/asterisk -rx rpt xnode 1234' as root on node.\n",
       AsteriskFault::no_access},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    effective_uid = c.uid;
    host.answer("systemctl", "active\n");
    // In a sudo case the answer belongs to sudo itself, so it refuses instead of handing the
    // command on to the asterisk fake. Every case exits with 1, so the fault has to come from the
    // text.
    host.answer(std::string(c.program) == "sudo" ? "sudo" : "asterisk.rpt_xnode_1234", c.answer, 1);
    const AsteriskReadiness readiness = check_asterisk_readiness();
    EXPECT_FALSE(readiness.ready);
    EXPECT_EQ(readiness.fault, c.fault);
    EXPECT_EQ(readiness.answer, std::string(trim(c.answer)));
  }
}

// The notice comes once when the readiness turns, never once per cycle.
TEST_F(Probes, ATurnOfTheReadinessIsToldOnce) {
  FakeHost host;
  host.answer("systemctl", "active\n");
  auto notices = [] {
    ::testing::internal::CaptureStderr();
    check_asterisk_readiness();
    return ::testing::internal::GetCapturedStderr();
  };
  host.answer("asterisk.rpt_xnode_1234", "RPT_ALINKS=0\n");
  // The last told state lives outside the fixture and survives from test to test, so this call may
  // or may not print. Its text is dropped; only the state it leaves matters.
  notices();  // whatever the suite's earlier state, ready now
  EXPECT_EQ(notices(), "");
  host.answer("asterisk.rpt_xnode_1234", "Command 'rpt xnode 1234' failed.\n", 1);
  EXPECT_EQ(notices(), "Asterisk is not ready: Command 'rpt xnode 1234' failed.\n");
  EXPECT_EQ(notices(), "");
  effective_uid = pi_user;
  host.answer("sudo", "sudo: a password is required\n", 1);
  // Still not ready, but for another reason: a changed fault is news as well and gets its own
  // notice.
  EXPECT_EQ(notices(), "Asterisk is not ready (sudo refused): sudo: a password is required\n");
  effective_uid = ::geteuid;
  host.answer("asterisk.rpt_xnode_1234", "RPT_ALINKS=0\n");
  EXPECT_EQ(notices(), "Asterisk is ready again\n");
  EXPECT_EQ(notices(), "");
  // A state of a megabyte on one line (systemd's bus may answer any text) is quoted by its start...
  const auto told = [](const AsteriskReadiness& readiness) {
    ::testing::internal::CaptureStderr();
    report_readiness_change(readiness);
    return ::testing::internal::GetCapturedStderr();
  };
  EXPECT_EQ(told(readiness_of_service(std::string(1 << 20, 'x'))),
            "Asterisk is not ready: its service is " + std::string(120, 'x') + "\u2026\n");
  EXPECT_EQ(notices(), "Asterisk is ready again\n");
  // Nor does a NUL end the notice's journal record and forge the next one's priority.
  EXPECT_EQ(told(readiness_of_service(std::string("failed\0<0>forged\n", 17))),
            "Asterisk is not ready: its service is failed\uFFFD<0>forged\n");
}

TEST_F(Probes, ReadinessUsesTheNodeNumberGivenAsANumber) {
  edit_node_settings().node_number = "41234";
  FakeHost host;
  host.answer("systemctl", "active\n");
  host.answer("asterisk.rpt_xnode_41234", "RPT_ALINKS=0\n");
  EXPECT_TRUE(is_asterisk_ready());
}

TEST_F(Probes, IpAddressChoice) {
  using List = std::vector<InterfaceAddress>;
  struct Case {
    List addresses;
    std::optional<std::string> ip;
  } cases[] = {
      {{{"docker0", "172.17.0.1"}, {"eth0", "192.168.1.20"}}, "192.168.1.20"},
      {{{"tun0", "10.8.0.6"}}, "10.8.0.6"},
      {{{"eth0", "10.80.1.2"}}, "10.80.1.2"},
      {{{"eth0", "169.254.3.4"}, {"br0", "172.200.1.1"}}, "172.200.1.1"},
      {{{"tun0", "10.8.0.6"}, {"eth0", "fd00::1"}, {"wlan0", "192.168.1.5"}}, "fd00::1"},
      // A phone's hotspot gives 172.20.10.x: it wins over an IPv6 address listed after it.
      {{{"wlan0", "172.20.10.2"}, {"wlan0", "2a01:db8::2"}}, "172.20.10.2"},
      // Container and virtual-machine bridges are passed over by name, whatever their address.
      {{{"br-3f2a9c1d7e60", "172.18.0.1"}, {"veth1a2b3c4", "192.168.99.1"}, {"virbr0", "192.168.122.1"},
        {"docker0", "10.0.5.1"}, {"eth0", "172.16.4.20"}},
       "172.16.4.20"},
      {{{"docker0", "172.17.0.1"}, {"eth0", "2a01:db8::5"}}, "2a01:db8::5"},
      {{{"docker0", "172.17.0.1"}}, "172.17.0.1"},
      // Only link-local addresses of 169: public ones are shown.
      {{{"eth0", "169.254.3.4"}, {"eth1", "169.1.2.3"}}, "169.1.2.3"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choose_ip_address(c.addresses), c.ip) << c.addresses.size() << " addresses";
}

// The addresses "hostname -I" lists, in its order, without starting it.
TEST_F(Probes, InterfaceAddressesAreThoseHostnameLists) {
  // The comparison needs the real program. Without the skip its absence would give an empty text
  // and look like a mismatch.
  if (access("/usr/bin/hostname", X_OK) != 0 && access("/bin/hostname", X_OK) != 0)
    GTEST_SKIP() << "no hostname program to compare with";
  const std::string listed = run_command({"hostname", "-I"});
  std::vector<std::string> ours;
  for (const InterfaceAddress& a : interface_addresses()) {
    EXPECT_FALSE(a.interface.empty());
    EXPECT_NE(a.interface, "lo");
    ours.push_back(a.address);
  }
  std::vector<std::string> theirs;
  std::istringstream words(listed);
  for (std::string w; words >> w;) theirs.push_back(w);
  EXPECT_EQ(ours, theirs);
  EXPECT_EQ(get_ip_address(), choose_ip_address(interface_addresses()));
}

const std::string WIRELESS_HEADER =
    "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
    " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n";

// An interface line as the kernel writes it.
std::string wireless_line(const std::string& interface, const std::string& quality) {
  // Pads the name to six columns: wlan0 gets one space, wlp2s0 none. The min is needed because
  // size_t is unsigned, so 6 minus the 15 characters of wlx00c0ca123456 would wrap to a huge
  // count.
  return std::string(6 - std::min<size_t>(6, interface.size()), ' ') + interface + ": 0000   " + quality +
         "  -56.  -256        0      0      0      0     12        0\n";
}

TEST_F(Probes, WifiStrengthOfTheLinkQuality) {
  auto wlan = [&](const std::string& quality) { return WIRELESS_HEADER + wireless_line("wlan0", quality); };
  // Quality up to 70 is scaled to percent and cut to a whole number: 54 * 100 / 70 = 77.1 gives
  // 77, and 69 gives 98.6, shown as 98. Above 70 the value is taken as it stands, so 71 gives 71.
  // Dots do not count, which makes 1.2.3 read as 123.
  struct Case {
    std::string content;
    std::optional<int> strength;
    // Whether a debug line must come. It does not depend on the result: with a broken wlan0 and
    // wlan1 at 35 the strength is 50 and the line still comes.
    bool reported;
  } cases[] = {
      {wlan("54."), 77, false},
      {wlan("70."), 100, false},
      {wlan("71."), 71, false},
      {wlan("90."), 90, false},
      {wlan("35."), 50, false},
      {wlan("69."), 98, false},
      {wlan("0."), 0, false},
      {wlan("-5."), 0, false},
      {wlan("1.2.3"), 123, false},
      // No wireless interface: no glyph.
      {WIRELESS_HEADER, std::nullopt, false},
      {"", std::nullopt, false},
      // An interface whose line cannot be read counts as 0; the others are read all the same.
      {WIRELESS_HEADER + "wlan0: 0000\n" + wireless_line("wlan1", "35."), 50, true},
      {wlan("abc."), 0, true},
      {wlan("."), 0, true},
      // Numbers of any length are held within range: no overflow, the largest whole number.
      {wlan("-999999999999999999."), 0, false},
      {wlan("999999999999999999."), INT_MAX, false},
      {wlan("-99999999999999999999999999."), 0, false},
      {wlan("99999999999999999999999999."), INT_MAX, false},
      {wlan("2147483648."), INT_MAX, false},
      {wlan("2147483647."), INT_MAX, false},
  };
  TempDir dir;
  // A path that does not exist means no default route, so the best interface is taken and the
  // machine's own routes cannot sway the result.
  ROUTE_FILE = (dir.path() / "no-route").string();
  for (const auto& c : cases) {
    WIRELESS_FILE = dir.file("wireless", c.content);
    std::optional<int> strength = -1;
    const std::string lines = debug_of([&] { strength = get_wifi_strength(); });
    EXPECT_EQ(strength, c.strength) << c.content;
    EXPECT_EQ(lines.starts_with("[DEBUG] WiFi strength failed: "), c.reported) << lines;
  }
  // A kernel without wireless extensions has no such file: no glyph, and nothing to tell.
  WIRELESS_FILE = (dir.path() / "missing").string();
  EXPECT_EQ(debug_of([] { EXPECT_EQ(get_wifi_strength(), std::nullopt); }), "");
  // The fixture does not restore these two globals, so a later test would otherwise still read
  // this test's paths.
  WIRELESS_FILE = "/proc/net/wireless";
  ROUTE_FILE = "/proc/net/route";
}

// Every wireless interface counts, whatever its name; the one that carries the default route is
// shown, else the best.
TEST_F(Probes, WifiStrengthOfTheInterfaceThatCarriesTheDefaultRoute) {
  const std::string route_header =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  // A default route (destination and mask 0) through `interface`, with its metric and flags.
  auto route = [](const std::string& interface, int metric, const char* flags = "0003") {
    // The lowest flag bit means that the route is up: 0003 has it, while 0002, used for the route
    // that is down, has not.
    return interface + "\t00000000\t0101A8C0\t" + flags + "\t0\t0\t" + std::to_string(metric) +
           "\t00000000\t0\t0\t0\n";
  };
  auto lan = [](const std::string& interface) {
    // A route to the local network, whose destination and mask are not zero. Its metric of 100 is
    // below the 600 of the default routes beside it, so code that looked at the metric alone would
    // pick it.
    return interface + "\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n";
  };
  struct Case {
    const char* name;
    std::string wireless, routes;
    // The strength reveals which interface was picked: quality 54 gives 77 and 35 gives 50. With
    // "lowest metric" wlan1 at 600 beats wlan0 at 700, so 50 is right although wlan0 is stronger
    // and listed first.
    std::optional<int> strength;
  } cases[] = {
      {"an idle onboard wlan0 beside a connected USB adapter",
       wireless_line("wlan0", "0.") + wireless_line("wlan1", "54."), route("wlan1", 600) + lan("wlan1"), 77},
      {"Debian's name for a USB adapter", wireless_line("wlx00c0ca123456", "54."), route("wlx00c0ca123456", 600),
       77},
      {"Debian's name for a PCI adapter", wireless_line("wlp2s0", "35."), "", 50},
      {"the default route over the weaker link", wireless_line("wlan0", "54.") + wireless_line("wlp2s0", "35."),
       lan("wlan0") + route("wlp2s0", 600), 50},
      {"the default route of lowest metric", wireless_line("wlan0", "54.") + wireless_line("wlan1", "35."),
       route("wlan0", 700) + route("wlan1", 600), 50},
      {"a default route that is down", wireless_line("wlan0", "54.") + wireless_line("wlan1", "35."),
       route("wlan1", 600, "0002"), 77},
      {"the default route over Ethernet: the best link", wireless_line("wlan0", "35.") + wireless_line("wlan1", "54."),
       route("eth0", 100) + lan("eth0"), 77},
      {"no default route: the best link", wireless_line("wlan0", "35.") + wireless_line("wlan1", "54."),
       lan("wlan1"), 77},
      {"Ethernet alone", "", route("eth0", 100) + lan("eth0"), std::nullopt},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WIRELESS_FILE = dir.file("wireless", WIRELESS_HEADER + c.wireless);
    ROUTE_FILE = dir.file("route", route_header + c.routes);
    EXPECT_EQ(debug_of([&] { EXPECT_EQ(get_wifi_strength(), c.strength); }), "");
  }
  WIRELESS_FILE = "/proc/net/wireless";
  ROUTE_FILE = "/proc/net/route";
  // Asks the route reader directly. It is not limited to wireless interfaces: eth0 with metric 100
  // beats wlan0 with 600 although it comes later. The strength probe then has no wireless line for
  // eth0 and takes the best link.
  EXPECT_EQ(default_route_interface(route_header + lan("eth0") + route("wlan0", 600) + route("eth0", 100)),
            "eth0");
  EXPECT_EQ(default_route_interface(route_header + lan("eth0")), std::nullopt);
  EXPECT_EQ(default_route_interface(""), std::nullopt);
}

TEST_F(Probes, ErrorPhrasesInAnyCase) {
  for (const char* text : {"UNKNOWN command", "connection Refused", "No such file or directory",
                           "bash: asterisk: command not found", "USAGE: rpt",
                           "Command 'rpt stats 1234' cannot be run during shutdown"})
    EXPECT_TRUE(has_asterisk_error(text)) << text;
  // The near misses fix how narrow the phrases are: "usage" lacks its colon and "no such" what
  // follows it. Empty text holds no error phrase; the readiness check turns it down separately.
  for (const char* text : {"", "RPT_ALINKS=0", "usage", "no such"})
    EXPECT_FALSE(has_asterisk_error(text)) << text;
}

}  // namespace
