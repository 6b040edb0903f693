// Called as the launch passes a step; does nothing in the shipped launcher. A test build links its
// own to hold the launch at a step and signal it there.
#include "launcher.h"

extern "C" __attribute__((weak)) void launch_step_reached(const char*) {}
