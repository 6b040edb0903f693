// CPU per display cycle of the whole program with its children (this process and every process it
// started and reaped: getrusage of RUSAGE_SELF and RUSAGE_CHILDREN), the real loop on a clock whose
// pause does not sleep, Asterisk ready with no links, drawing into the emulated panel. Not run by
// ctest.
//
//   (a) the commands: realistic stand-ins, as a node without the direct channels runs them: "asterisk"
//       is bench/standins/asterisk.c, linked against about as many shared libraries as Asterisk; the
//       real systemctl (through bench/standins/systemctl.c, which says "active" after it; its own
//       share is measured and taken out); the real hostname;
//   (b) the direct channels: a fake Asterisk control socket and a private bus with a fake systemd
//       (the test suites' fakes, in processes of their own, not counted), the real hostname.
//
//   cycle_cpu [CYCLES]   (default 200 per case)
//
// The projection for a Raspberry Pi 3B scales by the cost of one process start: 3.87 ms there
// against the one measured here in (a).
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
#include <memory>
#include <string>

#include "clock.h"
#include "config.h"
#include "config_table.h"
#include "loop_settings.h"
#include "emulated_panel.h"
#include "fast_clock.h"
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
using Steady = std::chrono::steady_clock;

constexpr double PI3B_EXEC_MS = 3.87;  // one process start on a Raspberry Pi 3B
constexpr int EXECS_PER_CYCLE = 6;     // hostname, systemctl twice, asterisk three times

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

struct Figures {
  double cpu_ms;       // per cycle, the program and its children
  double children_ms;  // per cycle, the children alone
  double wall_ms;      // per cycle without the pause
};

Figures measure_cycles(int cycles) {
  Ssd1306 display(std::make_unique<EmulatedPanel>(), 0);
  LoopState state = start_loop_state();
  state.app_start -= BOOT_SPLASH_DURATION;  // the status screen
  for (int i = 0; i < 5; ++i) run_cycle(display, state);
  const double cpu = cpu_seconds(), children = children_cpu_seconds();
  const auto start = Steady::now();
  for (int i = 0; i < cycles; ++i) run_cycle(display, state);
  const double wall = std::chrono::duration<double>(Steady::now() - start).count();
  return {(cpu_seconds() - cpu) * 1000 / cycles, (children_cpu_seconds() - children) * 1000 / cycles,
          wall * 1000 / cycles};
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
  std::printf("%-44s %10.3f %10.3f %10.3f\n", name, f.cpu_ms, f.children_ms, f.wall_ms);
}

void report(const Figures& a, const Figures& b) {
  const double exec_ms = a.children_ms / EXECS_PER_CYCLE;
  const double scale = PI3B_EXEC_MS / exec_ms;
  const auto core_share = [](double cpu_ms) { return cpu_ms / (250 + cpu_ms); };
  std::printf("\n(b)/(a) = %.4f (goal: at most 0.1); one process start here: %.2f ms (%d per cycle)\n",
              b.cpu_ms / a.cpu_ms, exec_ms, EXECS_PER_CYCLE);
  std::printf(
      "Raspberry Pi 3B (%.2f ms per start, x%.2f): (a) %.1f ms per cycle, %.1f%% of one core; "
      "(b) %.2f ms per cycle, %.2f%% of one core\n",
      PI3B_EXEC_MS, scale, a.cpu_ms * scale, 100 * core_share(a.cpu_ms * scale), b.cpu_ms * scale,
      100 * core_share(b.cpu_ms * scale));
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 200;
  if (cycles <= 0) return 2;
  const ostrel::testing::TempDir dir("ostrel-cycle-cpu-");
  const fs::path bin = dir.path() / "bin", answers = dir.path() / "answers";
  fs::create_directories(bin);
  fs::create_directories(answers);
  std::ofstream(answers / "rpt_xnode_1234") << XNODE;
  std::ofstream(answers / "rpt_stats_1234") << STATS;
  const fs::path here = fs::canonical("/proc/self/exe").parent_path();
  link(here / "asterisk_standin", bin / "asterisk");
  link(here / "systemctl_standin", bin / "systemctl");
  link("/usr/bin/hostname", bin / "hostname");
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
  FastClock clock(UPDATE_INTERVAL);
  set_program_clock(&clock);

  const std::string ctl = (dir.path() / "asterisk.ctl").string();
  edit_node_settings().asterisk_socket = ctl;  // nothing there yet: the commands answer

  std::printf("%d cycles per case; CPU in ms per cycle\n", cycles);
  std::printf("%-44s %10s %10s %10s\n", "case", "all", "children", "wall");

  // The systemctl stand-in's own start, to be taken out of (a).
  const double wrapper_ms = command_cpu_ms({"systemctl", "is-active", "asterisk"}, cycles) -
                            command_cpu_ms({"/usr/bin/systemctl", "is-active", "asterisk"}, cycles);
  Figures a = measure_cycles(cycles);
  print_row("(a) commands, as measured", a);
  a.cpu_ms -= 2 * wrapper_ms;
  a.children_ms -= 2 * wrapper_ms;
  print_row("(a) commands, stand-in share taken out", a);

  const pid_t server = serve_asterisk_socket(ctl);
  {
    ostrel::testing::PrivateSystemBus bus("active");
    const Figures b = measure_cycles(cycles);
    print_row("(b) Asterisk's socket and systemd's bus", b);
    const int calls = 20 * cycles;
    std::printf("%-44s %10.3f\n", "    of which one service state over the bus",
                cpu_ms_per_call([] { get_asterisk_service_status(); }, calls));
    std::printf("%-44s %10.3f\n", "    of which one Asterisk command (socket)",
                cpu_ms_per_call([] { asterisk_command("rpt stats 1234"); }, calls));
    report(a, b);
  }
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  set_program_clock(nullptr);
  return 0;
}
