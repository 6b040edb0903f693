// The runtime layer runs in a forked child per case: it changes process-wide signal handlers and the
// environment, and its launcher watch lives until the process ends.
#include "runtime_layer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "event_loop.h"
#include "interrupt.h"

namespace {

// Runs body in a child; gives its exit status (or 128 + signal).
int in_child(const std::function<int()>& body) {
  // The child leaves through _exit, so it runs none of the exit handlers inherited from the test
  // runner and does not flush copied stdio buffers a second time. The body's result must fit in
  // the low 8 bits to survive as an exit status.
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  // A body killed by SIGKILL gives 128 + 9 = 137, which no test expects, so a crash shows up as a
  // plain mismatch.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Written from a signal handler, hence volatile sig_atomic_t. Only forked children install the
// handler, so the test process keeps 0 and each child starts counting from there.
volatile sig_atomic_t interrupts_seen = 0;
void count_interrupt(int) { interrupts_seen = interrupts_seen + 1; }

// Signals from the parent (this test process) and direct ones (the child's own kill) in a given
// order; the child reports how many reached the program's handler.
struct FilterCase {
  const char* name;
  const char* sequence;  // P = SIGINT from the parent, D = direct SIGINT, _ = 300 ms pause
  int expected;
};

class DuplicateInterruptFilter : public ::testing::TestWithParam<FilterCase> {};

// The child walks the sequence itself and asks the parent over a pipe for each P, so the order of
// signals from two processes is fixed rather than left to the scheduler.
TEST_P(DuplicateInterruptFilter, LetsThroughWhatItShould) {
  const FilterCase& c = GetParam();
  int to_child[2], from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  pid_t pid = fork();
  if (pid == 0) {
    struct sigaction sa {};
    sa.sa_handler = count_interrupt;
    // The handler has to be in place before the filter goes in, because over the default action
    // the filter is not installed at all.
    sigaction(SIGINT, &sa, nullptr);
    ostrel::install_duplicate_interrupt_filter();
    for (const char* step = c.sequence; *step; ++step) {
      if (*step == '_') {
        usleep(300000);
      } else if (*step == 'P') {
        char go = 'P';
        if (write(from_child[1], &go, 1) != 1) _exit(100);
        ssize_t n;
        // A SIGINT may interrupt this read, so EINTR means try again, not a broken pipe.
        while ((n = read(to_child[0], &go, 1)) < 0 && errno == EINTR) {
        }
        if (n != 1) _exit(101);  // the parent has sent it
      } else {
        kill(getpid(), SIGINT);
      }
    }
    usleep(50000);
    // The count is the exit status; 100 and 101 above are far from any expected count and mark a
    // failed pipe exchange.
    _exit(interrupts_seen);
  }
  close(to_child[0]);
  // Without this close the parent would hold a write end itself, and the loop below would never
  // see end of file after the child exits.
  close(from_child[1]);
  char request;
  while (read(from_child[0], &request, 1) == 1) {
    // The signal goes out before the acknowledging byte, so when the child reads the byte the
    // SIGINT has already been sent. For "P_P" this loop runs twice, then ends at end of file.
    kill(pid, SIGINT);
    char done = 1;
    ASSERT_EQ(write(to_child[1], &done, 1), 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << c.name;
  EXPECT_EQ(WEXITSTATUS(status), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Sequences, DuplicateInterruptFilter,
                         ::testing::Values(FilterCase{"parent then direct", "PD", 1},
                                           FilterCase{"direct then parent", "DP", 1},
                                           FilterCase{"two direct ones (terminal key twice)", "DD", 2},
                                           FilterCase{"parent again after 300 ms", "P_P", 2},
                                           FilterCase{"single parent one", "P", 1}),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores: "parent
                           // then direct" becomes "parent_then_direct".
                           std::string name = info.param.name;
                           for (auto& ch : name)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

TEST(DuplicateInterruptFilter, IsNotLayeredOverTheDefaultAction) {
  EXPECT_EQ(in_child([] {
              signal(SIGINT, SIG_DFL);
              ostrel::install_duplicate_interrupt_filter();
              struct sigaction now {};
              sigaction(SIGINT, nullptr, &now);
              // SA_SIGINFO on the current action is taken as the sign that a handler replaced
              // SIG_DFL.
              return (now.sa_flags & SA_SIGINFO) ? 1 : 0;
            }),
            0);
}

TEST(RuntimeLayer, TakesTheLauncherValuesOutOfTheEnvironment) {
  EXPECT_EQ(in_child([] {
              setenv("FENDRA_ORIGINAL_ARGV0", "ostrel-link", 1);
              setenv("FENDRA_ONEFILE_DIRECTORY", "/usr/bin", 1);
              unsetenv("FENDRA_ONEFILE_PARENT");
              char arg0[] = "/opt/ostrel/tmp/x/ostrel.bin";
              char* argv[] = {arg0, nullptr};
              ostrel::init_runtime_layer(1, argv);
              // Each check has its own nonzero status, so the failure message tells which one
              // broke.
              if (std::getenv("FENDRA_ORIGINAL_ARGV0") || std::getenv("FENDRA_ONEFILE_DIRECTORY")) return 1;
              if (ostrel::original_argv0() != "ostrel-link") return 2;
              if (ostrel::onefile_directory() != "/usr/bin") return 3;
              return ostrel::launcher_watch() ? 4 : 0;
            }),
            0);
}

TEST(RuntimeLayer, WithoutTheLauncherUsesItsOwnNameAndDirectory) {
  EXPECT_EQ(in_child([] {
              unsetenv("FENDRA_ORIGINAL_ARGV0");
              unsetenv("FENDRA_ONEFILE_DIRECTORY");
              unsetenv("FENDRA_ONEFILE_PARENT");
              char arg0[] = "started-by-hand";
              char* argv[] = {arg0, nullptr};
              ostrel::init_runtime_layer(1, argv);
              char exe[4096] = {};
              // readlink adds no terminator; the zeroed buffer and the byte held back provide it.
              if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) return 1;
              std::string dir(exe);
              dir = dir.substr(0, dir.rfind('/'));
              if (ostrel::original_argv0() != "started-by-hand") return 2;
              if (ostrel::onefile_directory() != dir) return 3;
              return ostrel::launcher_watch() ? 4 : 0;
            }),
            0);
}

TEST(RuntimeLayer, WatchesTheLauncherNamedByAWholeNumber) {
  // Taken before the fork, so in the child it equals getppid().
  const std::string parent = std::to_string(getpid());  // the forked child's parent
  // The values travel as exit statuses: none is 0, watch 1, gone 2. The 8 and 9 below stay clear
  // of them.
  enum Outcome { none, watch, gone };
  struct Case {
    std::string value;
    Outcome outcome;
  };
  // Trailing text, an empty value and a number too large for 64 bits give neither a watch nor an
  // interrupt, while a leading space or plus sign is accepted.
  for (const Case& c :
       {Case{"42x", none}, Case{"", none}, Case{"4 2", none}, Case{"99999999999999999999", none},
        Case{" " + parent, watch}, Case{"+" + parent, watch},
        // Not the parent: the launcher has gone (or was never there).
        Case{"1", gone}, Case{"0", gone}, Case{"-5", gone}}) {
    EXPECT_EQ(in_child([&] {
                setenv("FENDRA_ONEFILE_PARENT", c.value.c_str(), 1);
                char arg0[] = "x";
                char* argv[] = {arg0, nullptr};
                ostrel::init_runtime_layer(1, argv);
                // The variable stays for the commands the program runs.
                if (!std::getenv("FENDRA_ONEFILE_PARENT")) return 9;
                if (ostrel::launcher_watch()) return ostrel::interrupt_pending() ? 8 : int(watch);
                // With no watch, a pending interrupt separates a launcher that is gone from a
                // value that was ignored.
                return ostrel::interrupt_pending() ? int(gone) : int(none);
              }),
              c.outcome)
        << "FENDRA_ONEFILE_PARENT=\"" << c.value << "\"";
  }
}

// The processes form a chain: test, middle, launcher, program. Killing the launcher orphans the
// program, which must first see an interrupt and then be ended.
TEST(LauncherWatch, InterruptsOnceTheLauncherIsGoneThenEndsTheProcess) {
  // middle: a subreaper that adopts the program once its stand-in launcher is killed.
  int ready_pipe[2], report[2];
  ASSERT_EQ(pipe(ready_pipe), 0);
  ASSERT_EQ(pipe(report), 0);
  pid_t middle = fork();
  if (middle == 0) {
    // Orphaned descendants are now reparented to middle instead of init, which lets its waitpid
    // collect the program's status.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    pid_t launcher = fork();
    if (launcher == 0) {
      if (fork() == 0) {
        setenv("FENDRA_ONEFILE_PARENT", std::to_string(getppid()).c_str(), 1);
        char arg0[] = "x";
        char* argv[] = {arg0, nullptr};
        ostrel::init_runtime_layer(1, argv);
        ostrel::EventSource* watch = ostrel::launcher_watch();
        // Reported before the launcher is killed, so the kill is sure to hit a watch already in
        // place.
        char ready = watch ? 'r' : 'n';
        if (write(ready_pipe[1], &ready, 1) != 1 || !watch) _exit(3);
        // The loop's poll, with the launcher watch among its sources.
        ostrel::PollSet set;
        char seen = 'n';
        try {
          // There is no deadline and no exit condition, so only an exception leaves this loop.
          for (;;) ostrel::run_sources_once({watch}, ostrel::NO_DEADLINE, set);
        } catch (const ostrel::Interrupted& e) {
          // The test expects 'i': the interrupt must come from the watch, not from a signal.
          seen = e.by_signal ? 's' : 'i';
        }
        if (write(report[1], &seen, 1) != 1) _exit(3);
        // Ignore the interrupt, as a program stuck in a long step would: the timer must end it.
        for (;;) pause();
      }
      for (;;) pause();
    }
    char ready;
    if (read(ready_pipe[0], &ready, 1) != 1 || ready != 'r') _exit(4);
    kill(launcher, SIGKILL);
    // The launcher is reaped first, so the waitpid(-1) below can only return the program.
    waitpid(launcher, nullptr, 0);
    int status = 0;
    if (waitpid(-1, &status, 0) < 0) _exit(5);  // the program, adopted
    // 50 stands for death by a signal, keeping it apart from the status 1 the test expects.
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 50);
  }
  // The test's own write end must go, or the read below could not reach end of file if nothing is
  // reported.
  close(report[1]);
  close(ready_pipe[0]);
  close(ready_pipe[1]);
  char seen = 0;
  ASSERT_EQ(read(report[0], &seen, 1), 1);
  EXPECT_EQ(seen, 'i');
  int status = 0;
  waitpid(middle, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the timer ends the process with status 1 five seconds later";
}

}  // namespace
