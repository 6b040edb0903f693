// systemd's bus library (sd-bus in libsystemd), loaded at run time: the single file links every
// library but the C library statically, and libsystemd comes only as a shared library; loaded, not
// linked, the program still runs where it is absent. Both builds take this one path.
#pragma once
#include <systemd/sd-bus.h>

namespace ostrel {

// The functions of sd-bus that the program calls, with the library's own signatures.
struct SdBusLibrary {
  decltype(&::sd_bus_open_system) open_system;
  decltype(&::sd_bus_close_unref) close_unref;
  decltype(&::sd_bus_path_encode) path_encode;
  decltype(&::sd_bus_call_method_async) call_method_async;
  decltype(&::sd_bus_slot_unref) slot_unref;
  decltype(&::sd_bus_process) process;
  decltype(&::sd_bus_get_fd) get_fd;
  decltype(&::sd_bus_get_events) get_events;
  decltype(&::sd_bus_get_timeout) get_timeout;
  decltype(&::sd_bus_message_get_error) message_get_error;
  decltype(&::sd_bus_message_read) message_read;
};

// "libsystemd.so.0" with every function found, loaded on the first call; nullptr when it is not
// there or lacks one of them (the answer is kept: the library does not come and go while the
// program runs).
const SdBusLibrary* sd_bus_library();

}  // namespace ostrel
