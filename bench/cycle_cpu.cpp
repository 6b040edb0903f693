// CPU per display tick of the whole program with what it causes elsewhere: this process, every
// process it started and reaped (getrusage of RUSAGE_SELF and RUSAGE_CHILDREN) and the bus daemon it
// talks to (/proc/PID/stat). The real loop on the real clock (4 ticks a second), Asterisk ready
// with no links, drawing into the emulated panel. Not run by ctest.
//
//   (a) the commands: realistic stand-ins, as a node without the direct channels runs them: "asterisk"
//       is bench/standins/asterisk.c, linked against about as many shared libraries as Asterisk; the
//       real systemctl (through bench/standins/systemctl.c, which says "active" after it; its own
//       share is measured and taken out);
//   (b) the direct channels: a fake Asterisk control socket (in a process of its own, not counted)
//       and a private bus with a fake systemd; the bus daemon's CPU is counted, the fake systemd's
//       is not (systemd's own work for a Get is no cost of ours to measure here).
//
//   cycle_cpu [TICKS]   (default 240 per case: a minute)
//
// The projection for a Raspberry Pi 3B scales by the cost of one process start: 3.87 ms there
// against the one measured here.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>
#include <string>

#include "clock.h"
#include "config.h"
#include "config_table.h"
#include "loop_settings.h"
#include "emulated_panel.h"
#include "fakes/asterisk_ctl.h"
#include "fakes/system_bus.h"
#include "font.h"
#include "lookups.h"
#include "main_loop.h"
#include "probes.h"
#include "runner.h"
#include "ssd1306.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace ostrel;

constexpr double PI3B_EXEC_MS = 3.87;  // one process start on a Raspberry Pi 3B

const std::string XNODE = "RPT_TXKEYED=0\nRPT_RXKEYED=0\nRPT_ETXKEYED=0\nRPT_ALINKS=0\nRPT_LINKS=0\n";
// The shape of a real "rpt stats" report, about 1.5 KB.
const std::string STATS =
    "************************ NODE 1234 STATISTICS *************************\n\n"
    "Selected system state............................: 0\n"
    "Signal on input..................................: NO\n"
    "System...........................................: ENABLED\n"
    "Parrot Mode......................................: DISABLED\n"
    "Scheduler........................................: ENABLED\n"
    "Tail Time........................................: STANDARD\n"
    "Time out timer...................................: ENABLED\n"
    "Incoming connections.............................: ENABLED\n"
    "Time out timer state.............................: RESET\n"
    "Time outs since system initialization............: 0\n"
    "Identifier state.................................: CLEAN\n"
    "Kerchunks today..................................: 0\n"
    "Kerchunks since system initialization............: 0\n"
    "Keyups today.....................................: 0\n"
    "Keyups since system initialization...............: 0\n"
    "DTMF commands today..............................: 0\n"
    "DTMF commands since system initialization........: 0\n"
    "Last DTMF command executed.......................: N/A\n"
    "TX time today....................................: 00:00:00:000\n"
    "TX time since system initialization..............: 00:00:00:000\n"
    "Uptime...........................................: 12:34:56\n"
    "Nodes currently connected to us..................: <NONE>\n"
    "Autopatch........................................: DISABLED\n"
    "Autopatch state..................................: DOWN\n"
    "Autopatch called number..........................: N/A\n"
    "Reverse patch/IAXRPT connected...................: DOWN\n"
    "User linking commands............................: ENABLED\n"
    "User functions...................................: ENABLED\n";

// User and system CPU of this process (RUSAGE_SELF) or of its reaped children (RUSAGE_CHILDREN).
double rusage_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double children_cpu_seconds() { return rusage_seconds(RUSAGE_CHILDREN); }
double cpu_seconds() { return rusage_seconds(RUSAGE_SELF) + children_cpu_seconds(); }

