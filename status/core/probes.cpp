#include "probes.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "asterisk_socket.h"
#include "clock.h"
#include "config.h"
#include "debug.h"
#include "journal.h"
#include "text.h"
#include "event_loop.h"
#include "runner.h"
#include "unit_state.h"

namespace ostrel {

std::string WIRELESS_FILE = "/proc/net/wireless";
std::string ROUTE_FILE = "/proc/net/route";
uid_t (*effective_uid)() = ::geteuid;
std::vector<InterfaceAddress> (*host_addresses)() = interface_addresses;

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
    if (c < '0' || c > '9')
      throw std::runtime_error("quality field is no whole number: " + std::string(field));
    q = std::min<long long>(q * 10 + (c - '0'), INT_MAX);
  }
  return negative ? -q : q;
}

// The strength the glyph shows for a link quality: quality 70 of Linux's usual scale is full
// strength; a driver that counts beyond 70 gives its own number.
int strength_of_quality(long long q) {
  if (q > 70) return static_cast<int>(q);
  return q < 0 ? 0 : static_cast<int>(q * 100 / 70);
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool parse_number(std::string_view text, int base, unsigned long& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return error == std::errc() && end == text.data() + text.size();
}
bool hex_of(std::string_view text, unsigned long& out) { return parse_number(text, 16, out); }
bool whole_of(std::string_view text, unsigned long& out) { return parse_number(text, 10, out); }

// A small file of /proc, read whole (its size says nothing); none when it is not there. Another
// failure is told through debug.
std::optional<std::string> read_proc_file(const std::string& path) {
  std::ifstream in(path);
  if (!in.is_open()) {
    if (errno != ENOENT) debug("WiFi strength failed: cannot open " + path + ": " + std::strerror(errno));
    return std::nullopt;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    debug("WiFi strength failed: cannot read " + path);
    return std::nullopt;
  }
  return text;
}

}  // namespace

namespace {

// sudo's refusals: the program is not root and may not run Asterisk's client.
bool is_sudo_refusal(std::string_view lower) {
  return contains(lower, "sudo: a password is required") || contains(lower, "is not allowed to execute");
}

// Asterisk's own "Command '<command>' failed." (for rpt, app_rpt does not know the node).
bool is_failed_command(std::string_view lower) {
  const size_t at = lower.find("command '");
  return at != std::string_view::npos && lower.find("' failed", at + 9) != std::string_view::npos;
}

// Not taking questions: the console cannot be reached, or Asterisk is shutting down ("Command 'rpt
// xnode N' cannot be run during shutdown").
bool is_unreachable(std::string_view lower) {
  return contains(lower, "unable to connect to remote asterisk") ||
         contains(lower, "cannot be run during shutdown");
}

}  // namespace

bool has_asterisk_error(std::string_view text) {
  const std::string l = ascii_lower(text);
  for (const char* phrase : {"unknown command", "connection refused", "no such file", "command not found",
                             "usage:", "no such command"})
    if (contains(l, phrase)) return true;
  return is_failed_command(l) || is_unreachable(l) || is_sudo_refusal(l);
}

std::string get_asterisk_service_status() {
  ServiceStateWatch watch("asterisk");
  // Every answer is a text that is not empty, and each step of an ask ends at its time-out.
  run_until(watch, NO_DEADLINE, [&] { return !watch.state().empty(); });
  return watch.state();
}

std::vector<std::string> asterisk_client_command(const std::string& command) {
  if (effective_uid() == 0) return {node_settings().asterisk_bin, "-rx", command};
  return {"sudo", node_settings().asterisk_bin, "-rx", command};
}

AsteriskAnswer ask_asterisk(const std::string& command, double timeout) {
  AsteriskAnswer answer;
  // The control socket gives the answer "asterisk -rx" would print, without starting a client.
  if (const std::string& socket = node_settings().asterisk_socket; !socket.empty())
    if (auto text = ask_asterisk_socket(socket, command, timeout, &answer.socket_error)) {
      answer.text = std::move(*text);
      answer.by_socket = true;
      return answer;
    }
  answer.text = run_command(asterisk_client_command(command), timeout);
  return answer;
}

std::string asterisk_command(const std::string& command, double timeout) {
  return ask_asterisk(command, timeout).text;
}

