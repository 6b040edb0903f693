// A systemd service's state for the loop: its unit's ActiveState asked of systemd over one system-bus
// connection kept for the life of the watch (the text that "systemctl is-active" prints, without
// starting systemctl), and "systemctl is-active" and "service ... status" as children watched by the
// loop when the bus cannot answer.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "event_loop.h"
#include "runner.h"

struct sd_bus;
struct sd_bus_slot;

namespace ostrel {

// Whether `text` is one of systemd's words for a unit's state (its ActiveState).
bool is_service_state(std::string_view text);
// Whether a unit in `state` runs as "systemctl is-active" counts it: active, reloading or refreshing.
bool counts_as_active(std::string_view state);

class ServiceStateWatch final : public EventSource {
 public:
  // Watches `service` ("asterisk": the unit asterisk.service). The first ask goes out at the first round.
  explicit ServiceStateWatch(std::string service);
  ~ServiceStateWatch() override;
  ServiceStateWatch(const ServiceStateWatch&) = delete;
  ServiceStateWatch& operator=(const ServiceStateWatch&) = delete;

  // The latest answer: systemd's ActiveState ("active", "inactive", "failed", "activating", ...), else
  // the state systemctl printed, else "active", "inactive" or "unknown" from the service command's
  // output when systemctl printed no state.
  // Empty before the first answer.
  const std::string& state() const { return state_; }
  // When the latest answer came, on the program clock; -infinity before the first.
  double answered_at() const { return answered_at_; }
  // An ask is under way (the bus's Get or a fallback command).
  bool asking() const { return step_ != Step::idle; }

  // At most one ask a second, each at most 1 s on the bus, then 1 s of systemctl and 2 s of service.
  static constexpr double ASK_INTERVAL = 1.0;

  void prepare(PollSet& set) override;
  void advance(const PollSet& set, double now) override;

 private:
  enum class Step { idle, bus, systemctl, service };
  struct Reply;

  void start_ask(double now);
  void ask_bus(double now);
  void process_bus(double now);
  void bus_failed(const std::string& why, double now);
  void close_bus();
  void drop_get();
  void answer(std::string state, double now);
  void fall_back(const std::string& why, double now);
  void command_done(double now);

  std::string service_, unit_, path_;
  std::string state_;
  double answered_at_;
  Step step_ = Step::idle;
  double next_ask_;
  double get_deadline_ = 0;

  sd_bus* bus_ = nullptr;
  sd_bus_slot* get_ = nullptr;
  std::unique_ptr<Reply> reply_;
  size_t bus_slot_ = 0;
  double bus_due_ = NO_DEADLINE;  // sd-bus's own next timeout, on the program clock
  double reopen_at_;
  double backoff_ = 0;  // the wait before the next reopen after an error: 0, 1, 2, 4 ... 60 s

  RunningCommand command_;
};

}  // namespace ostrel
