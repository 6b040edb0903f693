#include "startup.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "config.h"
#include "debug.h"
#include "emulated_panel.h"
#include "font.h"
#include "gpio.h"
#include "i2c_bus.h"
#include "interrupt.h"
#include "lookups.h"
#include "main_loop.h"
#include "ssd1306.h"

namespace ostrel {

namespace {

constexpr const char* I2C_DEVICE = "/dev/i2c-1";

void report(const std::string& text) {
  std::string line = "Error, " + text + "\n";
  // One write, so the report is not mixed with other output.
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

// The panel's bus: the real /dev/i2c-1, or with OSTREL_PANEL the emulated panel in the terminal
// ("terminal") or as PNG files in a directory ("png:DIR").
std::unique_ptr<I2cBus> open_panel_bus() {
  const char* choice = std::getenv("OSTREL_PANEL");
  if (!choice || !*choice) return LinuxI2cBus::open(I2C_DEVICE, I2C_ADDRESS);
  const std::string value = choice;
  if (value == "terminal") return std::make_unique<TerminalPanel>(STDOUT_FILENO, I2C_ADDRESS);
  if (value.rfind("png:", 0) == 0 && value.size() > 4) return std::make_unique<PngPanel>(value.substr(4), I2C_ADDRESS);
  throw I2cError("OSTREL_PANEL must be \"terminal\" or \"png:DIR\", not \"" + value + "\"");
}

}  // namespace

int run_status_program(int argc, char** argv) {
  init_debug(argc, argv);
  install_interrupt_handler();  // no-op when the runtime layer has installed it already
  // A closed reader of standard error or output (`ostrel --debug 2>&1 | head -1`) must not end the
  // program: its writes fail with EPIPE instead, and a debug line that cannot be written is dropped.
  // Commands still start with the default action (the runner resets it).
  std::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<Ssd1306> display;
  try {
    // The GPIO facility, the HTTPS client and FreeType are linked in, so all three are present.
    resolve_executables();
    IDLE_CALLSIGN_FONT = load_font(18);
    IDLE_SMALL_FONT = load_font(9);
    const json config = load_config();
    apply_config(config);
    apply_lookup_settings(config);
    setup_sa818_power();
    try {
      display = std::make_unique<Ssd1306>(open_panel_bus(), ROTATION);
    } catch (const std::exception& e) {
      report(std::string("cannot open the display: ") + e.what());
      return 1;
    }
    main(*display);
  } catch (const Interrupted& interrupt) {
    report(std::string("stopped: ") + interrupt.reason);
  } catch (const std::exception& e) {
    report(std::string("stopped: ") + e.what());
  }
  if (display) display->shutdown();  // the exit hook
  return 1;
}

}  // namespace ostrel
