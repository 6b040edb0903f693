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
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "debug.h"
#include "interrupt.h"
#include "text.h"
#include "waiting.h"

extern char** environ;

namespace ostrel {

namespace {

int close_quietly(int fd) { return fd >= 0 ? ::close(fd) : 0; }

std::string joined(const std::vector<std::string>& cmd) {
  std::string out;
  for (const auto& word : cmd) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  return out;
}

// The started command: its process (leader of its own process group, so a kill also reaches
// whatever it started), a pidfd that becomes readable when it ends, and the read end of its output.
struct Child {
  pid_t pid = -1;
  int pidfd = -1;
  int out = -1;

  // Kills the whole group and reaps the leader; nothing is left behind.
  void kill_and_reap() {
    ::kill(-pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
  }

  ~Child() {
    if (pid > 0) kill_and_reap();
    close_quietly(pidfd);
    close_quietly(out);
  }
};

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

// Starts cmd with its standard output and error on one pipe; gives 0 or an errno value.
int start(const std::vector<std::string>& cmd, Child& child) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  child.out = fds[0];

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

  pid_t pid;
  // glibc's posix_spawnp reports a failed exec (such as a missing program) as its result.
  const int rc = ::posix_spawnp(&pid, argv[0], &s.actions, &s.attr, argv.data(), environ);
  ::close(fds[1]);
  if (rc != 0) return rc;
  child.pid = pid;
  // Through syscall(): Debian 12's C library header declares pidfd_open without C linkage.
  // A pidfd is always close-on-exec.
  child.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (child.pidfd < 0) return errno;
  return 0;
}

enum class Outcome { Done, TimedOut };

// Reads all output until end of file and the child's exit, within the deadline. Output past
// MAX_COMMAND_OUTPUT is read and dropped, counted in `dropped`, so the command never blocks on a
// full pipe.
Outcome collect(Child& child, std::string& output, size_t& dropped, double deadline) {
  bool eof = false, exited = false;
  char buf[4096];
  while (!eof || !exited) {
    const double left = deadline - monotonic_now();
    if (left <= 0) return Outcome::TimedOut;
    pollfd fds[3] = {{interrupt_wakeup_fd(), POLLIN, 0},
                     {eof ? -1 : child.out, POLLIN, 0},
                     {exited ? -1 : child.pidfd, POLLIN, 0}};
    const int n = ::poll(fds, 3, static_cast<int>(std::ceil(left * 1000.0)));
    if (n < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
    if (interrupt_pending()) {
      child.kill_and_reap();
      throw_if_interrupted();
    }
    if (n <= 0) continue;
    if (fds[1].revents) {
      const ssize_t got = ::read(child.out, buf, sizeof buf);
      if (got > 0) {
        append_capped(output, std::string_view(buf, static_cast<size_t>(got)), dropped);
      } else if (got == 0 || errno != EINTR) {
        eof = true;
      }
    }
    if (fds[2].revents) exited = true;
  }
  return Outcome::Done;
}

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
  if (cmd.empty()) {
    debug("Command exception: empty command");
    return {};
  }
  const double deadline = monotonic_now() + timeout;
  std::string output;
  size_t dropped = 0;
  siginfo_t info{};
  try {
    Child child;
    if (const int err = start(cmd, child); err != 0) {
      if (debug_enabled())
        debug("Command exception: cannot start '" + joined(cmd) + "': " + std::strerror(err));
      return {};
    }
    if (collect(child, output, dropped, deadline) == Outcome::TimedOut) {
      child.kill_and_reap();
      if (debug_enabled())
        debug("Command exception: '" + joined(cmd) + "' timed out after " + format_seconds(timeout) +
              " seconds");
      return {};
    }
    // The pidfd says the child has ended, so this does not block.
    while (::waitid(P_PIDFD, static_cast<id_t>(child.pidfd), &info, WEXITED) < 0 && errno == EINTR) {
    }
    child.pid = -1;
  } catch (const std::exception& e) {
    debug(std::string("Command exception: ") + e.what());
    return {};
  }
  if (dropped > 0) debug_output_cut("'" + joined(cmd) + "'", dropped);
  drop_invalid_utf8(output);
  if (info.si_code == CLD_EXITED && info.si_status == 0) {
    if (debug_enabled()) {
      std::string line = "Command " + joined(cmd) + " output: ";
      line.append(trim(output));
      debug(line);
    }
  } else if (debug_enabled()) {
    debug("Command failed: " + describe_end(cmd, info));
  }
  return output;
}

}  // namespace ostrel