std::array<std::string, 2> node_report_commands() {
  return {"rpt xnode " + node_settings().node_number, "rpt stats " + node_settings().node_number};
}

namespace {

// An answer that is a report, not an error or nothing.
bool is_report(std::string_view answer) {
  answer = trim(answer);
  return !answer.empty() && !has_asterisk_error(answer);
}

}  // namespace

AsteriskFault asterisk_fault_of(std::string_view answer) {
  if (is_report(answer)) return AsteriskFault::none;
  const std::string l = ascii_lower(answer);
  if (is_sudo_refusal(l)) return AsteriskFault::no_access;
  if (contains(l, "no such command 'rpt ")) return AsteriskFault::no_rpt;
  if (is_failed_command(l)) return AsteriskFault::unknown_node;
  if (trim(answer).empty() || is_unreachable(l)) return AsteriskFault::unreachable;
  return AsteriskFault::other;
}

namespace {

// A quoted answer keeps this many characters, more than any message of Asterisk, sudo or systemd:
// a command that prints a megabyte on one line must not put it in the journal.
constexpr size_t QUOTED_ANSWER_LENGTH = 120;

// The first line of an answer, as the notice quotes it.
std::string first_line(std::string_view answer) {
  const std::string_view line = trim(answer.substr(0, answer.find_first_of("\r\n")));
  const std::string_view kept = utf8_prefix(line, QUOTED_ANSWER_LENGTH);
  std::string quoted;
  append_printable(quoted, kept);
  return quoted + (kept.size() < line.size() ? "\u2026" : "");
}

}  // namespace

// One notice when the readiness turns, never one per cycle.
void report_readiness_change(const AsteriskReadiness& now) {
  static std::optional<AsteriskReadiness> last;
  if (last && last->ready == now.ready && last->fault == now.fault) return;
  const bool first = !last;
  last = now;
  if (first && now.ready) return;  // ready from the start: nothing to tell
  std::string line;
  if (now.ready) {
    line = "Asterisk is ready again";
  } else if (now.fault == AsteriskFault::service_down) {
    line = "Asterisk is not ready: its service is " + now.answer;
  } else {
    const char* why = now.fault == AsteriskFault::no_access ? " (sudo refused)"
                      : now.fault == AsteriskFault::no_rpt  ? " (app_rpt not loaded)"
                                                            : "";
    line = std::string("Asterisk is not ready") + why + ": " +
           (now.answer.empty() ? "no answer" : now.answer);
  }
  tell_stderr(PRIORITY_NOTICE, line);
}

AsteriskReadiness readiness_of_service(std::string_view state) {
  return {false, AsteriskFault::service_down, first_line(state)};
}

AsteriskReadiness readiness_of_answers(std::string_view xnode, std::optional<std::string_view> stats) {
  AsteriskReadiness result{false, AsteriskFault::unreachable, ""};
  const auto commands = node_report_commands();
  const std::optional<std::string_view> answers[2] = {xnode, stats};
  for (size_t k = 0; k < 2 && answers[k]; ++k) {
    const std::string_view answer = trim(*answers[k]);
    if (debug_enabled())
      debug_repeated("Asterisk ready check " + commands[k],
                     "Asterisk ready check command=" + commands[k] + " output=" + std::string(answer));
    if (is_report(answer)) return {true, AsteriskFault::none, ""};
    if (k == 0 || (result.answer.empty() && !answer.empty()))
      result = {false, asterisk_fault_of(answer), first_line(answer)};
  }
  return result;
}

AsteriskReadiness check_asterisk_readiness() {
  AsteriskReadiness result;
  const std::string state = get_asterisk_service_status();
  if (!counts_as_active(state)) {
    debug("Asterisk service status: " + state);
    result = readiness_of_service(state);
  } else {
    const auto commands = node_report_commands();
    const std::string xnode = asterisk_command(commands[0], ASTERISK_TIMEOUT);
    std::optional<std::string> stats;
    if (!is_report(xnode)) stats = asterisk_command(commands[1], ASTERISK_TIMEOUT);
    result = readiness_of_answers(xnode, stats);
  }
  report_readiness_change(result);
  return result;
}

bool is_asterisk_ready() { return check_asterisk_readiness().ready; }

