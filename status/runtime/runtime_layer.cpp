#include "runtime_layer.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "interrupt.h"

namespace ostrel {

namespace {

std::string invoked_name;
std::string single_file_directory;

// The filter's one record: the last interrupt that it let through.
struct sigaction previous_handler {};
bool have_record = false;
timeval record_time{};
bool record_from_parent = false;

std::string take_env(const char* name, bool& found) {
  const char* value = std::getenv(name);
  found = value != nullptr;
  std::string kept = value ? value : "";
  if (found) unsetenv(name);
  return kept;
}

std::string own_executable_directory() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string text(path, static_cast<size_t>(n));
  auto slash = text.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : text.substr(0, slash);
}

// The standard string-to-long reading, whole: blanks and a sign may lead, nothing may follow.
bool read_whole_long(const char* text, long& out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (errno == ERANGE || end == text || *end != '\0') return false;
  out = value;
  return true;
}

void call_previous(int sig, siginfo_t* info, void* context) {
  if (previous_handler.sa_flags & SA_SIGINFO) {
    if (previous_handler.sa_sigaction) previous_handler.sa_sigaction(sig, info, context);
  } else if (previous_handler.sa_handler != SIG_DFL && previous_handler.sa_handler != SIG_IGN) {
    previous_handler.sa_handler(sig);
  }
}

void on_sigint_filtered(int sig, siginfo_t* info, void* context) {
  int saved_errno = errno;
  bool from_parent = info && info->si_code == SI_USER && info->si_pid == getppid();
  timeval now{};
  if (gettimeofday(&now, nullptr) != 0) {
    call_previous(sig, info, context);
    errno = saved_errno;
    return;
  }
  if (have_record) {
    long long elapsed_ms =
        1000LL * (now.tv_sec - record_time.tv_sec) + (now.tv_usec - record_time.tv_usec) / 1000;
    if (elapsed_ms >= 0 && elapsed_ms <= 99 && (from_parent || record_from_parent)) {
      errno = saved_errno;
      return;
    }
  }
  record_time = now;
  record_from_parent = from_parent;
  have_record = true;
  call_previous(sig, info, context);
  errno = saved_errno;
}

}  // namespace

void install_duplicate_interrupt_filter() {
  struct sigaction current {};
  if (sigaction(SIGINT, nullptr, &current) != 0) return;
  bool real_handler = (current.sa_flags & SA_SIGINFO)
                          ? current.sa_sigaction != nullptr
                          : current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
  if (!real_handler) return;
  previous_handler = current;
  struct sigaction filter {};
  filter.sa_sigaction = on_sigint_filtered;
  filter.sa_flags = SA_SIGINFO;
  sigemptyset(&filter.sa_mask);
  sigaction(SIGINT, &filter, nullptr);
}

namespace {

// The launcher's end to the process's end, at the latest.
constexpr unsigned LAUNCHER_GONE_GRACE = 5;

void end_now(int) { _exit(1); }

// The interrupt for the main flow, and the process's end if the main flow has not ended it in time:
// the timer's signal runs no exit actions and flushes nothing.
void launcher_gone() {
  struct sigaction sa {};
  sa.sa_handler = end_now;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGALRM, &sa, nullptr);
  alarm(LAUNCHER_GONE_GRACE);
  raise_program_interrupt();
}

class LauncherWatch final : public EventSource {
 public:
  explicit LauncherWatch(int pidfd) : pidfd_(pidfd) {}
  void prepare(PollSet& set) override { slot_ = fired_ ? SIZE_MAX : set.watch(pidfd_, POLLIN, PollSet::Wait::standing); }
  void advance(const PollSet& set, double) override {
    if (fired_ || !set.revents(slot_)) return;
    fired_ = true;
    launcher_gone();
  }

 private:
  int pidfd_;
  size_t slot_ = SIZE_MAX;
  bool fired_ = false;
};

std::optional<LauncherWatch> watch;

void open_launcher_watch() {
  long value = 0;
  if (!read_whole_long(std::getenv("FENDRA_ONEFILE_PARENT"), value)) return;
  if (value < INT_MIN || value > INT_MAX) return;  // not a process id at all
  const pid_t launcher = static_cast<pid_t>(value);
  // Through syscall(): Debian 12's C library header declares pidfd_open without C linkage.
  const int pidfd = launcher > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, launcher, 0)) : -1;
  // The launcher is this process's parent; once the pidfd is open, a parent that is still the same
  // pid proves that the pidfd is the launcher's and not a later process's with its reused pid.
  if (pidfd >= 0 && getppid() == launcher) {
    watch.emplace(pidfd);
    return;
  }
  if (pidfd >= 0) ::close(pidfd);
  launcher_gone();
}

}  // namespace

void init_runtime_layer(int argc, char** argv) {
  bool found = false;
  invoked_name = take_env("FENDRA_ORIGINAL_ARGV0", found);
  if (!found) invoked_name = argc > 0 && argv[0] ? argv[0] : "";
  single_file_directory = take_env("FENDRA_ONEFILE_DIRECTORY", found);
  if (!found) single_file_directory = own_executable_directory();
  install_interrupt_handler();
  install_duplicate_interrupt_filter();
  open_launcher_watch();
}

const std::string& original_argv0() { return invoked_name; }
const std::string& onefile_directory() { return single_file_directory; }
EventSource* launcher_watch() { return watch ? &*watch : nullptr; }

}  // namespace ostrel
