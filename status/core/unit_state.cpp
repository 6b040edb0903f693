#include "unit_state.h"

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "clock.h"
#include "debug.h"
#include "sd_bus_library.h"
#include "text.h"

namespace ostrel {

namespace {

constexpr double GET_TIMEOUT = 1.0;
constexpr double SYSTEMCTL_TIMEOUT = 1.0;
constexpr double SERVICE_TIMEOUT = 2.0;
constexpr double LONGEST_BACKOFF = 60.0;
// sd_bus_process calls in one round at most; what is left waits for the next round, at once.
constexpr int PROCESS_ROUNDS = 64;
constexpr size_t NOT_WATCHED = std::numeric_limits<size_t>::max();

std::string error_text(int negative_errno) { return std::strerror(-negative_errno); }

// sd-bus keeps its own timeouts as CLOCK_MONOTONIC microseconds; the loop waits on the program clock.
double program_time_of(uint64_t usec) {
  if (usec == UINT64_MAX) return NO_DEADLINE;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const double left = static_cast<double>(usec) / 1e6 - (static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9);
  return program_clock().now() + std::max(0.0, left);
}

// "service NAME status" output, in lower case; the first rule that matches decides.
std::string state_of_service_output(std::string_view output) {
  const std::string out = ascii_lower(output);
  if (contains(out, "not running")) return "inactive";
  if (contains(out, "running")) return "active";
  if (contains(out, "inactive") || contains(out, "failed")) return "inactive";
  return "unknown";
}

}  // namespace

bool is_service_state(std::string_view text) {
  for (const char* state : {"active", "reloading", "inactive", "failed", "activating", "deactivating",
                            "maintenance", "refreshing"})
    if (text == state) return true;
  return false;
}

bool counts_as_active(std::string_view state) {
  return state == "active" || state == "reloading" || state == "refreshing";
}

struct ServiceStateWatch::Reply {
  bool done = false;
  std::string state, error;

