// The real loop against a hostile world: host programs, Asterisk and a loopback HTTPS server that fail
// in every way we know of. Not run by ctest.
//
// The world: the host programs (hostname, systemctl, service, asterisk, sudo) are symlinks
// to one compiled stand-in (bench/standins/faulty_host.c) that answers by the word in a mode file (ok,
// garbage, huge, invalid, nothing, hang); Asterisk's control socket, which the program asks before
// it runs "asterisk -rx", is a fake on a thread of this process (tests/fakes/asterisk_ctl.h); the
// system bus is a socket that does not exist, so that systemctl answers for systemd.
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
//       and budget windows pass), with three rotations of faults side by side: the host programs'
//       in every third stretch of 7 cycles (garbage, huge, invalid, nothing), Asterisk's in every
//       third stretch of 11 (its socket answering garbage, a flood, invalid UTF-8 or nothing, or
//       refusing, so that its console client answers with a fault of its own), and the servers'
//       every 50 cycles (good, 404, 429, 500, non-JSON, truncated or oversize answers, a
//       certificate of an unknown CA). The faults that cost real seconds come a fixed number of
//       times, spread over the run whatever CYCLES is, with the rest answering: the host programs
//       hanging (12 cycles, about 8 s each), Asterisk silent (12 cycles of about 4 s: before its
//       greeting, after the request, or its client hanging), the servers stalling and trickling
//       (10 cycles each, up to 10 s). Prints the resident memory, descriptors, child processes and
//       zombies every twentieth of the run and at cycles 1,000, 10,000 and 100,000; at the end the
//       real time per fault, the resident memory after warm-up (a tenth of the cycles) and at the
//       end, its peak, the longest and the mean cycle and the total real time.
//   loop_faults callsigns [CYCLES]   (default 300)
//       On the real clock, the status screen from the start: 41 linked nodes, 40 of them with
//       callsigns of 1 MB in the directory and one with a callsign of 262,000 distinct characters.
//       Prints the resident memory as it goes, its peak, and the mean and longest cycle.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "config.h"
#include "config_table.h"
#include "lookup_settings.h"
#include "loop_settings.h"
#include "emulated_panel.h"
#include "fakes/asterisk_ctl.h"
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
#include "startup.h"

namespace {

namespace fs = std::filesystem;
using namespace ostrel;
using ostrel::testing::FakeAsteriskCtl;
using ostrel::testing::TestPki;
using ostrel::testing::TlsServer;
using Steady = std::chrono::steady_clock;
using Behaviour = FakeAsteriskCtl::Behaviour;

// The two questions the program asks Asterisk about its node.
const std::string XNODE = "rpt xnode 1234";
const std::string STATS = "rpt stats 1234";
const std::string NO_LINKS = "Nodes currently connected to us: <NONE>\n";
// What the host programs print in their "invalid" mode, too.
const std::string INVALID_UTF8 = "RPT_\377\376=1\n\300\200active\355\240\200\n";

std::string links_answer(int count) {
  std::string links = "RPT_RXKEYED=0\nRPT_ALINKS=" + std::to_string(count);
  for (int n = 0; n < count; ++n) links += "," + std::to_string(2001 + n) + "TU";
  return links + "\n";
}

// A fault of Asterisk: how its control socket behaves, what it answers when it answers (a word of
// the host programs': ok, garbage, invalid or nothing), and the word of its console client, which
// the program runs when the socket refuses.
struct AsteriskFault {
  const char* name;
  Behaviour socket;
  const char* answers;
  const char* client;
};

// The host as the loop meets it: the host programs as symlinks to the one compiled stand-in
// (bench/standins/faulty_host.c) in a directory first on PATH, answering by the words in its mode
// files; Asterisk's control socket as a fake on a thread of this process; and no system bus, so
// that systemctl answers for systemd.
class World {
 public:
  // Asterisk reports linked_nodes links (2001 upwards) when it answers.
  explicit World(int linked_nodes)
      : dir_("ostrel-faults-"), links_(links_answer(linked_nodes)), asterisk_(dir_ / "asterisk.ctl") {
    const fs::path standin = fs::canonical("/proc/self/exe").parent_path() / "faulty_host_standin";
    for (const char* name : {"hostname", "systemctl", "service", "asterisk", "sudo"})
      fs::create_symlink(standin, dir_.path() / name);
    std::ofstream(dir_ / "rpt_xnode_1234") << links_;
    host_mode("ok");
    asterisk({"ok", Behaviour::Answer, "ok", "ok"});
    setenv("PATH", (dir_.path().string() + ":/usr/bin:/bin").c_str(), 1);
    setenv("FAULTY_HOST_DIR", dir_.path().c_str(), 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir_ / "no-bus").c_str(), 1);
  }

