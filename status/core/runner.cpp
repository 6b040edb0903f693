#include "runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>

#include "clock.h"
#include "debug.h"
#include "interrupt.h"
#include "text.h"

extern char** environ;

namespace ostrel {

namespace {

constexpr size_t NOT_WATCHED = std::numeric_limits<size_t>::max();

// How long a blocking wrapper waits for a child it killed: SIGKILL ends a process at once unless it
// is stuck in the kernel, and then it stays with killed_children().
constexpr double REAP_GRACE = 5.0;

void close_quietly(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string joined(const std::vector<std::string>& cmd) {
  std::string out;
  for (const auto& word : cmd) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  return out;
}

// Reaps the child behind pidfd if it has ended; gives whether it did.
bool reap_if_ended(int pidfd, siginfo_t& info) {
  info = {};
  int r;
  while ((r = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG)) < 0 && errno == EINTR) {
  }
  // ECHILD: already reaped (or never ours): nothing is left to wait for.
  return (r == 0 && info.si_pid != 0) || (r < 0 && errno == ECHILD);
}

class ChildReaper final : public EventSource {
 public:
  // Takes a child that was sent SIGKILL; reaps it at once if it has already ended.
  void adopt(int pidfd) {
    siginfo_t info;
    if (reap_if_ended(pidfd, info)) {
      ::close(pidfd);
      return;
    }
    killed_.push_back({pidfd, NOT_WATCHED});
  }

  // Reaps until none is left or the program clock reaches deadline; the interrupt does not stop it.
  void reap_all(double deadline) {
    Clock& clock = program_clock();
    std::vector<pollfd> fds;
    while (!killed_.empty() && clock.now() < deadline) {
      fds.clear();
      for (const Killed& k : killed_) fds.push_back({k.pidfd, POLLIN, 0});
      clock.poll(fds.data(), fds.size(), deadline, true);
      reap_ended([](const Killed&) { return true; });
    }
  }

  void prepare(PollSet& set) override {
    for (Killed& k : killed_) k.slot = set.watch(k.pidfd, POLLIN);
  }
  void advance(const PollSet& set, double) override {
    reap_ended([&](const Killed& k) { return set.revents(k.slot) != 0; });
  }

 private:
  struct Killed {
    int pidfd;
    size_t slot;
  };

  template <class Ready>
  void reap_ended(Ready ready) {
    std::erase_if(killed_, [&](const Killed& k) {
      siginfo_t info;
      if (!ready(k) || !reap_if_ended(k.pidfd, info)) return false;
      ::close(k.pidfd);
      return true;
    });
  }

  std::vector<Killed> killed_;
};

ChildReaper reaper;

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

std::string describe_end(const std::vector<std::string>& cmd, const siginfo_t& info) {
  std::string d = "'" + joined(cmd) + "' ";
  if (info.si_code != CLD_EXITED) {
    const int sig = info.si_status;
    const char* name = sigdescr_np(sig);
    d += "was ended by signal " + std::to_string(sig);
    if (name) d += std::string(" (") + name + ")";
  } else {
    d += "exited with status " + std::to_string(info.si_status);
  }
  return d;
}

}  // namespace

// The started command: its process (leader of its own process group, so a kill also reaches
// whatever it started), a pidfd that becomes readable when it ends, and the non-blocking read end of
// its output.
struct RunningCommand::State {
  std::vector<std::string> cmd;
  double timeout = 0, deadline = 0;
  pid_t pid = -1;
  int pidfd = -1, out = -1;
  size_t out_slot = NOT_WATCHED, pid_slot = NOT_WATCHED;
  bool eof = false, exited = false;
  bool done = false, timed_out = false;
  std::string output;
  size_t dropped = 0;

  ~State() {
    kill_group();
    close_quietly(out);
  }

  // Starts cmd; gives 0 or an errno value.
  int spawn() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    out = fds[0];
    ::fcntl(out, F_SETFL, O_NONBLOCK);  // only our end: the command writes as it always does

    SpawnSetup s;
    posix_spawn_file_actions_adddup2(&s.actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&s.actions, fds[1], STDERR_FILENO);
    // Our own descriptors are close-on-exec; this also covers any a library left inheritable.
    posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);

