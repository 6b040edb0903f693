// `ostrel --doctor`: tells an operator what stands between the node and a working panel, without
// guessing. It checks the configuration, the panel (what answers on the bus, a test pattern), Asterisk
// (the service and both rpt commands as the program runs them) and the network (one request to each
// public service, the local node directory), one line per finding.
#pragma once
#include <cstdint>
#include <string>

#include "canvas.h"
#include "panel_names.h"

namespace ostrel {

// Writes the findings on standard output, then "N problems"; gives 0 when there is none, else 1.
// When another program drives the panel it says so and gives 1 without checking anything.
int run_doctor(int argc, char** argv);

// The clock of the I2C adapter `adapter` (its sysfs directory, such as /sys/class/i2c-adapter/i2c-1)
// in Hz, as the device tree gives it (the 32-bit big-endian clock-frequency of its node); 0 where
// the system does not tell it.
uint32_t i2c_bus_clock(const std::string& adapter);

// A border along the frame's four edges and the controller's name in its middle: a panel driven
// with the wrong controller shows it shifted, cut or scrambled.
void draw_test_pattern(Canvas& frame, PanelController controller);

}  // namespace ostrel
