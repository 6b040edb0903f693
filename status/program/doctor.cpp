#include "doctor.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "config.h"
#include "config_check.h"
#include "config_table.h"
#include "unit_state.h"
#include "controller_commands.h"
#include "debug.h"
#include "font.h"
#include "gpio.h"
#include "i2c_bus.h"
#include "interrupt.h"
#include "lookup_settings.h"
#include "lookups.h"
#include "node_status.h"
#include "panel_controllers.h"
#include "panel_settings.h"
#include "probes.h"
#include "ssd1306.h"
#include "startup.h"
#include "text.h"

namespace ostrel {

namespace {

// Long enough to look at the panel and tell its edges and the name apart.
constexpr double TEST_PATTERN_SECONDS = 3.0;
// An answer is shown by its first line, cut to this many characters.
constexpr size_t ANSWER_SHOWN = 60;

// The findings as they are made: one line each on standard output, marked "ok", "note" or
// "PROBLEM", then the count of problems.
class Findings {
 public:
  void ok(std::string_view area, const std::string& text) { line("ok      ", area, text); }
  void note(std::string_view area, const std::string& text) { line("note    ", area, text); }
  void problem(std::string_view area, const std::string& text) {
    ++problems_;
    line("PROBLEM ", area, text);
  }
  // The last line; gives the exit status.
  int finish() const {
    const std::string last = std::to_string(problems_) + (problems_ == 1 ? " problem\n" : " problems\n");
    write_all(STDOUT_FILENO, last.data(), last.size());
    return problems_ == 0 ? 0 : 1;
  }

