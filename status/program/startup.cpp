#include "startup.h"

#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "config.h"
#include "config_table.h"
#include "debug.h"
#include "emulated_panel.h"
#include "font.h"
#include "gpio.h"
#include "i2c_bus.h"
#include "interrupt.h"
#include "journal.h"
#include "lookup_settings.h"
#include "main_loop.h"
#include "panel_controllers.h"
#include "panel_settings.h"
#include "ssd1306.h"

namespace ostrel {

namespace {

// One write, so the line is not mixed with other output.
void report(const std::string& text) { tell_stderr(PRIORITY_ERROR, "Error, " + text); }

}  // namespace

std::unique_ptr<I2cBus> open_panel_bus() {
  const PanelSettings& s = panel_settings();
  const char* choice = std::getenv("OSTREL_PANEL");
  if (!choice || !*choice) return LinuxI2cBus::open(i2c_device_path(s.i2c_bus), s.address);
  const std::string value = choice;
  std::unique_ptr<EmulatedPanel> panel;
  if (value == "terminal")
    panel = std::make_unique<TerminalPanel>(STDOUT_FILENO, s.address, s.controller);
  else if (value.rfind("png:", 0) == 0 && value.size() > 4)
    panel = std::make_unique<PngPanel>(value.substr(4), s.address, s.controller);
  else
    throw I2cError("OSTREL_PANEL must be \"terminal\" or \"png:DIR\", not \"" + value + "\"");
  if (const char* clock = std::getenv("OSTREL_PANEL_BUS_CLOCK"); clock && *clock) {
    char* end = nullptr;
    const double hz = std::strtod(clock, &end);
    if (*end != '\0' || !(hz >= 1000 && hz <= 10e6))
      throw I2cError(
          std::string("OSTREL_PANEL_BUS_CLOCK must be a bus clock in Hz from 1000 to 10000000, not \"") +
          clock + "\"");
    panel->set_bus_clock(hz);
  }
  return panel;
}

void return_large_blocks() { ::mallopt(M_MMAP_THRESHOLD, 128 * 1024); }

int run_status_program(int argc, char** argv) {
  return_large_blocks();
  init_debug(argc, argv);
  install_interrupt_handler();  // no-op when the runtime layer has installed it already
  // A closed reader of standard error or output (`ostrel --debug 2>&1 | head -1`) must not end the
  // program: its writes fail with EPIPE instead, and a debug line that cannot be written is dropped.
  // Commands still start with the default action (the runner resets it).
  std::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<Ssd1306> display;
  try {
    // The GPIO facility, the HTTPS client and FreeType are linked in, so all three are present.
    resolve_asterisk_bin();
    IDLE_CALLSIGN_FONT = load_font(18);
    IDLE_SMALL_FONT = load_font(9);
    apply_configuration(load_config());
    setup_sa818_power();
    const PanelSettings& panel = panel_settings();
    try {
      display = std::make_unique<Ssd1306>(open_panel_bus(), panel.rotation, panel.controller,
                                          static_cast<uint8_t>(panel.contrast));
    } catch (const std::exception& e) {
      report(std::string("cannot open the display (") + controller_info(panel.controller).name + " at " +
             i2c_address_text(panel.address) + " on " + i2c_device_path(panel.i2c_bus) + "): " + e.what());
      return 1;
    }
    run_display_loop(*display);
  } catch (const Interrupted& interrupt) {
    // A stop by SIGINT is the normal way to end (the service's stop): in the journal it is a notice,
    // not an error. A launcher that vanished is a fault either way.
    if (interrupt.by_signal && stderr_is_journal())
      tell_stderr(PRIORITY_NOTICE, std::string("Stopped: ") + interrupt.reason);
    else
      report(std::string("stopped: ") + interrupt.reason);
  } catch (const std::exception& e) {
    report(std::string("stopped: ") + e.what());
  }
  if (display) display->shutdown();  // the exit hook
  return 1;
}

}  // namespace ostrel
