// Host probes: Asterisk service state and readiness, IP address, Wi-Fi link quality.
#pragma once
#include <sys/types.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// True when text, in lower case, holds one of the Asterisk error phrases.
bool has_asterisk_error(std::string_view text);

// Asterisk's service state at once: a ServiceStateWatch (unit_state.h) run alone until it answers.
std::string get_asterisk_service_status();
// Asks Asterisk one command and waits for the answer: over its control socket, else by running its
// client (asterisk_client_command).
std::string asterisk_command(const std::string& command, double timeout = 2.0);
// An answer of Asterisk's and the way it came: over the control socket, or by Asterisk's client,
// after the socket refused the connection with `socket_error` (0: no socket, or it could not carry
// the question for another reason).
struct AsteriskAnswer {
  std::string text;
  bool by_socket = false;
  int socket_error = 0;
};
AsteriskAnswer ask_asterisk(const std::string& command, double timeout);
// The command line that asks Asterisk's client (through "sudo" when the program is not root).
std::vector<std::string> asterisk_client_command(const std::string& command);
// How long one question to Asterisk may take.
inline constexpr double ASTERISK_TIMEOUT = 2.0;
// The node's two reports, in the order they are asked for: "rpt xnode" and "rpt stats", each with
// the node number.
std::array<std::string, 2> node_report_commands();
// Why Asterisk is not ready to be asked about the node.
enum class AsteriskFault {
  none,
  service_down,  // its service is not active
  unreachable,   // active, but its console does not take questions (no answer, "Unable to connect",
                 // "cannot be run during shutdown")
  unknown_node,  // "Command 'rpt xnode N' failed.": app_rpt does not know the configured node
  no_access,     // sudo refused the program Asterisk's client
  no_rpt,        // "No such command 'rpt xnode N' ...": app_rpt is not loaded (also for a moment while
                 // Asterisk loads its modules at start)
  other,         // another error answer
  no_answer,     // active, and it has taken the question but not answered in time (hung)
};

// What an answer that is no report says of Asterisk; none for a report.
AsteriskFault asterisk_fault_of(std::string_view answer);

struct AsteriskReadiness {
  bool ready = false;
  AsteriskFault fault = AsteriskFault::none;
  std::string answer;  // the answer that decided, first line trimmed (the service state when down)
};

// The readiness that an active service's answers give, in the order they are asked: "rpt xnode",
// then "rpt stats" (none when not asked). The first answer decides, unless it was none and the
// second says more.
AsteriskReadiness readiness_of_answers(std::string_view xnode, std::optional<std::string_view> stats);
// The readiness of a service that is not active.
AsteriskReadiness readiness_of_service(std::string_view state);
// One notice on standard error when the readiness turns (not ready, or ready again), with the answer
// that decided it; nothing when it stays.
void report_readiness_change(const AsteriskReadiness& now);

// The readiness check: the service state, then the node's reports until one answers; the notice as
// report_readiness_change gives it.
AsteriskReadiness check_asterisk_readiness();
bool is_asterisk_ready();
// One configured address of a network interface.
struct InterfaceAddress {
  std::string interface;  // "eth0", "wlan0", "docker0"
  std::string address;    // "192.168.1.20", "fd00::1"
  bool operator==(const InterfaceAddress&) const = default;
};

// The host's addresses as "hostname -I" lists them, in its order (the kernel's: IPv4, then IPv6,
// each by interface): every interface that is up but the loopback, without IPv6 link-local addresses.
std::vector<InterfaceAddress> interface_addresses();

// The address the status screen shows: the first that is on no container or virtual-machine
// bridge (docker0, br-…, veth…, virbr…) and begins with neither "169.254." nor "10.8.", else the first;
// none when there is none.
std::optional<std::string> choose_ip_address(const std::vector<InterfaceAddress>& addresses);

// choose_ip_address over interface_addresses(): no process.
std::optional<std::string> get_ip_address();

// One interface of the wireless statistics ("/proc/net/wireless") and the strength its link quality
// gives: 0 to 100 for Linux's usual scale of 70, a driver's own number above it.
struct WirelessLink {
  std::string interface;
  int strength = 0;
  bool operator==(const WirelessLink&) const = default;
};

// Every interface line of the wireless statistics, in order. A quality that cannot be read counts
// as 0 and is told through debug.
std::vector<WirelessLink> wireless_links(std::string_view text);
// The interface of the IPv4 default route in the routing table ("/proc/net/route"); of several,
// the one of lowest metric. None without a default route.
std::optional<std::string> default_route_interface(std::string_view text);
// The strength of the link that carries the default route, else the best; none without a
// wireless interface (a node on Ethernet alone).
std::optional<int> wifi_strength_of(const std::vector<WirelessLink>& links,
                                    const std::optional<std::string>& route_interface);
// wifi_strength_of over the two files: reads, no process. The routing table is read only when
// there are two wireless interfaces or more.
std::optional<int> get_wifi_strength();

// Whether the wall clock can be believed: the kernel counts it as synchronised, or the node keeps
// true time without NTP (wait_for_clock_sync false). One system call.
bool wall_clock_trusted();

// The wireless statistics and the routing table; tests point them at fixtures.
extern std::string WIRELESS_FILE;
extern std::string ROUTE_FILE;

// Gives the host's addresses for get_ip_address (interface_addresses); tests replace it to show an
// address of their own.
extern std::vector<InterfaceAddress> (*host_addresses)();

// Gives the effective user id that decides whether Asterisk commands go through "sudo"; tests
// replace it to act as a user other than root.
extern uid_t (*effective_uid)();

}  // namespace ostrel