std::vector<InterfaceAddress> interface_addresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) {
    debug(std::string("IP address failed: ") + std::strerror(errno));
    return out;
  }
  for (const ifaddrs* a = all; a; a = a->ifa_next) {
    if (!a->ifa_addr || (a->ifa_flags & IFF_LOOPBACK) || !(a->ifa_flags & IFF_UP)) continue;
    char text[INET6_ADDRSTRLEN];
    const void* bytes = nullptr;
    if (a->ifa_addr->sa_family == AF_INET) {
      bytes = &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& six = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_LINKLOCAL(&six) || IN6_IS_ADDR_MC_LINKLOCAL(&six)) continue;
      bytes = &six;
    } else {
      continue;
    }
    if (::inet_ntop(a->ifa_addr->sa_family, bytes, text, sizeof text)) out.push_back({a->ifa_name, text});
  }
  ::freeifaddrs(all);
  return out;
}

namespace {

// The host's side of container and virtual-machine networks, which no station can reach: Docker's
// docker0, the br-<id> of its user-defined networks and the veth pairs of containers; libvirt's
// virbr0. Told by name, as their addresses (often in 172.16.0.0/12) are also a phone hotspot's.
bool is_container_bridge(std::string_view interface) {
  return interface == "docker0" || starts_with_any(interface, {"br-", "veth", "virbr"});
}

}  // namespace

std::optional<std::string> choose_ip_address(const std::vector<InterfaceAddress>& addresses) {
  if (addresses.empty()) return std::nullopt;
  // Link-local IPv4 addresses and OpenVPN's default tunnel network are passed over too.
  for (const InterfaceAddress& a : addresses)
    if (!is_container_bridge(a.interface) && !starts_with_any(a.address, {"169.254.", "10.8."}))
      return a.address;
  return addresses.front().address;
}

std::optional<std::string> get_ip_address() { return choose_ip_address(host_addresses()); }

bool wall_clock_trusted() { return !node_settings().wait_for_clock_sync || program_clock().synchronised(); }

std::vector<WirelessLink> wireless_links(std::string_view text) {
  std::vector<WirelessLink> links;
  for (std::string_view line : lines_of(text)) {
    // "  wlan0: 0000   54.  -56.  -256 ...": the header lines hold no colon, and no interface name
    // may hold one.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    WirelessLink link{std::string(trim(line.substr(0, colon))), 0};
    try {
      const auto fields = words(line.substr(colon + 1));
      if (fields.size() < 2) throw std::runtime_error("too few fields in: " + std::string(line));
      link.strength = strength_of_quality(quality_of(fields[1]));
    } catch (const std::exception& e) {
      debug(std::string("WiFi strength failed: ") + e.what());
    }
    links.push_back(std::move(link));
  }
  return links;
}

std::optional<std::string> default_route_interface(std::string_view text) {
  std::optional<std::string> best;
  unsigned long best_metric = 0;
  for (std::string_view line : lines_of(text)) {
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...: hexadecimal, the header aside.
    const auto f = words(line);
    unsigned long destination, flags, metric, mask;
    if (f.size() < 8 || !hex_of(f[1], destination) || !hex_of(f[3], flags) || !whole_of(f[6], metric) ||
        !hex_of(f[7], mask))
      continue;
    if (destination != 0 || mask != 0 || !(flags & RTF_UP)) continue;
    if (!best || metric < best_metric) {
      best = std::string(f[0]);
      best_metric = metric;
    }
  }
  return best;
}

std::optional<int> wifi_strength_of(const std::vector<WirelessLink>& links,
                                    const std::optional<std::string>& route_interface) {
  std::optional<int> best;
  for (const WirelessLink& link : links) {
    if (route_interface && link.interface == *route_interface) return link.strength;
    best = std::max(best.value_or(link.strength), link.strength);
  }
  return best;
}

std::optional<int> get_wifi_strength() {
  const auto wireless = read_proc_file(WIRELESS_FILE);
  if (!wireless) return std::nullopt;
  const auto links = wireless_links(*wireless);
  if (links.size() < 2) return wifi_strength_of(links, std::nullopt);
  const auto routes = read_proc_file(ROUTE_FILE);
  return wifi_strength_of(links, routes ? default_route_interface(*routes) : std::nullopt);
}

}  // namespace ostrel
