// The one way the status program runs another program.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "event_loop.h"

namespace ostrel {

// The most output of one command that is kept; the rest is read and dropped.
inline constexpr size_t MAX_COMMAND_OUTPUT = 1 << 20;

// Appends a chunk of output to out, which keeps at most MAX_COMMAND_OUTPUT bytes; the rest is
// counted in dropped.
void append_capped(std::string& out, std::string_view chunk, size_t& dropped);

// Seconds as the time-out debug lines write them ("2", "0.5").
std::string format_seconds(double seconds);

// The debug line for output cut at MAX_COMMAND_OUTPUT; source names where it came from.
void debug_output_cut(const std::string& source, size_t dropped);

// A command (no shell, standard output and error joined) watched by the loop: its output through a
// non-blocking pipe, its end through its pidfd. A time-out kills its process group; it is reaped
// when the pidfd says it has ended, never by a blocking wait. It writes the runner's debug lines
// when it is done ("Command ... output: ", "Command failed: ", "Command exception: ").
class RunningCommand final : public EventSource {
 public:
  RunningCommand();
  ~RunningCommand() override;  // a command still running is killed with its group (killed_children())
  RunningCommand(const RunningCommand&) = delete;
  RunningCommand& operator=(const RunningCommand&) = delete;

  // Starts cmd under a time-out in seconds (program clock). A command that cannot be started is done
  // at once with empty output. Any earlier command of this object is killed first.
  void start(const std::vector<std::string>& cmd, double timeout);
  bool running() const;    // started and not yet done
  bool done() const;       // ended (or could not start, or timed out): output() is final
  bool timed_out() const;  // done because the time-out came
  // The output once done: at most MAX_COMMAND_OUTPUT bytes, invalid UTF-8 dropped; empty when the
  // command could not be started or timed out.
  const std::string& output() const;

  void prepare(PollSet& set) override;
  void advance(const PollSet& set, double now) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Children killed before their end (at a time-out, or dropped while they ran) wait here until their
// pidfd says the kernel has finished them, and are reaped then: the loop keeps this source with its
// own, so that no zombie stays behind and nothing waits on a child in D state.
EventSource& killed_children();

// Waits until every killed child is reaped, at most `seconds` on the program clock (the interrupt does
// not cut it short): for a blocking wrapper that promises the command is gone when it returns.
void reap_killed_children(double seconds);

// Runs cmd (no shell) with standard output and error joined, under a time-out in seconds: a
// RunningCommand run alone until it is done. Gives the output (at most MAX_COMMAND_OUTPUT bytes,
// invalid UTF-8 dropped); empty text when the program cannot be started or the time-out expires. A
// SIGINT kills the command and throws Interrupted; a killed command is reaped before either returns.
std::string run_command(const std::vector<std::string>& cmd, double timeout = 2.0);

}  // namespace ostrel