 private:
  static void line(std::string_view mark, std::string_view area, const std::string& text) {
    const std::string whole = std::string(mark) + std::string(area) + ": " + text + "\n";
    write_all(STDOUT_FILENO, whole.data(), whole.size());
  }
  int problems_ = 0;
};

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The first line of a command's answer, trimmed and cut.
std::string first_line(std::string_view answer) {
  answer = trim(answer);
  return std::string(utf8_prefix(trim(answer.substr(0, answer.find_first_of("\r\n"))), ANSWER_SHOWN));
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", seconds);
  return text;
}

// "40 s", "12 min", "5 h", "3 days".
std::string age_text(double seconds) {
  if (seconds < 0) return "dated in the future";
  const long s = static_cast<long>(seconds);
  if (s < 60) return std::to_string(s) + " s old";
  if (s < 3600) return std::to_string(s / 60) + " min old";
  if (s < 2 * 86400) return std::to_string(s / 3600) + " h old";
  return std::to_string(s / 86400) + " days old";
}

void check_configuration(Findings& findings) {
  const char* env = std::getenv("OSTREL_CONFIG");
  const std::string path = config_file_path();
  std::string report;
  std::vector<std::string> problems;
  if (check_config(path, env && *env, report, problems)) {
    findings.ok("config", path + ": sound");
    return;
  }
  for (const std::string& problem : problems) findings.problem("config", problem);
}

// Whether a device answers at the configured address and at the other usual one. False when the
// panel's address does not answer, so nothing is to be driven there.
bool probe_addresses(Findings& findings, LinuxI2cBus& bus, const std::string& device) {
  const int address = panel_settings().address;
  const int other = address == I2C_ADDRESS ? I2C_ADDRESS + 1 : I2C_ADDRESS;
  const bool here = bus.acknowledges(address);
  const bool there = bus.acknowledges(other);
  const std::string at = " at " + i2c_address_text(address) + " on " + device;
  const std::string other_at = " at " + i2c_address_text(other);
  if (here)
    findings.ok("panel", "a device answers" + at);
  else if (there)
    findings.problem("panel", "nothing answers" + at + ", but a device answers" + other_at +
                                  ": set \"i2c_address\" to \"" + i2c_address_text(other) + "\"");
  else
    findings.problem("panel", "nothing answers" + at + " nor" + other_at +
                                  ": check the wiring, the power and that I2C is enabled");
  if (here) findings.note("panel", (there ? "a device also answers" : "nothing answers") + other_at);
  return here;
}

// What the bus clock makes of a whole picture (1,024 bytes, the window and the control bytes), and
// where the operators' guide tells how to run the bus at 400 kHz.
void tell_bus_clock(Findings& findings, int bus) {
  const std::string adapter = "/sys/class/i2c-adapter/i2c-" + std::to_string(bus);
  const uint32_t hz = i2c_bus_clock(adapter);
  if (hz == 0) {
    findings.note("panel",
                  "the system does not tell the bus clock (no clock-frequency in the device tree for " +
                      adapter + "); a Raspberry Pi's is 100 kHz unless the boot configuration sets it");
    return;
  }
  char text[160];
  std::snprintf(text, sizeof text,
                "bus clock %.0f kHz (the device tree's): a whole picture takes %.0f ms on the wire",
                hz / 1000.0, 9.0 * (ssd1306::FRAME_BYTES + 12) / hz * 1000);
  findings.note("panel", std::string(text) + (hz < 400'000 ? "; 400 kHz: see the operators' guide" : ""));
}

// `bus` is none when it could not be opened, for the reason `failure`.
void check_panel(Findings& findings, std::unique_ptr<I2cBus> bus, const std::string& failure) {
  const PanelSettings& settings = panel_settings();
  const std::string name = controller_info(settings.controller).name;
  const char* emulated = std::getenv("OSTREL_PANEL");
  const std::string where =
      emulated && *emulated ? std::string("the emulated panel (OSTREL_PANEL=") + emulated + ")"
                            : i2c_address_text(settings.address) + " on " + i2c_device_path(settings.i2c_bus);
  if (!bus) {
    findings.problem("panel", "cannot open " + name + " at " + where + ": " + failure);
    return;
  }
  if (emulated && *emulated) findings.note("panel", where + ", as " + name + ": no address is probed");
  try {
    if (auto* linux_bus = dynamic_cast<LinuxI2cBus*>(bus.get())) {
      tell_bus_clock(findings, settings.i2c_bus);
      if (!probe_addresses(findings, *linux_bus, i2c_device_path(settings.i2c_bus))) return;
    }
    Ssd1306 display(std::move(bus), settings.rotation, settings.controller);
    Canvas& frame = display.begin_frame();
    draw_test_pattern(frame, settings.controller);
    display.push(frame);
    findings.note("panel", "test pattern for " + std::to_string(static_cast<int>(TEST_PATTERN_SECONDS)) +
                               " s: a border on all four edges and \"" + name +
                               "\" in the middle; a shifted, cut or scrambled picture means another "
                               "controller (\"panel\")");
    program_clock().sleep(TEST_PATTERN_SECONDS);
    display.shutdown();
    findings.ok("panel", name + " at " + where + " took the test pattern and is dark again");
  } catch (const std::exception& e) {
    findings.problem("panel", "cannot drive " + name + " at " + where + ": " + e.what());
  }
}

// The SA818 power pin: a Raspberry Pi's pin controller found, and its line free or held by whom.
void check_power_pin(Findings& findings) {
  using State = PowerPinCheck::State;
  const PowerPinCheck check = ostrel::check_power_pin();
  switch (check.state) {
    case State::no_gpio:
    case State::other_board: findings.note("gpio", check.text); return;
    case State::free:
    case State::held_by_us: findings.ok("gpio", check.text); return;
    case State::unreadable:
    case State::held: findings.problem("gpio", check.text); return;
  }
}

// How the program asked Asterisk, for the reader: over its control socket, or with its client as
// root or through sudo.
std::string asked_text(const std::string& command, bool by_socket) {
  if (by_socket) return in_quotes(command) + " over " + node_settings().asterisk_socket;
  return (effective_uid() == 0 ? "" : "sudo ") + node_settings().asterisk_bin + " -rx " + in_quotes(command);
}

std::string user_name(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  return pw ? pw->pw_name : std::to_string(uid);
}

std::string group_name(gid_t gid) {
  const group* gr = ::getgrgid(gid);
  return gr ? gr->gr_name : std::to_string(gid);
}

bool in_group(gid_t gid) {
  if (::getegid() == gid) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  groups.resize(static_cast<size_t>(std::max(::getgroups(count, groups.data()), 0)));
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

// Why Asterisk's control socket refuses this user, and what lets it in: connecting takes write
// permission on the socket, which Asterisk makes at each start with the mode of astctlpermissions
// (without it, 0755 on ASL3: its group may not write).
std::string socket_refusal(const std::string& path, int error) {
  std::string text = path + " refuses this user (" + std::strerror(error) + ")";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return text;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  const std::string group = group_name(st.st_gid);
  text += ": mode " + std::string(mode) + ", owner " + user_name(st.st_uid) + ", group " + group;
  std::vector<std::string> steps;
  if (!in_group(st.st_gid)) steps.push_back("add " + user_name(::geteuid()) + " to group " + group + " and log in again");
  if (!(st.st_mode & S_IWGRP))
    steps.push_back("set \"astctlpermissions = 0660\" in the [files] section of /etc/asterisk/asterisk.conf "
                    "and restart Asterisk");
  for (size_t i = 0; i < steps.size(); ++i) text += (i == 0 ? "; to use it, " : ", then ") + steps[i];
  return text;
}

void check_asterisk(Findings& findings) {
  const std::string state = get_asterisk_service_status();
  if (!counts_as_active(state)) {
    findings.problem("asterisk", "service: " + in_quotes(first_line(state)) +
                                     ", not active; the rpt commands are not asked");
    return;
  }
  findings.ok("asterisk", "service: " + state);
  const std::string& node = node_settings().node_number;
  bool known = false, unknown = false, no_rpt = false;
  int refused = 0;
  struct Reply {
    std::string command;
    std::string shown;  // the way it was asked, ": "
    std::string answer;
  };
  std::vector<Reply> replies;
  for (const std::string& command : node_report_commands()) {
    const AsteriskAnswer reply = ask_asterisk(command, ASTERISK_TIMEOUT);
    if (reply.socket_error == EACCES) refused = reply.socket_error;
    replies.push_back({command, asked_text(command, reply.by_socket) + ": ", reply.text});
  }
  // app_rpt answers nothing at all about a node it does not have: the nodes it has tell.
  std::optional<std::vector<std::string>> nodes;
  if (std::all_of(replies.begin(), replies.end(), [](const Reply& r) { return trim(r.answer).empty(); }))
    nodes = parse_local_nodes(ask_asterisk(LOCAL_NODES_COMMAND, ASTERISK_TIMEOUT).text);
  const bool missing = nodes && std::find(nodes->begin(), nodes->end(), node) == nodes->end();
  for (const auto& [command, shown, answer] : replies) {
    if (trim(answer).empty() && missing) {
      findings.note("asterisk", shown + "nothing");
    } else if (trim(answer).empty()) {
      findings.problem("asterisk", shown + "no answer");
    } else if (contains(answer, "Command '" + command + "' failed.")) {
      // Older app_rpt's answer for a node it does not have.
      unknown = true;
      findings.note("asterisk", shown + in_quotes(first_line(answer)));
    } else if (has_asterisk_error(answer) || (effective_uid() != 0 && trim(answer).starts_with("sudo:"))) {
      no_rpt = no_rpt || asterisk_fault_of(answer) == AsteriskFault::no_rpt;
      findings.problem("asterisk", shown + in_quotes(first_line(answer)));
    } else {
      known = true;
      findings.ok("asterisk", shown + in_quotes(first_line(answer)));
    }
  }
  if (missing) {
    findings.problem("asterisk", "app_rpt has no node " + node + ": set \"node\" in " + config_file_path() +
                                     " to one of the nodes \"" + LOCAL_NODES_COMMAND + "\" lists: " +
                                     nodes_text(*nodes));
    return;
  }
  if (refused) {
    // The reports still come by Asterisk's client (through sudo) when that may run.
    const std::string text = socket_refusal(node_settings().asterisk_socket, refused);
    if (known)
      findings.note("asterisk", text);
    else
      findings.problem("asterisk", text);
  }
  if (no_rpt)
    findings.problem("asterisk",
                     "app_rpt is not loaded: Asterisk knows no rpt command (its log tells why; "
                     "asterisk -rx \"module load app_rpt.so\" loads it)");
  else if (unknown)
    findings.problem("asterisk",
                     "app_rpt does not know node " + node + ": set \"node\" to this node's number");
  else if (known)
    findings.ok("asterisk", "app_rpt knows node " + node);
}

void check_network(Findings& findings) {
  for (const ServiceAnswer& answer : ask_public_services(node_settings().node_number)) {
    if (answer.status == 0)
      findings.problem("network", answer.url + ": no answer: " + answer.failure);
    else if (answer.status >= 400)
      findings.problem("network", answer.url + ": status " + std::to_string(answer.status) + " in " +
                                      seconds_text(answer.seconds));
    else
      findings.ok("network", answer.url + ": status " + std::to_string(answer.status) + " in " +
                                 seconds_text(answer.seconds));
  }
  const std::string& path = lookup_settings().astdb_path;
  if (path.empty()) {
    findings.note("directory", "astdb_path is \"\": no local node directory is read");
    return;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    // ASL3 installs the directory's updater disabled, so most nodes have no file: callsigns then
    // come from the public services, which is no fault.
    if (err == ENOENT)
      findings.note("directory", path +
                                     ": not there; ASL3 writes it once its updater runs: "
                                     "systemctl enable --now asl3-update-astdb.timer");
    else
      findings.problem("directory", path + ": " + std::strerror(err));
    return;
  }
  findings.ok("directory", path + ": there, " + age_text(std::difftime(std::time(nullptr), st.st_mtime)));
}

}  // namespace

uint32_t i2c_bus_clock(const std::string& adapter) {
  std::ifstream in(adapter + "/of_node/clock-frequency", std::ios::binary);
  unsigned char bytes[4];
  if (!in.read(reinterpret_cast<char*>(bytes), sizeof bytes)) return 0;
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

void draw_test_pattern(Canvas& frame, PanelController controller) {
  const int right = frame.width() - 1, bottom = frame.height() - 1;
  frame.line(0, 0, right, 0);
  frame.line(0, bottom, right, bottom);
  frame.line(0, 0, 0, bottom);
  frame.line(right, 0, right, bottom);
  const std::string_view name = controller_info(controller).name;
  const BBox box = text_bbox(name, default_font());
  frame.text((frame.width() - box.width()) / 2 - box.left, (frame.height() - box.height()) / 2 - box.top,
             name, default_font());
}

int run_doctor(int argc, char** argv) {
  init_debug(argc, argv);
  install_interrupt_handler();
  std::signal(SIGPIPE, SIG_IGN);  // a closed reader ends the lines, not the check
  resolve_asterisk_bin();
  apply_configuration(load_config());
  Findings findings;
  // The panel first: while another program drives it, nothing is checked.
  std::unique_ptr<I2cBus> bus;
  std::string failure;
  try {
    bus = open_panel_bus();
  } catch (const PanelBusy& e) {
    findings.problem("panel", std::string(e.what()) + "; stop it first (systemctl stop ostrel)");
    return findings.finish();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  try {
    check_configuration(findings);
    check_panel(findings, std::move(bus), failure);
    check_power_pin(findings);
    check_asterisk(findings);
    check_network(findings);
  } catch (const Interrupted& interrupt) {
    findings.problem("doctor", std::string("stopped: ") + interrupt.reason);
  }
  return findings.finish();
}

}  // namespace ostrel
