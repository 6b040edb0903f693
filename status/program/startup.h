// The status program's start-up: facilities, executables, fonts, configuration, SA818 pin, panel,
// then the main loop.
#pragma once
#include <memory>

#include "i2c_bus.h"

namespace ostrel {

// The panel's bus: the configured /dev/i2c-N, or with OSTREL_PANEL the emulated panel in the terminal
// ("terminal") or as PNG files in a directory ("png:DIR"), whose writes take their time on a bus
// of OSTREL_PANEL_BUS_CLOCK Hz when that is set. Throws I2cError (PanelBusy when another program
// drives the panel).
std::unique_ptr<I2cBus> open_panel_bus();

// Makes the C library give every freed block of 128 KiB or more back to the system. The answers
// the program reads (up to 1 MiB each) would otherwise raise glibc's threshold for that, and the
// freed blocks would stay in the heap for good: about 5 MiB of a small board's memory.
void return_large_blocks();

// Runs the status program; returns the process exit status.
int run_status_program(int argc, char** argv);

}  // namespace ostrel