  const fs::path& dir() const { return dir_.path(); }
  std::string socket() const { return dir_ / "asterisk.ctl"; }

  // The word every host program answers by (the stand-in's: ok, garbage, huge, invalid, nothing,
  // hang), Asterisk's console client excepted.
  void host_mode(const char* word) const { std::ofstream(dir_ / "mode") << word << "\n"; }

  // Asterisk as the fault has it, from the next question on.
  void asterisk(const AsteriskFault& fault) {
    const std::string word = fault.answers;
    const auto answer = [&](const std::string& usual) {
      if (word == "garbage") return random_bytes(3000);
      if (word == "invalid") return INVALID_UTF8;
      if (word == "nothing") return std::string();
      return usual;
    };
    asterisk_.answer(XNODE, answer(links_));
    asterisk_.answer(STATS, answer(NO_LINKS));
    asterisk_.behave(fault.socket);
    std::ofstream(dir_ / "asterisk.mode") << fault.client << "\n";
  }

  // The fake socket records every request; a long run keeps none of them, so that the memory
  // measured is the program's.
  void forget_asterisk_requests() { asterisk_.forget_requests(); }

 private:
  std::string random_bytes(size_t n) {
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(random_() & 0xFF);
    return bytes;
  }

  ostrel::testing::TempDir dir_;
  std::string links_;
  FakeAsteriskCtl asterisk_;
  std::mt19937 random_{1};
};

// The configuration for the world, with the servers at base.
void configure(const World& world, const std::string& base) {
  setenv("OSTREL_CONFIG", "/nonexistent/config.json", 1);
  json config = load_config();
  config["node"] = "1234";
  config["asterisk_socket"] = world.socket();
  config["stats_url"] = config["nodelist_url"] = base;
  config["ca_bundle"] = TestPki::get().file("ca.pem");
  apply_configuration(config);
  reset_lookup_state();
}

