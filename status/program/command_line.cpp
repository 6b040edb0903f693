#include "command_line.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "config.h"
#include "config_check.h"

namespace ostrel {

namespace {

constexpr std::string_view USAGE = R"(Usage: ostrel [--debug]
       ostrel --check-config [FILE]
       ostrel --help

Shows the state of the local AllStarLink node on a 128x64 OLED panel (SSD1306 or SH1106) on I2C,
until it is interrupted (Ctrl-C, or SIGTERM to the service).

Options:
  --debug               write debug lines on standard error
  --check-config [FILE] check the configuration (FILE, else OSTREL_CONFIG, else the default file):
                        one line per problem and per value; exit status 0 when it is sound, 1 if not.
                        Opens no device.
  -h, --help            show this help and exit
Other arguments are ignored.

Configuration: /etc/ostrel/config.json (JSON object; keys left out keep their defaults)
  callsign              "MYCALL"    text shown on the status and idle screens
  node                  "1234"      local node number (3 to 6 digits)
  rotation              0           quarter turns clockwise: 0, 1, 2 or 3
  idle_screen_enabled   false       show the idle screen after a quiet spell
  idle_screen_timeout   30          seconds without RX or TX before the idle screen (at least 1)
  power_level           "high"      SA818 power (GPIO BCM 4): "high" or "low"
  frequency             "145.000"   text shown on the splash and status screens
  stats_url             "https://stats.allstarlink.org"   node statistics service (https:// only)
  nodelist_url          "https://www.allstarlink.org"     node directory (https:// only)
  ca_bundle             (carried)   CA bundle file for verifying those services
  i2c_bus               1           the panel's bus: /dev/i2c-N
  i2c_address           "0x3C"      the panel's address: 0x3C or 0x3D (a number or a text)
  panel                 "ssd1306"   the panel's controller: "ssd1306" or "sh1106"

Environment:
  OSTREL_CONFIG         read this configuration file in place of the default one
  OSTREL_DEBUG          "1" turns the debug lines on, as --debug does
  OSTREL_PANEL          unset: the panel on I2C; "terminal": an emulated panel drawn in the
                        terminal; "png:DIR": an emulated panel writing each frame as a PNG into DIR
  JOURNAL_STREAM        set by systemd: lines to the journal carry their priority
)";

void write_out(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::optional<int> answer_command_line(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      write_out(USAGE);
      return 0;
    }
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--check-config") != 0) continue;
    // FILE is the next argument unless that is another option.
    const bool file_given = i + 1 < argc && argv[i + 1][0] != '-';
    const char* env = std::getenv("OSTREL_CONFIG");
    const std::string path = file_given ? argv[i + 1] : config_file_path();
    std::string report;
    const bool sound = check_config(path, file_given || (env && *env), report);
    write_out(report);
    return sound ? 0 : 1;
  }
  return std::nullopt;
}

}  // namespace ostrel