    // The child starts with an empty mask and default actions for the signals this program (or a
    // library in it) handles or ignores, whatever the calling thread has set.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&s.attr, &none);
    posix_spawnattr_setsigdefault(&s.attr, &defaults);
    posix_spawnattr_setpgroup(&s.attr, 0);
    posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> argv;
    argv.reserve(cmd.size() + 1);
    for (const auto& word : cmd) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);

    // glibc's posix_spawnp reports a failed exec (such as a missing program) as its result.
    const int rc = ::posix_spawnp(&pid, argv[0], &s.actions, &s.attr, argv.data(), environ);
    ::close(fds[1]);
    if (rc != 0) {
      pid = -1;
      return rc;
    }
    // Through syscall(): Debian 12's C library header declares pidfd_open without C linkage.
    // A pidfd is always close-on-exec.
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
      const int error = errno;
      // Without a pidfd (the descriptor limit) nothing could tell when it ends: it goes at once.
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      pid = -1;
      return error;
    }
    return 0;
  }

  // Kills the whole group of a child not yet reaped and leaves the reaping to killed_children().
  void kill_group() {
    if (pidfd < 0) return;
    // The leader is not reaped yet, so its group id cannot have been reused.
    ::kill(-pid, SIGKILL);
    reaper.adopt(pidfd);
    pidfd = -1;
    pid = -1;
  }

  // Reads what the pipe holds now. Output past MAX_COMMAND_OUTPUT is read and dropped, counted in
  // `dropped`, so the command never blocks on a full pipe.
  void read_output() {
    char buf[16384];
    // A bounded number of reads, so that a command that floods its output cannot hold the loop.
    for (int i = 0; i < 16; ++i) {
      const ssize_t got = ::read(out, buf, sizeof buf);
      if (got > 0) {
        append_capped(output, std::string_view(buf, static_cast<size_t>(got)), dropped);
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        eof = true;
        close_quietly(out);
        return;
      } else if (errno == EAGAIN) {
        return;
      }
    }
  }

  void finish() {
    siginfo_t info;
    // The pidfd said the child has ended: this does not wait.
    reap_if_ended(pidfd, info);
    close_quietly(pidfd);
    pid = -1;
    done = true;
    if (dropped > 0) debug_output_cut("'" + joined(cmd) + "'", dropped);
    drop_invalid_utf8(output);
    if (!debug_enabled()) return;
    const std::string command = joined(cmd);
    if (info.si_code == CLD_EXITED && info.si_status == 0) {
      std::string line = "Command " + command + " output: ";
      line.append(trim(output));
      debug_repeated("Command output " + command, line);
    } else {
      debug_repeated("Command failed " + command, "Command failed: " + describe_end(cmd, info));
    }
  }

  void time_out() {
    kill_group();
    close_quietly(out);
    output.clear();
    done = timed_out = true;
    if (debug_enabled())
      debug("Command exception: '" + joined(cmd) + "' timed out after " + format_seconds(timeout) +
            " seconds");
  }
};

RunningCommand::RunningCommand() = default;
RunningCommand::~RunningCommand() = default;

void RunningCommand::start(const std::vector<std::string>& cmd, double timeout) {
  state_.reset();  // kills an earlier command
  state_ = std::make_unique<State>();
  State& s = *state_;
  s.cmd = cmd;
  s.timeout = timeout;
  s.deadline = program_clock().now() + timeout;
  if (cmd.empty()) {
    debug("Command exception: empty command");
    s.done = true;
    return;
  }
  if (const int err = s.spawn(); err != 0) {
    close_quietly(s.out);
    s.done = true;
    if (debug_enabled())
      debug("Command exception: cannot start '" + joined(cmd) + "': " + std::strerror(err));
  }
}

bool RunningCommand::running() const { return state_ && !state_->done; }
bool RunningCommand::done() const { return state_ && state_->done; }
bool RunningCommand::timed_out() const { return state_ && state_->timed_out; }

const std::string& RunningCommand::output() const {
  static const std::string none;
  return done() ? state_->output : none;
}

void RunningCommand::prepare(PollSet& set) {
  if (!running()) return;
  State& s = *state_;
  s.out_slot = s.eof ? NOT_WATCHED : set.watch(s.out, POLLIN);
  s.pid_slot = s.exited ? NOT_WATCHED : set.watch(s.pidfd, POLLIN);
  set.wake_at(s.deadline);
}

void RunningCommand::advance(const PollSet& set, double now) {
  if (!running()) return;
  State& s = *state_;
  if (!s.eof && set.revents(s.out_slot)) s.read_output();
  if (!s.exited && set.revents(s.pid_slot)) s.exited = true;
  // Reset, so that a round this command did not prepare reads nothing from old slots.
  s.out_slot = s.pid_slot = NOT_WATCHED;
  if (s.eof && s.exited)
    s.finish();
  else if (now >= s.deadline)
    s.time_out();
}

EventSource& killed_children() { return reaper; }

void reap_killed_children(double seconds) { reaper.reap_all(program_clock().now() + seconds); }

std::string format_seconds(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", seconds);
  return buf;
}

void append_capped(std::string& out, std::string_view chunk, size_t& dropped) {
  const size_t keep = std::min(chunk.size(), MAX_COMMAND_OUTPUT - std::min(out.size(), MAX_COMMAND_OUTPUT));
  out.append(chunk.substr(0, keep));
  dropped += chunk.size() - keep;
}

void debug_output_cut(const std::string& source, size_t dropped) {
  if (dropped > 0 && debug_enabled())
    debug("Command output cut: " + source + " printed " + std::to_string(dropped) + " bytes past the first " +
          std::to_string(MAX_COMMAND_OUTPUT) + ", dropped");
}

std::string run_command(const std::vector<std::string>& cmd, double timeout) {
  throw_if_interrupted();
  std::string output;
  try {
    RunningCommand command;
    command.start(cmd, timeout);
    run_until(command, NO_DEADLINE, [&] { return command.done(); });
    output = command.output();
  } catch (const Interrupted&) {
    // The command was killed as it went out of scope.
    reap_killed_children(REAP_GRACE);
    throw;
  } catch (const std::exception& e) {
    debug(std::string("Command exception: ") + e.what());
    reap_killed_children(REAP_GRACE);
    return {};
  }
  reap_killed_children(REAP_GRACE);  // one killed at its time-out
  return output;
}

}  // namespace ostrel
