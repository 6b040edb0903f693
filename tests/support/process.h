// Starting and watching real processes from the suites: one way to start a program (its arguments,
// environment, umask, session or group, terminal, limits), a started process whose output comes back
// through pipes, a plain spawn along PATH, polling for a condition, reading a whole file.
#pragma once
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ostrel::testing {

// How a program is started.
struct Options {
  std::vector<std::string> args;  // argv, argv[0] included; the program alone when empty
  std::optional<std::vector<std::string>> environment;    // the whole environment; this process's when unset
  std::map<std::string, std::optional<std::string>> env;  // then set, or remove with nullopt
  mode_t umask_value = 022;
  bool new_session = false;
  bool own_group = false;            // a process group of its own
  int terminal = -1;                 // pty slave: stdin, stdout, stderr
  bool ignore_child_signal = false;  // start with SIGCHLD ignored
  long open_files = 0;               // soft RLIMIT_NOFILE when not 0
  std::optional<uid_t> user;         // run as this user, in the group of the same number only (root only)
};

// The environment a started program gets: `options.environment` (or this process's) with the
// changes of `options.env`.
inline std::vector<std::string> environment_of(const Options& options) {
  std::vector<std::string> env;
  if (options.environment) {
    env = *options.environment;
  } else {
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
  }
  for (const auto& [name, value] : options.env) {
    std::erase_if(env, [&](const std::string& entry) { return entry.rfind(name + "=", 0) == 0; });
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// Starts `program` as `options` say, its standard output and error on the descriptors `out` and `err`
// (unless a terminal takes them), SIGINT, SIGTERM and SIGQUIT at their defaults. Gives the process id,
// or -1 when fork fails. Everything the child needs is made before the fork.
inline pid_t start(const std::string& program, const Options& options, int out, int err) {
  std::vector<std::string> argv = options.args.empty() ? std::vector<std::string>{program} : options.args;
  std::vector<std::string> env = environment_of(options);
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (options.new_session) setsid();
    if (options.own_group) setpgid(0, 0);
    if (options.terminal >= 0) {
      ioctl(options.terminal, TIOCSCTTY, 0);
      dup2(options.terminal, 0);
      dup2(options.terminal, 1);
      dup2(options.terminal, 2);
    } else if (dup2(out, 1) < 0 || dup2(err, 2) < 0) {
      _exit(126);
    }
    umask(options.umask_value);
    for (int s : {SIGINT, SIGTERM, SIGQUIT}) signal(s, SIG_DFL);
    if (options.ignore_child_signal) signal(SIGCHLD, SIG_IGN);
    if (options.open_files != 0) {
      rlimit limit{};
      getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = static_cast<rlim_t>(options.open_files);
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
    }
    if (options.user && (setgroups(0, nullptr) != 0 || setgid(*options.user) != 0 || setuid(*options.user) != 0))
      _exit(126);
    execve(program.c_str(), args.data(), envp.data());
    _exit(127);
  }
  // Set on both sides, so that a signal sent to the group right after the start finds it.
  if (pid > 0 && options.own_group) setpgid(pid, pid);
  return pid;
}

struct Finished {
  int exit_status = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// A started program whose standard output and error are collected through pipes; killed and
// collected when the object goes before finish().
class Process {
 public:
  Process(const std::string& program, const Options& options) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = start(program, options, out[1], err[1]);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (pid_ < 0) {
      close(out_);
      close(err_);
      throw std::runtime_error("fork");
    }
  }
  ~Process() {
    if (!finished_) {
      kill(pid_, SIGKILL);
      finish();
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Waits (killing it after a generous deadline) and collects its output.
  Finished finish() {
    Finished result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    while (open_count > 0) {
      if (std::chrono::steady_clock::now() > deadline) kill(pid_, SIGKILL);
      if (poll(fds, 2, 1000) < 0 && errno != EINTR) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buffer[4096];
        const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          sinks[i]->append(buffer, static_cast<size_t>(n));
        } else {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open_count;
        }
      }
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    finished_ = true;
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool finished_ = false;
};

// Runs a program to its end and gives what it did.
inline Finished run(const std::string& program, const Options& options) {
  return Process(program, options).finish();
}

// Waits until the child has stopped (SIGSTOP); false when it ended instead.
inline bool wait_until_stopped(pid_t pid) {
  int status = 0;
  pid_t result;
  while ((result = waitpid(pid, &status, WUNTRACED)) < 0 && errno == EINTR) {
  }
  return result == pid && WIFSTOPPED(status);
}

// Starts argv[0] along PATH with this process's environment; throws when it cannot.
inline pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (const int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ); rc != 0)
    throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

// Runs a command to its end; throws unless it exits with status 0.
inline void run_checked(const std::vector<std::string>& argv) {
  const pid_t pid = spawn(argv);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(argv[0] + " " + argv[1] + " failed");
}

// This process's environment without the program's own variables (OSTREL_..., FENDRA_...), and
// then `extra` ("NAME=value").
inline std::vector<std::string> program_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("OSTREL_", 0) == 0 || entry.rfind("FENDRA_", 0) == 0) continue;
    env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Starts `path` with `argv` and `env`, its standard output and error into the files `out` and `err`,
// and with `own_group` in a process group of its own. Gives the process id, or -1 when it cannot.
inline pid_t start_program(const std::string& path, std::vector<std::string> argv,
                           std::vector<std::string> env, const std::filesystem::path& out,
                           const std::filesystem::path& err, bool own_group = false) {
  Options options;
  options.args = std::move(argv);
  options.environment = std::move(env);
  options.own_group = own_group;
  const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t pid = o < 0 || e < 0 ? -1 : start(path, options, o, e);
  if (o >= 0) close(o);
  if (e >= 0) close(e);
  return pid;
}

// Polls for a condition; generous, since the machine is shared.
inline bool eventually(const std::function<bool()>& condition, double seconds = 60) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// A whole file; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace ostrel::testing
