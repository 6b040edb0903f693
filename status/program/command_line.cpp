/*
 * Makes one full pass over the arguments for each request, in a fixed order: help, then the
 * configuration check, then the doctor, so the place of an option on the command line does not
 * decide which one is answered. The help and the check's report are built as text and written
 * straight to the standard output descriptor. The help's key list comes from the same table that
 * the check uses, so a new row there shows up here by itself.
 */
#include "command_line.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "config.h"
#include "config_check.h"
#include "config_table.h"
#include "doctor.h"

namespace ostrel {

namespace {

// Ends with the heading of the key list, so it must be written just before key_lines().
constexpr std::string_view USAGE = R"(Usage: ostrel [--debug]
       ostrel --check-config [FILE]
       ostrel --version
       ostrel --doctor [--debug]
       ostrel --help

Shows the state of the local AllStarLink node on a 128x64 OLED panel (SSD1306 or SH1106) on I2C,
until it is interrupted (Ctrl-C, or SIGTERM to the service).

Options:
  --debug               write debug lines on standard error
  --check-config [FILE] check the configuration (FILE, else OSTREL_CONFIG, else the default file):
                        one line per problem and per value; exit status 0 when it is sound, 1 if not.
                        Opens no device.
  --version             show the version and those of the libraries in use, and exit
  --doctor              check the configuration, the panel (what answers on the bus; a test pattern
                        for 3 s, then dark), Asterisk and the network: one line per finding, then
                        "N problems"; exit status 0 only when there is none. Stop the service first:
                        two programs never drive one panel.
  -h, --help            show this help and exit
Other arguments are ignored.

Configuration: /etc/ostrel/config.json (JSON object; keys left out keep their defaults)
)";

// Begins with a line break, which leaves a blank line after the last key.
constexpr std::string_view ENVIRONMENT = R"(
Environment:
  OSTREL_CONFIG         read this configuration file in place of the default one
  OSTREL_DEBUG          "1" turns the debug lines on, as --debug does
  OSTREL_PANEL          unset: the panel on I2C; "terminal": an emulated panel drawn in the
                        terminal; "png:DIR": an emulated panel writing each frame as a PNG into DIR
  OSTREL_PANEL_BUS_CLOCK  with OSTREL_PANEL: the emulated panel's writes take their time on a bus of
                        this clock in Hz (such as 100000)
  JOURNAL_STREAM        set by systemd: lines to the journal carry their priority
)";

// One line per configuration key: its name, its default and what it sets.
std::string key_lines() {
  std::string lines;
  for (const ConfigKey& key : config_keys()) {
    std::string line = "  " + std::string(key.name);
    // Pads to column 24 but adds at least one blank, so a long name pushes its default to the
    // right instead of touching it: "  callsign" grows from 10 characters to 24, while a line of
    // 24 would grow to 25.
    line.resize(std::max<size_t>(line.size() + 1, 24), ' ');
    // A row's own words for its default win over the dumped value, as with "(carried)" for
    // ca_bundle.
    line += key.help_default ? key.help_default : key.default_value().dump();
    // At least three blanks here: "(carried)" ends at 33 and is padded to 36, a default one
    // character longer to 37.
    line.resize(std::max<size_t>(line.size() + 3, 36), ' ');
    lines += line + key.help + "\n";
  }
  return lines;
}

// One write() may take only part of the text, so the loop goes on with the rest. A result of zero
// or less ends it and the caller is not told, so a closed pipe does not change the exit status.
void write_out(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::optional<int> answer_command_line(int argc, char** argv) {
  // Starts at 1 to pass over the program's name. Help has its own pass so that it wins even when
  // it stands after another request.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      write_out(USAGE);
      write_out(key_lines());
      write_out(ENVIRONMENT);
      return 0;
    }
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--check-config") != 0) continue;
    // FILE is the next argument unless that is another option.
    const bool file_given = i + 1 < argc && argv[i + 1][0] != '-';
    // A missing file is a fault only when the user named it, by the argument or by a variable that
    // is set and not empty. For the default path it means that every value is its default.
    const char* env = std::getenv("OSTREL_CONFIG");
    const std::string path = file_given ? argv[i + 1] : config_file_path();
    std::string report;
    const bool sound = check_config(path, file_given || (env && *env), report);
    write_out(report);
    return sound ? 0 : 1;
  }
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--doctor") == 0) return run_doctor(argc, argv);
  return std::nullopt;
}

}  // namespace ostrel
