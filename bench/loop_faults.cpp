// The real loop against a hostile world: fake host programs and a loopback HTTPS server that fail in
// every way we know of. Not run by ctest.
//
//   loop_faults worst
//       The longest cycle, on the real clock, with every server trickling, with every server
//       stalled, and with 40 linked nodes that nothing is cached for.
//   loop_faults silent-dns
//       In a private network namespace whose one name server never answers (resolver options
//       timeout:5 attempts:4, as a home router at boot): the longest cycle, and how long after a
//       SIGINT the loop has stopped and the panel is off.
//   loop_faults hostile [CYCLES]   (default 200)
//       On a fast clock: 4 direct nodes whose statistics answers list 100,000 nodes (700 kB),
//       reshuffled every 20 cycles, and a directory whose callsigns for them are 20,000 distinct
//       characters each. Prints the resident memory as it goes, and the longest and mean cycle.
//   loop_faults soak [CYCLES]   (default 100,000)
//       CYCLES cycles on a fast clock (each pause moves it 2 s without sleeping, so caches expire
//       and budget windows pass), rotating through the faults. Prints the resident memory after
//       warm-up (a tenth of the cycles) and at the end, open descriptors, child processes and
//       zombies, and the longest cycle.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "config.h"
#include "config_table.h"
#include "lookup_settings.h"
#include "loop_settings.h"
#include "emulated_panel.h"
#include "fast_clock.h"
#include "font.h"
#include "interrupt.h"
#include "lookups.h"
#include "support/silent_name_server.h"
#include "support/tls_server.h"
#include "main_loop.h"
#include "probes.h"
#include "proc_status.h"
#include "ssd1306.h"

