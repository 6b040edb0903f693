#include "unit_state.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "debug.h"
#include "sd_bus_library.h"
#include "waiting.h"

namespace ostrel {

namespace {

struct Reply {
  bool done = false;
  std::optional<std::string> state;
  std::string error;
};

std::string error_text(int negative_errno) { return std::strerror(-negative_errno); }

int on_reply(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto& reply = *static_cast<Reply*>(userdata);
  const SdBusLibrary& lib = *sd_bus_library();
  reply.done = true;
  if (const sd_bus_error* e = lib.message_get_error(message)) {
    reply.error = std::string(e->name ? e->name : "error") + ": " + (e->message ? e->message : "");
    return 0;
  }
  const char* state = nullptr;
  if (const int r = lib.message_read(message, "v", "s", &state); r < 0)
    reply.error = "unreadable answer: " + error_text(r);
  else
    reply.state = state;
  return 0;
}

// Runs the connection until the reply has come; false on a failure or the deadline.
bool await_reply(const SdBusLibrary& lib, sd_bus* bus, const Reply& reply, double deadline,
                 std::string& failure) {
  for (;;) {
    const int r = lib.process(bus, nullptr);
    if (r < 0) {
      failure = error_text(r);
      return false;
    }
    if (reply.done) return true;
    if (r > 0) continue;  // more to process before waiting
    uint64_t until = UINT64_MAX;
    lib.get_timeout(bus, &until);
    const double wake = until == UINT64_MAX ? deadline : std::min(deadline, static_cast<double>(until) / 1e6);
    const int events = lib.get_events(bus);
    if (events < 0) {
      failure = error_text(events);
      return false;
    }
    if (!wait_for_descriptor(lib.get_fd(bus), static_cast<short>(events), wake) &&
        monotonic_now() >= deadline) {
      failure = "no answer in time";
      return false;
    }
  }
}

}  // namespace

std::optional<std::string> unit_active_state(const std::string& unit, double timeout) {
  const SdBusLibrary* lib = sd_bus_library();
  if (!lib) return std::nullopt;
  const double deadline = monotonic_now() + timeout;
  const auto fail = [&](const std::string& why) {
    if (debug_enabled()) debug("systemd bus: " + unit + " ActiveState: " + why);
    return std::nullopt;
  };

  sd_bus* raw_bus = nullptr;
  if (const int r = lib->open_system(&raw_bus); r < 0) return fail("no system bus: " + error_text(r));
  const std::unique_ptr<sd_bus, decltype(lib->close_unref)> bus(raw_bus, lib->close_unref);

  // Unit objects live at systemd's unit path with the name escaped as the bus escapes labels
  // ("asterisk.service" is ".../unit/asterisk_2eservice"); systemd loads the unit when asked.
  char* raw_path = nullptr;
  if (const int r = lib->path_encode("/org/freedesktop/systemd1/unit", unit.c_str(), &raw_path); r < 0)
    return fail(error_text(r));
  const std::unique_ptr<char, decltype(&std::free)> path(raw_path, &std::free);

  Reply reply;
  sd_bus_slot* raw_slot = nullptr;
  if (const int r = lib->call_method_async(bus.get(), &raw_slot, "org.freedesktop.systemd1", path.get(),
                                           "org.freedesktop.DBus.Properties", "Get", on_reply, &reply, "ss",
                                           "org.freedesktop.systemd1.Unit", "ActiveState");
      r < 0)
    return fail(error_text(r));
  const std::unique_ptr<sd_bus_slot, decltype(lib->slot_unref)> slot(raw_slot, lib->slot_unref);

  std::string failure;
  if (!await_reply(*lib, bus.get(), reply, deadline, failure)) return fail(failure);
  if (!reply.state || reply.state->empty()) return fail(reply.error.empty() ? "empty answer" : reply.error);
  if (debug_enabled()) debug("systemd bus: " + unit + " ActiveState: " + *reply.state);
  return reply.state;
}

}  // namespace ostrel
