// Starting and watching real processes from the suites: a plain spawn along PATH, a started
// program with its output in files, polling for a condition, reading a whole file.
#pragma once
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ostrel::testing {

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
// SIGINT, SIGTERM and SIGQUIT at their defaults, and with `own_group` in a process group of its own.
// Gives the process id, or -1 when fork fails.
inline pid_t start_program(const std::string& path, std::vector<std::string> argv, std::vector<std::string> env,
                           const std::filesystem::path& out, const std::filesystem::path& err,
                           bool own_group = false) {
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  const std::string out_path = out.string(), err_path = err.string();
  const pid_t pid = fork();
  if (pid == 0) {
    if (own_group) setpgid(0, 0);
    const int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(126);
    for (int s : {SIGINT, SIGTERM, SIGQUIT}) signal(s, SIG_DFL);
    execve(path.c_str(), args.data(), envp.data());
    _exit(127);
  }
  // Set on both sides, so that a signal sent to the group right after the start finds it.
  if (pid > 0 && own_group) setpgid(pid, pid);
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