  static int on_reply(sd_bus_message* message, void* userdata, sd_bus_error*) {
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
    else if (!state || !*state)
      reply.error = "empty answer";
    else
      reply.state = state;
    return 0;
  }
};

ServiceStateWatch::ServiceStateWatch(std::string service)
    : service_(std::move(service)),
      unit_(service_ + ".service"),
      answered_at_(-std::numeric_limits<double>::infinity()),
      next_ask_(program_clock().now()),
      reopen_at_(-std::numeric_limits<double>::infinity()) {
  // Unit objects live at systemd's unit path with the name escaped as the bus escapes labels
  // ("asterisk.service" is ".../unit/asterisk_2eservice"); systemd loads the unit when asked.
  char* path = nullptr;
  if (const SdBusLibrary* lib = sd_bus_library();
      lib && lib->path_encode("/org/freedesktop/systemd1/unit", unit_.c_str(), &path) >= 0) {
    path_ = path;
    std::free(path);
  }
}

ServiceStateWatch::~ServiceStateWatch() { close_bus(); }

void ServiceStateWatch::prepare(PollSet& set) {
  bus_slot_ = NOT_WATCHED;
  bus_due_ = NO_DEADLINE;
  if (bus_) {
    const SdBusLibrary& lib = *sd_bus_library();
    const int events = lib.get_events(bus_);
    uint64_t until = UINT64_MAX;
    if (events < 0 || lib.get_timeout(bus_, &until) < 0) {
      bus_due_ = program_clock().now();  // processing finds the fault at once
    } else {
      // Between asks the connection only stands by; during one the reply is awaited.
      bus_slot_ = set.watch(lib.get_fd(bus_), static_cast<short>(events),
                            step_ == Step::bus ? PollSet::Wait::answer : PollSet::Wait::standing);
      bus_due_ = program_time_of(until);
    }
    set.wake_at(bus_due_);
  }
  switch (step_) {
    case Step::idle: set.wake_at(next_ask_); break;
    case Step::bus: set.wake_at(get_deadline_); break;
    case Step::systemctl:
    case Step::service: command_.prepare(set); break;
  }
}

void ServiceStateWatch::advance(const PollSet& set, double now) {
  if (bus_ && (set.revents(bus_slot_) || now >= bus_due_)) process_bus(now);
  bus_slot_ = NOT_WATCHED;
  switch (step_) {
    case Step::idle:
      if (now >= next_ask_) start_ask(now);
      break;
    case Step::bus:
      if (now >= get_deadline_) {
        drop_get();
        fall_back("no answer in time", now);
      }
      break;
    case Step::systemctl:
    case Step::service:
      command_.advance(set, now);
      if (command_.done()) command_done(now);
      break;
  }
}

void ServiceStateWatch::start_ask(double now) {
  next_ask_ = now + ASK_INTERVAL;
  const SdBusLibrary* lib = sd_bus_library();
  if (!lib || path_.empty() || (!bus_ && now < reopen_at_)) return fall_back("", now);
  step_ = Step::bus;
  if (!bus_) {
    if (const int r = lib->open_system(&bus_); r < 0) {
      bus_ = nullptr;
      return bus_failed("no system bus: " + error_text(r), now);
    }
  }
  reply_ = std::make_unique<Reply>();
  if (const int r = lib->call_method_async(
          bus_, &get_, "org.freedesktop.systemd1", path_.c_str(), "org.freedesktop.DBus.Properties", "Get",
          Reply::on_reply, reply_.get(), "ss", "org.freedesktop.systemd1.Unit", "ActiveState");
      r < 0)
    return bus_failed(error_text(r), now);
  get_deadline_ = now + GET_TIMEOUT;
}

void ServiceStateWatch::process_bus(double now) {
  const SdBusLibrary& lib = *sd_bus_library();
  int r = 0;
  for (int i = 0; i < PROCESS_ROUNDS && (r = lib.process(bus_, nullptr)) > 0; ++i) {
  }
  // A connection that ends answers the Get in flight with an error of its own first.
  if (reply_ && reply_->done) {
    const Reply got = std::move(*reply_);
    drop_get();
    if (got.state.empty()) {
      fall_back(got.error, now);
    } else {
      if (debug_enabled())
        debug_repeated("systemd bus ActiveState", "systemd bus: " + unit_ + " ActiveState: " + got.state,
                       got.state != state_);
      backoff_ = 0;
      answer(got.state, now);
    }
  }
  if (r < 0) bus_failed("connection lost: " + error_text(r), now);
}

// The connection is closed and reopened at the first ask after the back-off: at once after the first
// error, then after 1, 2, 4 ... 60 s while the errors go on.
void ServiceStateWatch::bus_failed(const std::string& why, double now) {
  close_bus();
  reopen_at_ = now + backoff_;
  backoff_ = backoff_ == 0 ? 1.0 : std::min(2 * backoff_, LONGEST_BACKOFF);
  if (step_ == Step::bus)
    fall_back(why, now);
  else if (debug_enabled())
    debug("systemd bus: " + why);
}

void ServiceStateWatch::drop_get() {
  if (get_) sd_bus_library()->slot_unref(get_);  // a late reply finds no callback
  get_ = nullptr;
  reply_.reset();
}

void ServiceStateWatch::close_bus() {
  drop_get();
  if (bus_) sd_bus_library()->close_unref(bus_);
  bus_ = nullptr;
}

void ServiceStateWatch::fall_back(const std::string& why, double now) {
  if (!why.empty() && debug_enabled()) debug("systemd bus: " + unit_ + " ActiveState: " + why);
  step_ = Step::systemctl;
  command_.start({"systemctl", "is-active", service_}, SYSTEMCTL_TIMEOUT);
  if (command_.done()) command_done(now);
}

void ServiceStateWatch::command_done(double now) {
  if (step_ == Step::systemctl) {
    // Only systemd's words are a state: anything else ("System has not been booted with systemd",
    // nothing at all) asks the service command.
    std::string state(trim(command_.output()));
    if (is_service_state(state)) return answer(std::move(state), now);
    step_ = Step::service;
    command_.start({"service", service_, "status"}, SERVICE_TIMEOUT);
    if (!command_.done()) return;
  }
  answer(state_of_service_output(command_.output()), now);
}

void ServiceStateWatch::answer(std::string state, double now) {
  state_ = std::move(state);
  answered_at_ = now;
  step_ = Step::idle;
}

}  // namespace ostrel