// User and system CPU of another process so far (0 for none).
double process_cpu_seconds(pid_t pid) {
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int k = 3; fields >> field; ++k) {  // field 3 is the state
    if (k == 14) utime = std::stoull(field);
    if (k == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Figures {
  double cpu_ms;       // per tick, the program and its children
  double children_ms;  // per tick, the children alone
  double daemon_ms;    // per tick, the bus daemon
  double wall_ms;      // per tick, the work without the waits
};

Figures measure_ticks(int ticks, pid_t daemon) {
  Ssd1306 display(std::make_unique<EmulatedPanel>(), 0);
  DisplayLoop loop(display);
  loop.state().app_start -= BOOT_SPLASH_DURATION;  // the status screen
  for (int i = 0; i < 8; ++i) loop.run_tick();
  const double cpu = cpu_seconds(), children = children_cpu_seconds(), bus = process_cpu_seconds(daemon);
  double busy = 0;
  for (int i = 0; i < ticks; ++i) {
    const double due = loop.next_frame();
    loop.run_tick();
    busy += program_clock().now() - due;
  }
  return {(cpu_seconds() - cpu) * 1000 / ticks, (children_cpu_seconds() - children) * 1000 / ticks,
          (process_cpu_seconds(daemon) - bus) * 1000 / ticks, busy * 1000 / ticks};
}

// CPU of one call of f, averaged over runs.
template <class F>
double cpu_ms_per_call(F&& f, int runs) {
  const double cpu = cpu_seconds();
  for (int i = 0; i < runs; ++i) f();
  return (cpu_seconds() - cpu) * 1000 / runs;
}

double command_cpu_ms(const std::vector<std::string>& cmd, int runs) {
  return cpu_ms_per_call([&] { run_command(cmd); }, runs);
}

void link(const fs::path& target, const fs::path& name) {
  fs::remove(name);
  fs::create_symlink(target, name);
}

// The fake Asterisk control socket in a process of its own, so that its work is not counted here.
pid_t serve_asterisk_socket(const std::string& path) {
  const pid_t pid = fork();
  if (pid == 0) {
    ostrel::testing::FakeAsteriskCtl asterisk(path);
    asterisk.answer("rpt xnode 1234", XNODE);
    asterisk.answer("rpt stats 1234", STATS);
    std::ofstream(path + ".ready") << "ready\n";
    for (;;) pause();
  }
  while (!fs::exists(path + ".ready")) usleep(10000);
  return pid;
}

void print_row(const char* name, const Figures& f) {
  std::printf("%-44s %10.3f %10.3f %10.3f %10.3f\n", name, f.cpu_ms, f.children_ms, f.daemon_ms, f.wall_ms);
}

void report(const Figures& a, const Figures& b, double exec_ms) {
  const double scale = PI3B_EXEC_MS / exec_ms;
  const auto core_share = [](double cpu_ms) { return cpu_ms / 250; };
  const double a_all = a.cpu_ms + a.daemon_ms, b_all = b.cpu_ms + b.daemon_ms;
  std::printf("\n(b)/(a) = %.4f, the bus daemon counted; one process start here: %.2f ms\n", b_all / a_all,
              exec_ms);
  std::printf(
      "Raspberry Pi 3B (%.2f ms per start, x%.2f): (a) %.2f ms per tick, %.2f%% of one core; "
      "(b) %.3f ms per tick, %.3f%% of one core (goal: at most 0.25%%)\n",
      PI3B_EXEC_MS, scale, a_all * scale, 100 * core_share(a_all * scale), b_all * scale,
      100 * core_share(b_all * scale));
}

}  // namespace

int main(int argc, char** argv) {
  const int ticks = argc > 1 ? std::atoi(argv[1]) : 240;
  if (ticks <= 0) return 2;
  const ostrel::testing::TempDir dir("ostrel-cycle-cpu-");
  const fs::path bin = dir.path() / "bin", answers = dir.path() / "answers";
  fs::create_directories(bin);
  fs::create_directories(answers);
  std::ofstream(answers / "rpt_xnode_1234") << XNODE;
  std::ofstream(answers / "rpt_stats_1234") << STATS;
  const fs::path here = fs::canonical("/proc/self/exe").parent_path();
  link(here / "asterisk_standin", bin / "asterisk");
  link(here / "systemctl_standin", bin / "systemctl");
  setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  setenv("STANDIN_ANSWERS", answers.c_str(), 1);
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir.path() / "no-bus").string()).c_str(), 1);
  setenv("OSTREL_CONFIG", "/nonexistent/config.json", 1);

  json config = load_config();
  config["stats_url"] = config["nodelist_url"] = "https://127.0.0.1:1";
  apply_configuration(config);
  reset_lookup_state();
  IDLE_CALLSIGN_FONT = load_font(18);
  IDLE_SMALL_FONT = load_font(9);
  WIRELESS_FILE = "/nonexistent/wireless";
  edit_node_settings().asterisk_bin = "asterisk";

  const std::string ctl = (dir.path() / "asterisk.ctl").string();
  edit_node_settings().asterisk_socket = ctl;  // nothing there yet: the commands answer

  std::printf("%d ticks per case; CPU in ms per tick\n", ticks);
  std::printf("%-44s %10s %10s %10s %10s\n", "case", "all", "children", "bus daemon", "wall");

  // The systemctl stand-in's own start, to be taken out of (a), and the cost of one start here.
  const double systemctl_ms = command_cpu_ms({"/usr/bin/systemctl", "is-active", "asterisk"}, ticks);
  const double wrapper_ms = command_cpu_ms({"systemctl", "is-active", "asterisk"}, ticks) - systemctl_ms;
  const double exec_ms = (systemctl_ms + command_cpu_ms({"asterisk", "-rx", "rpt stats 1234"}, ticks)) / 2;
  Figures a = measure_ticks(ticks, -1);
  print_row("(a) commands, as measured", a);
  // systemctl once a second, the stand-in's share taken out.
  a.cpu_ms -= wrapper_ms * UPDATE_INTERVAL;
  a.children_ms -= wrapper_ms * UPDATE_INTERVAL;
  print_row("(a) commands, stand-in share taken out", a);

  const pid_t server = serve_asterisk_socket(ctl);
  {
    ostrel::testing::PrivateSystemBus bus("active");
    const Figures b = measure_ticks(ticks, bus.daemon_pid());
    print_row("(b) Asterisk's socket and systemd's bus", b);
    report(a, b, exec_ms);
  }
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  return 0;
}