void setup_program() {
  return_large_blocks();  // as the program does first
  IDLE_CALLSIGN_FONT = load_font(18);
  IDLE_SMALL_FONT = load_font(9);
  WIRELESS_FILE = "/nonexistent/wireless";
  edit_node_settings().asterisk_bin = "asterisk";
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

// The real time of the cycles run through it: the longest and the sum.
struct CycleTimes {
  double longest = 0, total = 0;
  void run(DisplayLoop& loop) {
    const auto t = Steady::now();
    loop.run_tick();
    const double took = seconds_since(t);
    longest = std::max(longest, took);
    total += took;
  }
};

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
    setup_program();
    configure(world, server.base());
    route_all(server, c.linked, c.route);
    Ssd1306 display(std::make_unique<EmulatedPanel>(), 0);
    DisplayLoop loop(display);
    loop.state().app_start -= BOOT_SPLASH_DURATION;  // the status screen, with its callsign lookups
    double first = 0, longest = 0;
    constexpr int CYCLES = 4;
    for (int i = 0; i < CYCLES; ++i) {
      const auto t = Steady::now();
      loop.run_tick();
      const double took = seconds_since(t);
      if (i == 0) first = took;
      longest = std::max(longest, took);
    }
    std::printf("%-38s %8d %12.2f %12.2f\n", c.name, CYCLES, first, longest);
  }
  std::printf("(a cycle includes its 0.25 s pause, which carries the lookups)\n");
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
  setup_program();
  configure(world, "https://stats.ostrel.test");
  install_interrupt_handler();
  auto panel = std::make_unique<EmulatedPanel>();
  EmulatedPanel& seen = *panel;
  double longest = 0;
  constexpr int CYCLES = 6;
  auto display = std::make_unique<Ssd1306>(std::move(panel), 0);  // owns the panel from here
  DisplayLoop loop(*display);
  loop.state().app_start -= BOOT_SPLASH_DURATION;
  for (int i = 0; i < CYCLES; ++i) {
    const auto t = Steady::now();
    loop.run_tick();
    longest = std::max(longest, seconds_since(t));
  }
  // A SIGINT one second into a cycle, while a name is being resolved.
  reset_lookup_state();
  Steady::time_point sent;
  std::thread interrupter([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    sent = Steady::now();
    kill(getpid(), SIGINT);
  });
  double stop = -1;
  try {
    for (;;) loop.run_tick();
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

// Appends the code point c as UTF-8.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

int hostile(long cycles) {
  TlsServer server;
  constexpr int DIRECT = 4;
  World world(DIRECT);
  setup_program();
  configure(world, server.base());
  FastClock clock(2.0);
  set_program_clock(&clock);
  Ssd1306 display(std::make_unique<EmulatedPanel>(), 0);
  DisplayLoop loop(display);
  loop.state().app_start -= 1e6;  // the status screen from the start

  // Callsigns of 20,000 distinct characters for the direct nodes.
  std::vector<std::string> records;
  for (int n = 0; n < DIRECT; ++n) {
    std::string callsign;
    for (char32_t c = 0x4E00 + 10000 * static_cast<char32_t>(n % 2); callsign.size() < 60000; ++c)
      append_utf8(callsign, c);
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
  CycleTimes times;
  for (long i = 1; i <= cycles; ++i) {
    if (i % 20 == 1) reshuffle();
    times.run(loop);
    if (i % std::max(1L, cycles / 10) == 0) {
      std::printf(
          "at cycle %6ld: RSS %ld KiB, statistics cache %zu nodes, callsign cache %zu, "
          "longest cycle so far %.2f s\n",
          i, status_kib("VmRSS:"), lookup_state().remote_stats_cache.size(),
          lookup_state().lookup_cache.size(), times.longest);
      std::fflush(stdout);
    }
  }
  std::printf("peak RSS %ld KiB; mean cycle %.3f s, longest %.2f s\n", status_kib("VmHWM:"),
              times.total / static_cast<double>(cycles), times.longest);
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

// Faults that cost real seconds come a fixed number of times over a run, whatever its length:
// `count` episodes of `length` cycles, one in each of `count` equal stretches of the run, starting
// at `phase` (0 to 1) of its stretch.
struct Episodes {
  long count;
  long length;
  double phase;

  // The episode that cycle i (from 1) of `cycles` falls in, or -1.
  long at(long i, long cycles) const {
    const long stretch = std::max(1L, cycles / count);
    const long k = (i - 1) / stretch;
    const long into = (i - 1) % stretch - static_cast<long>(phase * static_cast<double>(stretch));
    return k < count && into >= 0 && into < length ? k : -1;
  }
};

// Cycles, their real time, and the server's requests, under one fault.
struct Tally {
  long cycles = 0;
  double seconds = 0;
  size_t requests = 0;
};

// The resident memory, descriptors, child processes and zombies now.
void print_sample(long cycle, double longest) {
  const auto [all, zombies] = children();
  std::printf(
      "at cycle %7ld: RSS %ld KiB, %d descriptors, %d children (the 2 TLS servers among them), %d zombies, "
      "longest cycle so far %.2f s\n",
      cycle, status_kib("VmRSS:"), open_fds(), all, zombies, longest);
  std::fflush(stdout);
}

int soak(long cycles) {
  const auto began = Steady::now();
  TlsServer server;
  TlsServer stranger("stranger");
  constexpr int LINKED = 8;
  World world(LINKED);
  setup_program();
  configure(world, server.base());
  FastClock clock(2.0);
  set_program_clock(&clock);
  Ssd1306 display(std::make_unique<EmulatedPanel>(), 0);
  DisplayLoop loop(display);

  const std::string good = R"({"stats":{"data":{"keyed":true,"linkedNodes":[3001,{"node":3002}]}}})";
  // The servers' faults, each for a stretch of 50 cycles; the last two (stall and trickle) cost real
  // seconds and come as episodes.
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
  constexpr size_t ROTATING_SERVER_FAULTS = 8, STALL = 8, TRICKLE = 9;
  // The host programs' faults: every third stretch of 7 cycles is one of them, in turn; in the
  // others they answer.
  const char* host_faults[] = {"garbage", "huge", "invalid", "nothing"};
  // Asterisk's likewise, in stretches of 11 cycles; the socket refusing lets the console client answer.
  const AsteriskFault asterisk_answers{"ok", Behaviour::Answer, "ok", "ok"};
  const AsteriskFault asterisk_faults[] = {
      {"garbage", Behaviour::Answer, "garbage", "ok"},
      {"flood", Behaviour::Flood, "ok", "ok"},
      {"invalid", Behaviour::Answer, "invalid", "ok"},
      {"nothing", Behaviour::Answer, "nothing", "ok"},
      {"refused, client ok", Behaviour::CloseAtOnce, "ok", "ok"},
      {"refused, client garbage", Behaviour::CloseAtOnce, "ok", "garbage"},
      {"refused, client huge", Behaviour::CloseAtOnce, "ok", "huge"},
      {"refused, client invalid", Behaviour::CloseAtOnce, "ok", "invalid"},
      {"refused, client nothing", Behaviour::CloseAtOnce, "ok", "nothing"},
  };
  // Asterisk silent past the time-outs, in turn over the episodes.
  const AsteriskFault asterisk_silences[] = {
      {"silent before its greeting", Behaviour::StallBeforeGreeting, "ok", "ok"},
      {"silent after the request", Behaviour::StallAfterRequest, "ok", "ok"},
      {"refused, client hangs", Behaviour::CloseAtOnce, "ok", "hang"},
  };
  // Real seconds per episode: hanging host programs about 8, a silent Asterisk about 4, a stalled or
  // trickling server up to 10 a cycle. While Asterisk is silent or a server slow, the rest answers,
  // so that the program asks them.
  constexpr Episodes HOST_HANGS{12, 1, 0.2}, ASTERISK_SILENT{12, 1, 0.4};
  constexpr Episodes SERVER_STALLS{10, 1, 0.6}, SERVER_TRICKLES{10, 1, 0.8};

  std::map<std::string, Tally> tallies;
  size_t server_k = server_faults.size();
  std::string server_fault, host_fault, asterisk_fault;
  const long warm_up = std::max(1L, cycles / 10);
  const long report_every = std::max(100L, cycles / 20);
  long rss_warm = 0;
  int fds_warm = 0, most_children = 0, most_zombies = 0;
  double longest = 0, total = 0, plain_seconds = 0;
  long longest_at = 0, plain_cycles = 0;
  for (long i = 1; i <= cycles; ++i) {
    const long silent = ASTERISK_SILENT.at(i, cycles);
    const bool stall = SERVER_STALLS.at(i, cycles) >= 0, trickle = SERVER_TRICKLES.at(i, cycles) >= 0;
    const bool hang = HOST_HANGS.at(i, cycles) >= 0, others_answer = silent >= 0 || stall || trickle;
    const size_t k = stall     ? STALL
                     : trickle ? TRICKLE
                               : static_cast<size_t>((i - 1) / 50 % ROTATING_SERVER_FAULTS);
    if (k != server_k) {
      server_k = k;
      if (!server_fault.empty()) tallies[server_fault].requests += server.requests().size();
      server_fault =
          std::string(k == STALL || k == TRICKLE ? "(episode) " : "") + "servers: " + server_faults[k].first;
      server.clear();
      if (server_faults[k].second) {
        configure(world, server.base());
        route_all(server, LINKED, server_faults[k].second);
      } else {
        configure(world, stranger.base());
      }
    }
    const long a = (i - 1) / 11, h = (i - 1) / 7;
    const AsteriskFault& asterisk = silent >= 0                   ? asterisk_silences[silent % 3]
                                    : others_answer || a % 3 != 1 ? asterisk_answers
                                                                  : asterisk_faults[a / 3 % 9];
    if (asterisk.name != asterisk_fault) {
      asterisk_fault = asterisk.name;
      world.asterisk(asterisk);
    }
    const char* host = others_answer || (!hang && h % 3 != 1) ? "ok" : hang ? "hang" : host_faults[h / 3 % 4];
    if (host != host_fault) {
      host_fault = host;
      world.host_mode(host);
    }

    world.forget_asterisk_requests();
    const auto t = Steady::now();
    loop.run_tick();
    const double took = seconds_since(t);
    total += took;
    if (!hang && !others_answer) {
      ++plain_cycles;
      plain_seconds += took;
    }
    if (took > longest) {
      longest = took;
      longest_at = i;
    }
    // The rare faults apart, so that the rotating ones show their own cost.
    const std::string rare = stall || trickle ? server_fault
                             : silent >= 0    ? "(episode) Asterisk: " + asterisk_fault
                             : hang           ? "(episode) host programs: hang"
                                              : "";
    for (const std::string& fault :
         rare.empty() ? std::vector<std::string>{server_fault, "Asterisk: " + asterisk_fault,
                                                 "host programs: " + host_fault}
                      : std::vector<std::string>{rare}) {
      ++tallies[fault].cycles;
      tallies[fault].seconds += took;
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
    if (i % report_every == 0 || i == 1'000 || i == 10'000 || i == 100'000) print_sample(i, longest);
  }
  tallies[server_fault].requests += server.requests().size();

  std::printf(
      "real time by fault (a cycle counts under its server's, Asterisk's and the host programs' fault, or "
      "under "
      "its episode alone; requests as the trusted server logged them):\n");
  for (const auto& [fault, tally] : tallies) {
    std::printf("  %-46s %7ld cycles %9.1f s", fault.c_str(), tally.cycles, tally.seconds);
    if (fault.find("servers: ") != std::string::npos) std::printf(" %8zu requests", tally.requests);
    std::printf("\n");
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
  std::printf("mean cycle                     %.2f ms; outside the episodes that cost real seconds %.2f ms\n",
              total * 1000 / static_cast<double>(cycles),
              plain_seconds * 1000 / static_cast<double>(std::max(1L, plain_cycles)));
  std::printf("total real time                %.0f s (%.1f min; goal for 100,000 cycles: 30 min)\n",
              seconds_since(began), seconds_since(began) / 60);
  set_program_clock(nullptr);
  return 0;
}

// A callsign of 1 MB of CJK characters, starting at a character of its own.
std::string megabyte_callsign(int n) {
  std::string callsign;
  for (char32_t c = 0x4E00 + 512 * static_cast<char32_t>(n); callsign.size() < 1'000'000;
       c = c == 0x9FFF ? 0x4E00 : c + 1)
    append_utf8(callsign, c);
  return callsign;
}

// A callsign of `count` distinct code points, from '!' upwards past the surrogates (under 1 MB).
std::string distinct_callsign(long count) {
  std::string callsign;
  for (char32_t c = 0x21; count > 0; ++c, --count) {
    if (c == 0xD800) c = 0xE000;
    append_utf8(callsign, c);
  }
  return callsign;
}

int callsigns(long cycles) {
  TlsServer server;
  constexpr int LONG_CALLSIGNS = 40, LINKED = LONG_CALLSIGNS + 1;
  World world(LINKED);
  setup_program();
  configure(world, server.base());
  for (int n = 0; n < LINKED; ++n) {
    const std::string node = std::to_string(2001 + n);
    const std::string callsign = n < LONG_CALLSIGNS ? megabyte_callsign(n) : distinct_callsign(262'000);
    const fs::path record = world.dir() / ("directory-" + node + ".json");
    std::ofstream(record, std::ios::binary) << json::array({{{"name", node}, {"callsign", callsign}}}).dump();
    server.answer_file("/nodelist/nodelist-server.php?s=" + node, 200, record);
    server.answer("/api/stats/" + node, 200, R"({"stats":{"data":{"keyed":false,"linkedNodes":[]}}})");
  }
  Ssd1306 display(std::make_unique<EmulatedPanel>(), 0);
  DisplayLoop loop(display);
  loop.state().app_start -= 1e6;  // the status screen from the start

  CycleTimes times;
  for (long i = 1; i <= cycles; ++i) {
    world.forget_asterisk_requests();
    times.run(loop);
    if (i % std::max(1L, cycles / 10) == 0) {
      std::printf("at cycle %6ld: RSS %ld KiB, callsign cache %zu, longest cycle so far %.2f s\n", i,
                  status_kib("VmRSS:"), lookup_state().lookup_cache.size(), times.longest);
      std::fflush(stdout);
    }
  }
  std::printf(
      "%d linked nodes, %d with 1 MB callsigns, one with 262,000 distinct characters; %ld cycles on the "
      "real clock\n",
      LINKED, LONG_CALLSIGNS, cycles);
  for (const std::string node : {"2001", "2041"}) {
    const auto found = lookup_state().lookup_cache.find(node);
    std::printf("callsign of %s as kept: %s\n", node.c_str(),
                found == lookup_state().lookup_cache.end()
                    ? "none"
                    : (std::to_string(found->second.size()) + " bytes").c_str());
  }
  std::printf(
      "peak RSS %ld KiB (goal: within 32 MiB); mean cycle %.3f s, longest %.2f s (a cycle includes its "
      "%.2f s pause)\n",
      status_kib("VmHWM:"), times.total / static_cast<double>(cycles), times.longest, UPDATE_INTERVAL);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  const auto count = [&](long otherwise) { return argc > 2 ? std::atol(argv[2]) : otherwise; };
  if (what == "worst") return worst();
  if (what == "silent-dns") return silent_dns();
  if (what == "hostile") return hostile(count(200));
  if (what == "soak") return soak(count(100'000));
  if (what == "callsigns") return callsigns(count(300));
  std::fprintf(
      stderr,
      "usage: loop_faults worst | silent-dns | hostile [CYCLES] | soak [CYCLES] | callsigns [CYCLES]\n");
  return 2;
}
