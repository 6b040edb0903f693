// Memory of the status program's loop over many cycles: 1,000 cycles of the real loop code with
// instant fake host programs, a clock whose sleep only advances it, and the emulated panel.
// Prints the peak resident set against the one after the first cycle (the baseline of this run),
// and the growth between cycle 100 and the last, which would show a leak.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "clock.h"
#include "config.h"
#include "config_table.h"
#include "lookup_settings.h"
#include "loop_settings.h"
#include "emulated_panel.h"
#include "font.h"
#include "interrupt.h"
#include "lookups.h"
#include "main_loop.h"
#include "probes.h"
#include "proc_status.h"
#include "ssd1306.h"

namespace {

namespace fs = std::filesystem;
using namespace ostrel;

class SteppedClock final : public Clock {
 public:
  double t = 1e9;
  double now() override { return t; }
  std::tm local_time() override {
    std::time_t s = static_cast<std::time_t>(t);
    std::tm out{};
    gmtime_r(&s, &out);
    return out;
  }
  void sleep(double seconds) override { t += seconds; }
  // The fake programs answer in real time; the pauses between ticks take none.
  int poll(pollfd* fds, size_t count, double deadline, bool awaiting) override {
    const int n = ::poll(fds, count, awaiting ? 5000 : 0);
    if (n == 0 && std::isfinite(deadline) && deadline > t) t = deadline;
    return n;
  }
};

void fake(const fs::path& dir, const char* name, const std::string& body) {
  const fs::path p = dir / name;
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  ::chmod(p.c_str(), 0755);
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 1000;
  char templ[] = "/tmp/ostrel-rss-XXXXXX";
  if (!mkdtemp(templ)) return 2;
  const fs::path dir = templ;
  // Linked, receiving, three nodes: the busiest status screen, with scrolling lines.
  fake(dir, "hostname", "echo 192.168.100.200");
  fake(dir, "systemctl", "echo active");
  fake(dir, "asterisk",
       "case \"$2\" in\n"
       "'rpt xnode 1234') printf 'RPT_RXKEYED=1\\nRPT_ALINKS=3,2001TU,2002TK,2003TU\\n';;\n"
       "*) echo 'Nodes currently connected to us: 2001, 2002, 2003';;\nesac");
  setenv("PATH", dir.c_str(), 1);

  SteppedClock clock;
  set_program_clock(&clock);
  json config = json::object();
  config["stats_url"] = config["nodelist_url"] = "https://127.0.0.1:1";  // refused at once
  setenv("OSTREL_CONFIG", (dir / "none.json").c_str(), 1);
  json loaded = load_config();
  for (auto& [k, v] : config.items()) loaded[k] = v;
  apply_configuration(loaded);
  resolve_asterisk_bin();
  IDLE_CALLSIGN_FONT = load_font(18);
  IDLE_SMALL_FONT = load_font(9);
  WIRELESS_FILE = "/nonexistent";

  Ssd1306 display(std::make_unique<EmulatedPanel>(), 0);
  DisplayLoop loop(display);
  loop.state().app_start -= BOOT_SPLASH_DURATION;  // past the splash: the status screen from the first tick

  long baseline = 0, at_100 = 0;
  for (int i = 1; i <= cycles; ++i) {
    loop.run_tick();
    if (i == 1) baseline = status_kib("VmHWM:");
    if (i == 100) at_100 = status_kib("VmRSS:");
  }
  const long peak = status_kib("VmHWM:"), last = status_kib("VmRSS:");
  std::printf("cycles                 %d\n", cycles);
  std::printf("peak RSS               %ld KiB (%.2f MiB; goal under 10 MiB)\n", peak, peak / 1024.0);
  std::printf("peak / first cycle     %.3f (first cycle %ld KiB)\n", static_cast<double>(peak) / baseline,
              baseline);
  std::printf("RSS cycle 100 -> last  %ld -> %ld KiB (%+ld KiB)\n", at_100, last, last - at_100);
  // Most of the resident set is shared library text, mapped once for all processes.
  std::printf("RSS now: anonymous    %ld KiB, file-backed %ld KiB\n", status_kib("RssAnon:"),
              status_kib("RssFile:"));
  fs::remove_all(dir);
  return 0;
}
