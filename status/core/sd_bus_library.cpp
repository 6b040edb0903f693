/*
 * Opens libsystemd and fills one process-wide table of function pointers by name, which is handed
 * out complete or not at all.
 */
#include "sd_bus_library.h"

#include <dlfcn.h>

#include <string>

#include "debug.h"

namespace ostrel {

namespace {

// F is deduced from the slot, so the cast gives the pointer the signature that SdBusLibrary
// declares for it.
template <typename F>
bool find(void* handle, const char* name, F& slot) {
  slot = reinterpret_cast<F>(::dlsym(handle, name));
  return slot != nullptr;
}

bool load(SdBusLibrary& lib) {
  // RTLD_NOW resolves functions here, so an unresolved one fails the load instead of a later call;
  // RTLD_LOCAL keeps the library's symbols out of the global lookup.
  void* handle = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    debug(std::string("systemd bus library not loaded: ") + (why ? why : "unknown error"));
    return false;
  }
  // Kept loaded for the life of the program.
  const bool all = find(handle, "sd_bus_open_system", lib.open_system) &&
                   find(handle, "sd_bus_close_unref", lib.close_unref) &&
                   find(handle, "sd_bus_path_encode", lib.path_encode) &&
                   find(handle, "sd_bus_call_method_async", lib.call_method_async) &&
                   find(handle, "sd_bus_slot_unref", lib.slot_unref) &&
                   find(handle, "sd_bus_process", lib.process) && find(handle, "sd_bus_get_fd", lib.get_fd) &&
                   find(handle, "sd_bus_get_events", lib.get_events) &&
                   find(handle, "sd_bus_get_timeout", lib.get_timeout) &&
                   find(handle, "sd_bus_message_get_error", lib.message_get_error) &&
                   find(handle, "sd_bus_message_read", lib.message_read);
  // The chain stops at the first missing name and leaves the later slots null.
  if (!all) debug("systemd bus library not used: a function is missing from libsystemd.so.0");
  return all;
}

}  // namespace

const SdBusLibrary* sd_bus_library() {
  static SdBusLibrary lib{};
  static const bool loaded = load(lib);
  return loaded ? &lib : nullptr;
}

}  // namespace ostrel
