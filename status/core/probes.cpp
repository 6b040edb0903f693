#include "probes.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "asterisk_socket.h"
#include "config.h"
#include "debug.h"
#include "text.h"
#include "runner.h"
#include "unit_state.h"

namespace ostrel {

std::string WIRELESS_FILE = "/proc/net/wireless";
uid_t (*effective_uid)() = ::geteuid;

namespace {

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

bool starts_with_any(std::string_view word, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes)
    if (word.starts_with(p)) return true;
  return false;
}

// The link quality field as a whole number, held within the range of an int (the result has no
// use beyond it); throws a description when it is none.
long long quality_of(std::string_view field) {
  std::string digits;
  for (char c : field)
    if (c != '.') digits.push_back(c);
  std::string_view rest = digits;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty()) throw std::runtime_error("quality field is no whole number: " + std::string(field));
  long long q = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') throw std::runtime_error("quality field is no whole number: " + std::string(field));
    q = std::min<long long>(q * 10 + (c - '0'), INT_MAX);
  }
  return negative ? -q : q;
}

}  // namespace

bool has_asterisk_error(std::string_view text) {
  const std::string l = ascii_lower(text);
  for (const char* phrase :
       {"unknown command", "connection refused", "no such file", "command not found", "usage:"})
    if (contains(l, phrase)) return true;
  return false;
}

std::string get_asterisk_service_status() {
  // systemd's own answer over the bus is the text systemctl would print, without its process.
  if (auto state = unit_active_state("asterisk.service", 1.0)) return *state;
  const std::string state(trim(run_command({"systemctl", "is-active", "asterisk"}, 1.0)));
  if (!state.empty()) return state;
  const std::string out = ascii_lower(run_command({"service", "asterisk", "status"}, 2.0));
  if (contains(out, "not running")) return "inactive";
  if (contains(out, "running")) return "active";
  if (contains(out, "inactive") || contains(out, "failed")) return "inactive";
  return "unknown";
}

std::string asterisk_command(const std::string& command, double timeout) {
  // The control socket gives the answer "asterisk -rx" would print, without starting a client.
  if (const std::string& socket = settings().asterisk_socket; !socket.empty())
    if (auto answer = ask_asterisk_socket(socket, command, timeout)) return *answer;
  if (effective_uid() == 0) return run_command({settings().asterisk_bin, "-rx", command}, timeout);
  return run_command({"sudo", settings().asterisk_bin, "-rx", command}, timeout);
}

std::array<std::string, 2> node_report_commands() {
  return {"rpt xnode " + settings().node_number, "rpt stats " + settings().node_number};
}

bool is_asterisk_ready() {
  const std::string state = get_asterisk_service_status();
  if (state != "active") {
    debug("Asterisk service status: " + state);
    return false;
  }
  for (const std::string& command : node_report_commands()) {
    const std::string out = asterisk_command(command, 2.0);
    const std::string_view answer = trim(out);
    if (debug_enabled())
      debug("Asterisk ready check command=" + command + " output=" + std::string(answer));
    if (!answer.empty() && !has_asterisk_error(answer)) return true;
  }
  return false;
}

std::optional<std::string> get_ip_address() {
  const std::string out = run_command({"hostname", "-I"});
  const auto all = words(out);
  if (all.empty()) return std::nullopt;
  for (auto w : all)
    if (!starts_with_any(w, {"172.", "169.", "10.8."})) return std::string(w);
  return std::string(all.front());
}

int get_wifi_strength() {
  try {
    std::ifstream in(WIRELESS_FILE);
    if (!in.is_open())
      throw std::runtime_error("cannot open " + WIRELESS_FILE + ": " + std::strerror(errno));
    std::string line;
    while (std::getline(in, line)) {
      if (!contains(line, "wlan")) continue;
      const auto fields = words(line);
      if (fields.size() < 3) throw std::runtime_error("too few fields in: " + line);
      const long long q = quality_of(fields[2]);
      if (q > 70) return static_cast<int>(q);
      return q < 0 ? 0 : static_cast<int>(q * 100 / 70);
    }
    if (in.bad()) throw std::runtime_error("cannot read " + WIRELESS_FILE);
  } catch (const std::exception& e) {
    debug(std::string("WiFi strength failed: ") + e.what());
  }
  return 0;
}

}  // namespace ostrel
