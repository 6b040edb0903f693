// Memory of the status program's start-up and its host probes: the start-up short of opening the
// panel (debug switch, interrupt handler, executables, both fonts, configuration file, lookup
// settings, SA818 pin), then 1,000 probe rounds against the fake host programs of tests/fakes, each
// round as the main loop asks: service state, readiness, node status, IP address, Wi-Fi quality.
//
// Prints the peak resident set (getrusage and VmHWM), the one after the first round (the baseline
// of this run), the growth between round 100 and the last (a leak would show there), the split into
// anonymous and file-backed pages, and the mappings that hold the most resident pages, grouped by
// file, so what makes up the peak can be read off.
//
// Usage: probes_rss [ROUNDS] [TOP]   (defaults 1000 and 15)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "config_table.h"
#include "lookup_settings.h"
#include "loop_settings.h"
#include "debug.h"
#include "fakes/fake_host.h"
#include "font.h"
#include "gpio.h"
#include "interrupt.h"
#include "lookups.h"
#include "node_status.h"
#include "probes.h"
#include "proc_status.h"

namespace {

using namespace ostrel;
using ostrel::testing::FakeHost;

long maxrss_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;  // KiB on Linux
}

struct Resident {
  long rss = 0, anon = 0;  // KiB
};

// Resident KiB per mapped file (or [heap], [stack], "anonymous" for unnamed mappings), from
// /proc/self/smaps, dearest first.
std::vector<std::pair<std::string, Resident>> resident_by_mapping() {
  std::map<std::string, Resident> by;
  std::ifstream in("/proc/self/smaps");
  std::string current;
  for (std::string line; std::getline(in, line);) {
    // A mapping's header: "start-end perms offset dev inode [path]"; its fields start upper case.
    if (!line.empty() && !(line[0] >= 'A' && line[0] <= 'Z')) {
      size_t pos = 0;
      for (int field = 0; field < 5 && pos != std::string::npos; ++field) {
        pos = line.find(' ', pos);
        if (pos != std::string::npos) pos = line.find_first_not_of(' ', pos);
      }
      current = pos == std::string::npos ? "anonymous" : line.substr(pos);
      if (const size_t slash = current.rfind('/'); slash != std::string::npos && current[0] == '/')
        current = current.substr(slash + 1);
    } else if (line.rfind("Rss:", 0) == 0) {
      by[current].rss += std::atol(line.c_str() + 4);
    } else if (line.rfind("Anonymous:", 0) == 0) {
      by[current].anon += std::atol(line.c_str() + 10);
    }
  }
  std::vector<std::pair<std::string, Resident>> out(by.begin(), by.end());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second.rss > b.second.rss; });
  return out;
}

// One round of the probes, as a cycle of the main loop with Asterisk ready runs them.
void probe_round() {
  const std::string state = get_asterisk_service_status();
  if (state != "active" || !is_asterisk_ready()) std::abort();  // the fakes are set up as ready
  const NodeStatus node = get_node_status();
  if (node.remotes.size() != 3 || !node.rx) std::abort();
  if (!get_ip_address()) std::abort();
  if (get_wifi_strength() != 77) std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 1000;
  const size_t top = argc > 2 ? static_cast<size_t>(std::atoi(argv[2])) : 15;
  // Libraries loaded and relocated, their constructors run, nothing of ours done yet.
  const long at_entry = status_kib("VmRSS:");

  // Linked, receiving, three nodes; an address to pass over before the one to give.
  FakeHost host;
  host.answer("systemctl", "active\n");
  host.answer("asterisk.rpt_xnode_41234",
              "RPT_TXKEYED=0\nRPT_RXKEYED=1\nRPT_ALINKS=3,2001TU,2002TK,2003TU\n");
  host.answer("asterisk.rpt_stats_41234",
              "Signal on input....: YES\nNodes currently connected to us....: 2001, 2002, 2003\n");
  host.answer("hostname", "172.17.0.1 192.168.100.200\n");
  const std::string config_path = (host.dir() / "config.json").string();
  std::ofstream(config_path) << R"({"callsign": "KD2ABC", "node": 41234, "frequency": "145.000",
    "power_level": "high", "stats_url": "https://127.0.0.1:1", "nodelist_url": "https://127.0.0.1:1"})";
  setenv("OSTREL_CONFIG", config_path.c_str(), 1);
  WIRELESS_FILE = (host.dir() / "wireless").string();
  std::ofstream(WIRELESS_FILE)
      << "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
         " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n"
         " wlan0: 0000   54.  -56.  -256        0      0      0      0      0        0\n";

  // The start-up, in the program's order, short of opening the panel.
  char* no_args[] = {argv[0], nullptr};
  init_debug(1, no_args);
  install_interrupt_handler();
  resolve_asterisk_bin();
  IDLE_CALLSIGN_FONT = load_font(18);
  IDLE_SMALL_FONT = load_font(9);
  const long after_fonts = status_kib("VmRSS:");
  const json config = load_config();
  apply_configuration(config);
  setup_sa818_power();
  const long after_startup = status_kib("VmRSS:");

  long baseline = 0, at_100 = 0;
  for (int i = 1; i <= rounds; ++i) {
    probe_round();
    if (i == 1) baseline = status_kib("VmRSS:");
    if (i == 100) at_100 = status_kib("VmRSS:");
  }
  const long peak = status_kib("VmHWM:"), last = status_kib("VmRSS:");

  std::printf("rounds                    %d (6 commands each)\n", rounds);
  std::printf("peak RSS (VmHWM)          %ld KiB (%.2f MiB; goal under 8 MiB)\n", peak, peak / 1024.0);
  std::printf("peak RSS (ru_maxrss)      %ld KiB\n", maxrss_kib());
  std::printf("RSS at entry to main      %ld KiB\n", at_entry);
  std::printf("RSS after both fonts      %ld KiB (%+ld)\n", after_fonts, after_fonts - at_entry);
  std::printf("RSS after start-up        %ld KiB (%+ld; configuration, lookups, SA818 pin)\n", after_startup,
              after_startup - after_fonts);
  std::printf("RSS after round 1         %ld KiB (%+ld; the baseline); peak / baseline %.3f\n", baseline,
              baseline - after_startup, static_cast<double>(peak) / static_cast<double>(baseline));
  if (rounds >= 100)
    std::printf("RSS round 100 -> last     %ld -> %ld KiB (%+ld KiB)\n", at_100, last, last - at_100);
  std::printf("RSS now: anonymous %ld KiB, file-backed %ld KiB, shared memory %ld KiB\n",
              status_kib("RssAnon:"), status_kib("RssFile:"), status_kib("RssShmem:"));

  const auto mappings = resident_by_mapping();
  long total = 0;
  for (const auto& [name, r] : mappings) total += r.rss;
  std::printf("\nresident now by mapping (%ld KiB in all; anonymous = private pages, written or zero)\n",
              total);
  std::printf("  %-36s %8s %8s\n", "mapping", "KiB", "anon");
  for (size_t i = 0; i < mappings.size() && i < top; ++i)
    std::printf("  %-36s %8ld %8ld\n", mappings[i].first.c_str(), mappings[i].second.rss,
                mappings[i].second.anon);
  return 0;
}
