#include "runtime_layer.h"

#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>

#include "interrupt.h"

namespace ostrel {

namespace {

std::string invoked_name;
std::string single_file_directory;
bool watch_started = false;
pid_t parent_pid = 0;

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

void sleep_seconds(time_t seconds) {
  timespec left{seconds, 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void* parent_watch(void*) {
  for (;;) {
    sleep_seconds(1);
    if (kill(parent_pid, 0) != 0 && errno == ESRCH) break;
  }
  raise_program_interrupt();
  sleep_seconds(5);
  _exit(1);
}

void start_parent_watch() {
  long value = 0;
  if (!read_whole_long(std::getenv("FENDRA_ONEFILE_PARENT"), value)) return;
  if (value < INT_MIN || value > INT_MAX) return;  // not a process id at all
  parent_pid = static_cast<pid_t>(value);
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // The watch needs almost no stack; keep the thread's footprint small on a small board.
  pthread_attr_setstacksize(&attr, 64 * 1024);
  pthread_t thread;
  // The watch must not take SIGINT: the program's handler and its wake-up belong to the main flow.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  watch_started = pthread_create(&thread, &attr, parent_watch, nullptr) == 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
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
  start_parent_watch();
}

const std::string& original_argv0() { return invoked_name; }
const std::string& onefile_directory() { return single_file_directory; }
bool parent_watch_started() { return watch_started; }

}  // namespace ostrel
