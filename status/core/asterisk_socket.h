// Asterisk's control socket: the question "asterisk -rx" asks, asked without starting a process.
// One exchange is a state machine that the loop feeds (connecting, greeting, sending, reading, done)
// with the command's time-out as its deadline; ask_asterisk_socket waits for one on its own.
#pragma once
#include <cstddef>
#include <optional>
#include <string>

#include "event_loop.h"

namespace ostrel {

// The longest request Asterisk reads at once: "cli quit after ", the command and the NUL.
inline constexpr size_t MAX_ASTERISK_REQUEST = 512;

class AsteriskExchange final : public EventSource {
 public:
  enum class Outcome {
    pending,    // in flight
    answered,   // answer() is Asterisk's answer (empty when the connection went after the greeting)
    timed_out,  // no greeting or no whole answer before the deadline
    busy,       // the listen backlog is full (EAGAIN): ask again later, the socket is there
    unusable,   // the socket cannot carry the question (none, refused, not permitted, closed before
                // the greeting, a request too long or holding a line break): run the command instead
  };

  AsteriskExchange() = default;
  ~AsteriskExchange() override;
  AsteriskExchange(const AsteriskExchange&) = delete;
  AsteriskExchange& operator=(const AsteriskExchange&) = delete;

  // Connects at once (a local socket takes the connection or refuses it) and sends "cli quit after
  // COMMAND" and a NUL after the greeting line; the exchange ends within timeout seconds of the
  // program clock. An exchange still in flight is dropped first.
  void start(const std::string& path, const std::string& command, double timeout);
  bool in_flight() const { return step_ != Step::done; }
  Outcome outcome() const { return outcome_; }
  // The answer, capped and cleaned like a command's output, once answered.
  const std::string& answer() const { return answer_; }
  // Why the socket refused the connection (errno: EACCES when this user may not write to it), or 0.
  int connect_error() const { return connect_error_; }

  void prepare(PollSet& set) override;
  void advance(const PollSet& set, double now) override;

 private:
  enum class Step { connecting, greeting, sending, reading, done };
  void finish(Outcome outcome);
  void read_ready();
  void send_ready();

  Step step_ = Step::done;
  Outcome outcome_ = Outcome::unusable;
  int fd_ = -1;
  size_t slot_ = 0;
  double deadline_ = 0, timeout_ = 0;
  std::string path_, command_, request_, answer_;
  size_t greeting_seen_ = 0, sent_ = 0, dropped_ = 0;
  int connect_error_ = 0;
};

// Asks one command and waits for the answer, within timeout seconds. None when the socket cannot
// carry the question (also a full backlog): the caller then runs the command; `connect_error`, when
// given, is then set to the connection's errno (or 0). Once the greeting has come the answer stands:
// a time-out or a lost connection gives empty text. An interrupt throws Interrupted.
std::optional<std::string> ask_asterisk_socket(const std::string& path, const std::string& command,
                                               double timeout, int* connect_error = nullptr);

}  // namespace ostrel
