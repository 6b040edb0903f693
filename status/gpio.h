// The SA818 power-level pin.
#pragma once

namespace ostrel {

// Sets BCM pin 4 as an output: HIGH when POWER_LEVEL is exactly "low", else LOW. Never fails.
void setup_sa818_power();

}  // namespace ostrel