namespace {

namespace fs = std::filesystem;
using namespace ostrel;
using ostrel::testing::TestPki;
using ostrel::testing::TlsServer;
using Steady = std::chrono::steady_clock;

// Fake host programs whose behaviour is the word in DIR/mode, read on every call.
void write_fake(const fs::path& dir, const char* name, const std::string& answer) {
  const fs::path p = dir / name;
  std::ofstream(p) << "#!/bin/sh\n"
                   << "case $(cat " << (dir / "mode").string() << ") in\n"
                   << "hang) exec sleep 30;;\n"
                   << "garbage) head -c 3000 /dev/urandom;;\n"
                   << "huge) head -c 8000000 /dev/zero | tr '\\0' 'x';;\n"
                   << "invalid) printf 'RPT_\\377\\376=1\\n\\300\\200active\\355\\240\\200\\n';;\n"
                   << "nothing) ;;\n"
                   << "*) " << answer << ";;\nesac\n";
  ::chmod(p.c_str(), 0755);
}

std::string links_answer(int count) {
  std::string links = "RPT_RXKEYED=0\\nRPT_ALINKS=" + std::to_string(count);
  for (int n = 0; n < count; ++n) links += "," + std::to_string(2001 + n) + "TU";
  return "printf '" + links + "\\n'";
}

struct World {
  fs::path dir;
  int linked;
  explicit World(int linked_nodes) : linked(linked_nodes) {
    char templ[] = "/tmp/ostrel-faults-XXXXXX";
    if (!mkdtemp(templ)) std::exit(2);
    dir = templ;
    mode("ok");
    write_fake(dir, "hostname", "echo 192.168.1.20");
    write_fake(dir, "systemctl", "echo active");
    write_fake(dir, "service", "echo running");
    write_fake(dir, "asterisk",
               "case \"$2\" in 'rpt xnode 1234') " + links_answer(linked_nodes) +
                   ";; *) echo 'Nodes currently connected to us: <NONE>';; esac");
    write_fake(dir, "allmon3", "echo nothing known");
    setenv("PATH", (dir.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  ~World() { fs::remove_all(dir); }
  void mode(const char* word) const { std::ofstream(dir / "mode") << word << "\n"; }
};

void configure(const std::string& base) {
  setenv("OSTREL_CONFIG", "/nonexistent/config.json", 1);
  json config = load_config();
  config["node"] = "1234";
  config["stats_url"] = config["nodelist_url"] = base;
  config["ca_bundle"] = TestPki::get().file("ca.pem");
  apply_configuration(config);
  reset_lookup_state();
}

void setup_program(const World& world) {
  IDLE_CALLSIGN_FONT = load_font(18);
  IDLE_SMALL_FONT = load_font(9);
  WIRELESS_FILE = "/nonexistent/wireless";
  edit_node_settings().asterisk_bin = "asterisk";
  edit_lookup_settings().allmon3_path = (world.dir / "allmon3").string();
}

// Every statistics and directory route of the linked nodes set one way.
void route_all(TlsServer& server, int linked, const std::function<void(const std::string&)>& set) {
  server.clear();
  set("/nodelist/nodelist-server.php");
  for (int n = 0; n < linked; ++n) set("/api/stats/" + std::to_string(2001 + n));
}

double seconds_since(Steady::time_point t) {
  return std::chrono::duration<double>(Steady::now() - t).count();
}

int worst() {
  TlsServer server;
  struct Case {
    const char* name;
    int linked;
    std::function<void(const std::string&)> route;
  } cases[] = {
      {"every server trickling (1 byte/s)", 3,
       [&](const std::string& p) {
         server.trickle(p, 1, 200, R"({"stats":{"data":{"linkedNodes":[2999]}}})");
       }},
      {"every server stalled", 3, [&](const std::string& p) { server.stall(p, 600); }},
      {"40 uncached linked nodes", 40,
       [&](const std::string& p) {
         server.answer(p, 200, p[1] == 'n' ? "[]" : R"({"stats":{"data":{"linkedNodes":[]}}})");
       }},
  };
  std::printf("%-38s %8s %12s %12s\n", "case", "cycles", "first (s)", "longest (s)");
  for (const auto& c : cases) {
    World world(c.linked);
    setup_program(world);
    configure(server.base());
    route_all(server, c.linked, c.route);
    Ssd1306 display(std::make_unique<EmulatedPanel>(), 0);
    LoopState state = start_loop_state();
    state.app_start -= BOOT_SPLASH_DURATION;  // the status screen, with its callsign lookups
    double first = 0, longest = 0;
    constexpr int CYCLES = 4;
    for (int i = 0; i < CYCLES; ++i) {
      const auto t = Steady::now();
      run_cycle(display, state);
      const double took = seconds_since(t);
      if (i == 0) first = took;
      longest = std::max(longest, took);
    }
    std::printf("%-38s %8d %12.2f %12.2f\n", c.name, CYCLES, first, longest);
  }
  std::printf("(a cycle includes its 0.25 s pause; goal: lookups add at most 10 s)\n");
  return 0;
}

int silent_dns() {
  const pid_t child = fork();
  if (child < 0) return 2;
  if (child > 0) {
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
  }
  ostrel::testing::SilentNameServer dns;
  if (!dns.enter("timeout:5 attempts:4")) {
    std::printf("no private network namespace here\n");
    _exit(77);
  }
  World world(3);
  setup_program(world);
  configure("https://stats.ostrel.test");
  install_interrupt_handler();
  auto panel = std::make_unique<EmulatedPanel>();
  EmulatedPanel& seen = *panel;
  LoopState state = start_loop_state();
  state.app_start -= BOOT_SPLASH_DURATION;
  double longest = 0;
  constexpr int CYCLES = 6;
  auto display = std::make_unique<Ssd1306>(std::move(panel), 0);  // owns the panel from here
  for (int i = 0; i < CYCLES; ++i) {
    const auto t = Steady::now();
    run_cycle(*display, state);
    longest = std::max(longest, seconds_since(t));
  }
  // A SIGINT one second into a cycle, while a name is being resolved.
  start_lookup_cycle();
  reset_lookup_state();
  Steady::time_point sent;
  std::thread interrupter([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    sent = Steady::now();
    kill(getpid(), SIGINT);
  });
  double stop = -1;
  try {
    for (;;) run_cycle(*display, state);
  } catch (const Interrupted&) {
    display->shutdown();  // the exit hook: panel off and cleared
    stop = seconds_since(sent) * 1000;
  }
  interrupter.join();
  std::printf(
      "silent name server: longest of %d cycles %.2f s (goal <= 12 s); SIGINT to panel off %.1f ms "
      "(goal <= 1000 ms); panel %s; %d queries\n",
      CYCLES, longest, stop, seen.display_on() ? "still on" : "off", dns.queries("stats.ostrel.test"));
  std::fflush(stdout);
  _exit(0);
}

int hostile(long cycles) {
  TlsServer server;
  constexpr int DIRECT = 4;
  World world(DIRECT);
  setup_program(world);
  configure(server.base());
  edit_lookup_settings().allmon3_path.reset();
  FastClock clock(2.0);
  set_program_clock(&clock);
  Ssd1306 display(std::make_unique<EmulatedPanel>(), 0);
  LoopState state = start_loop_state();
  state.app_start -= 1e6;  // the status screen from the start

  // Callsigns of 20,000 distinct characters for the direct nodes.
  std::vector<std::string> records;
  for (int n = 0; n < DIRECT; ++n) {
    std::string callsign;
    for (char32_t c = 0x4E00 + 10000 * static_cast<char32_t>(n % 2); callsign.size() < 60000; ++c) {
      callsign += static_cast<char>(0xE0 | (c >> 12));
      callsign += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      callsign += static_cast<char>(0x80 | (c & 0x3F));
    }
    records.push_back(json::array({{{"name", std::to_string(2001 + n)}, {"callsign", callsign}}}).dump());
  }
  unsigned seed = 1;
  auto reshuffle = [&] {
    server.clear();
    for (int n = 0; n < DIRECT; ++n) {
      const std::string node = std::to_string(2001 + n);
      server.answer("/nodelist/nodelist-server.php?s=" + node, 200, records[static_cast<size_t>(n)]);
      std::string list = "[";
      for (int i = 0; i < 100'000; ++i) {
        seed = seed * 1103515245 + 12345;
        list += std::to_string(100'000 + (seed >> 8) % 900'000) + ",";
      }
      list.back() = ']';
      server.answer("/api/stats/" + node, 200,
                    R"({"stats":{"data":{"keyed":false,"linkedNodes":)" + list + "}}}");
    }
  };
  double longest = 0, total = 0;
  for (long i = 1; i <= cycles; ++i) {
    if (i % 20 == 1) reshuffle();
    const auto t = Steady::now();
    run_cycle(display, state);
    const double took = seconds_since(t);
    longest = std::max(longest, took);
    total += took;
    if (i % std::max(1L, cycles / 10) == 0) {
      std::printf(
          "at cycle %6ld: RSS %ld KiB, statistics cache %zu nodes, callsign cache %zu, "
          "longest cycle so far %.2f s\n",
          i, status_kib("VmRSS:"), lookup_state().remote_stats_cache.size(),
          lookup_state().lookup_cache.size(), longest);
      std::fflush(stdout);
    }
  }
  std::printf("peak RSS %ld KiB; mean cycle %.3f s, longest %.2f s\n", status_kib("VmHWM:"), total / cycles,
              longest);
  set_program_clock(nullptr);
  return 0;
}

int open_fds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n - 1;  // the directory's own descriptor
}

// Child processes of this process, and how many of them are zombies.
std::pair<int, int> children() {
  int all = 0, zombies = 0;
  const std::string me = std::to_string(getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (std::to_string(ppid) != me) continue;
    ++all;
    zombies += state == 'Z';
  }
  return {all, zombies};
}

int soak(long cycles) {
  TlsServer server;
  TlsServer stranger("stranger");
  constexpr int LINKED = 8;
  World world(LINKED);
  setup_program(world);
  configure(server.base());
  FastClock clock(2.0);
  set_program_clock(&clock);
  Ssd1306 display(std::make_unique<EmulatedPanel>(), 0);
  LoopState state = start_loop_state();

  const std::string good = R"({"stats":{"data":{"keyed":true,"linkedNodes":[3001,{"node":3002}]}}})";
  // Server faults in turn, each for a stretch of cycles; the trickle and stall cost real seconds,
  // so they come rarely.
  const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> server_faults = {
      {"good",
       [&](const std::string& p) {
         server.answer(p, 200, p[1] == 'n' ? R"([{"name":"2001","callsign":"TESTA"}])" : good);
       }},
      {"404", [&](const std::string& p) { server.answer(p, 404, "not found"); }},
      {"429", [&](const std::string& p) { server.answer(p, 429, "slow down"); }},
      {"500", [&](const std::string& p) { server.answer(p, 500, "oops"); }},
      {"non-JSON", [&](const std::string& p) { server.answer(p, 200, "<html>maintenance</html>"); }},
      {"truncated JSON",
       [&](const std::string& p) { server.answer(p, 200, good.substr(0, good.size() / 2)); }},
      {"oversize", [&](const std::string& p) { server.answer_sized(p, 200, good, 3 * 1024 * 1024); }},
      {"wrong CA", nullptr},
      {"stall", [&](const std::string& p) { server.stall(p, 600); }},
      {"trickle", [&](const std::string& p) { server.trickle(p, 1, 200, good); }},
  };
  const char* command_faults[] = {"ok", "garbage", "huge", "invalid", "nothing", "ok"};

  const long warm_up = std::max(1L, cycles / 10);
  long rss_warm = 0;
  int fds_warm = 0, most_children = 0, most_zombies = 0;
  double longest = 0;
  long longest_at = 0;
  for (long i = 1; i <= cycles; ++i) {
    // A new server fault every 50 cycles; stall and trickle only in every tenth round.
    if (i % 50 == 1) {
      const long round = i / 50;
      size_t k = static_cast<size_t>(round % 8);
      if (round % 10 == 9) k = 8 + static_cast<size_t>(round / 10 % 2);
      if (server_faults[k].second) {
        configure(server.base());
        route_all(server, LINKED, server_faults[k].second);
      } else {
        configure(stranger.base());
      }
    }
    // A new command fault every 7 cycles; every 500th cycle the commands hang past their
    // time-outs (about 8 s of real time).
    if (i % 500 == 250)
      world.mode("hang");
    else if (i % 7 == 1 || i % 500 == 251)
      world.mode(command_faults[i / 7 % 6]);
    const auto t = Steady::now();
    run_cycle(display, state);
    const double took = seconds_since(t);
    if (took > longest) {
      longest = took;
      longest_at = i;
    }
    if (i % 100 == 0 || i == warm_up) {
      const auto [all, zombies] = children();
      most_children = std::max(most_children, all);
      most_zombies = std::max(most_zombies, zombies);
    }
    if (i == warm_up) {
      rss_warm = status_kib("VmRSS:");
      fds_warm = open_fds();
    }
    if (i % std::max(100L, cycles / 20) == 0) {
      std::printf("at cycle %7ld: RSS %ld KiB, %d descriptors, longest cycle so far %.2f s\n", i,
                  status_kib("VmRSS:"), open_fds(), longest);
      std::fflush(stdout);
    }
  }
  const auto [all, zombies] = children();
  std::printf("cycles                         %ld (warm-up %ld)\n", cycles, warm_up);
  std::printf("RSS after warm-up -> end       %ld -> %ld KiB (%+ld KiB; goal under 64 KiB)\n", rss_warm,
              status_kib("VmRSS:"), status_kib("VmRSS:") - rss_warm);
  std::printf("peak RSS                       %ld KiB\n", status_kib("VmHWM:"));
  std::printf("open descriptors after warm-up -> end  %d -> %d\n", fds_warm, open_fds());
  std::printf("child processes at samples     at most %d, zombies at most %d; at the end %d, zombies %d\n",
              most_children, most_zombies, all, zombies);
  std::printf("longest cycle                  %.2f s (cycle %ld)\n", longest, longest_at);
  set_program_clock(nullptr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "worst") return worst();
  if (what == "silent-dns") return silent_dns();
  if (what == "hostile") return hostile(argc > 2 ? std::atol(argv[2]) : 200);
  if (what == "soak") return soak(argc > 2 ? std::atol(argv[2]) : 100000);
  std::fprintf(stderr, "usage: loop_faults worst | silent-dns | hostile [CYCLES] | soak [CYCLES]\n");
  return 2;
}
