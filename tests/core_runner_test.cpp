// The command runner against real child processes and real signals.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/debug_capture.h"
#include "support/process.h"
#include "support/stepped_clock.h"
#include "support/temp_dir.h"
#include "debug.h"
#include "fakes/fake_host.h"
#include "interrupt.h"
#include "runner.h"

using namespace ostrel;
using ostrel::testing::debug_of;
using ostrel::testing::FakeHost;
using ::testing::HasSubstr;

namespace {

// Runs real child processes and checks their output, the debug lines and what stays behind: open
// descriptors, zombies and processes still alive, which small helpers learn from /proc and waitid.
// The earlier tests call run_command, which returns when the command ends or times out and throws
// Interrupted on an interrupt. The later ones step RunningCommand objects with run_sources_once,
// with killed_children() among the sources when killed processes are to be reaped. Pending
// interrupts are shared by the whole process, so the fixture clears them before and after each
// test.
int open_fd_count() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n - 1;  // the directory's own descriptor
}

bool has_unreaped_child() {
  siginfo_t info{};
  // WNOWAIT leaves the child as it is, so looking does not reap it. With WNOHANG the call also
  // returns 0 when children exist but none has ended; si_pid then stays 0, which is why it is
  // tested. Without any child the call fails and the answer is no.
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

// Gone, or a zombie waiting for a reaper that is not us: either way no longer running.
bool process_ended(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The program name stands in parentheses and may itself hold spaces or brackets, so the search
  // starts from the end. In "12 (sh) Z 1" the state letter is two places after the last bracket.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Polls, generously, for every pid to end.
bool all_ended(const std::vector<int>& pids) {
  // Up to 1000 waits of 20 ms, about 20 seconds. An empty list counts as ended at once, so a
  // caller must first know that it has the pids it expects.
  for (int i = 0; i < 1000; ++i) {
    bool all = true;
    for (int pid : pids) all = all && process_ended(pid);
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the handler the SIGINT that some tests raise would end the test program itself.
    install_interrupt_handler();
    clear_interrupts();
  }
  void TearDown() override {
    clear_interrupts();
    EXPECT_FALSE(has_unreaped_child());
  }
};

TEST_F(RunnerTest, JoinsOutputAndErrorInOrderAndPassesWordsWithoutAShell) {
  EXPECT_EQ(run_command({"/bin/sh", "-c", "echo a; echo b >&2; echo c"}), "a\nb\nc\n");
  EXPECT_EQ(run_command({"/bin/echo", "a  b; $HOME | x"}), "a  b; $HOME | x\n");
}

TEST_F(RunnerTest, FindsBareNamesAlongPath) {
  FakeHost host;
  host.answer("hostname", "192.168.1.20\n");
  EXPECT_EQ(run_command({"hostname", "-I"}), "192.168.1.20\n");
  EXPECT_EQ(host.calls(), (std::vector<std::vector<std::string>>{{"hostname", "-I"}}));
}

TEST_F(RunnerTest, DebugLines) {
  struct Case {
    std::vector<std::string> cmd;
    std::string output, line;
  } cases[] = {
      {{"/bin/sh", "-c", "printf '  hi there \\n\\n'"},
       "  hi there \n\n",
       "[DEBUG] Command /bin/sh -c printf '  hi there \\n\\n' output: hi there\n"},
      // A failed command's output counts all the same.
      {{"/bin/sh", "-c", "echo inactive; exit 3"},
       "inactive\n",
       "[DEBUG] Command failed: '/bin/sh -c echo inactive; exit 3' exited with status 3\n"},
      {{"/bin/sh", "-c", "echo part; kill -KILL $$"},
       "part\n",
       "[DEBUG] Command failed: '/bin/sh -c echo part; kill -KILL $$' was ended by signal 9 (Killed)\n"},
      {{"no-such-program-here", "x"},
       "",
       "[DEBUG] Command exception: cannot start 'no-such-program-here x': No such file or directory\n"},
      {{"/dev/null"}, "", "[DEBUG] Command exception: cannot start '/dev/null': Permission denied\n"},
      {{"/bin/sleep", "30"}, "", "[DEBUG] Command exception: '/bin/sleep 30' timed out after 0.3 seconds\n"},
  };
  for (const auto& c : cases) {
    std::string got;
    EXPECT_EQ(debug_of([&] { got = run_command(c.cmd, 0.3); }), c.line);
    EXPECT_EQ(got, c.output);
  }
  // Debug off: nothing at all.
  ::testing::internal::CaptureStderr();
  run_command({"/bin/sh", "-c", "echo x; exit 1"});
  run_command({"no-such-program-here"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(RunnerTest, KeepsTheFirstMebibyteOfOutputAndDrainsTheRest) {
  // "yes" repeats an 11-byte line: the kept part is known byte for byte.
  std::string line = "0123456789\n", expected;
  while (expected.size() < MAX_COMMAND_OUTPUT) expected += line;
  struct Case {
    size_t printed;
    bool cut;
  } cases[] = {{MAX_COMMAND_OUTPUT, false}, {MAX_COMMAND_OUTPUT + 1, true}, {32u << 20, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    const std::string cmd = "yes 0123456789 | head -c " + std::to_string(c.printed);
    std::string got;
    const std::string lines = debug_of([&] { got = run_command({"/bin/sh", "-c", cmd}, 120); });
    ASSERT_EQ(got.size(), MAX_COMMAND_OUTPUT);
    // A plain truth check, since EXPECT_EQ would print a mebibyte on failure. The expected text
    // grows 11 bytes at a time and ends past the limit, hence the substr.
    EXPECT_TRUE(got == expected.substr(0, MAX_COMMAND_OUTPUT));
    // The command ran to its end: the drained pipe never held it up.
    EXPECT_THAT(lines, HasSubstr("[DEBUG] Command /bin/sh -c "));
    const std::string cut_line = "[DEBUG] Command output cut: '/bin/sh -c " + cmd + "' printed " +
                                 std::to_string(c.printed - MAX_COMMAND_OUTPUT) +
                                 " bytes past the first 1048576, dropped\n";
    // The cut line must come first, ahead of the output line. For one byte over the limit it names
    // 1 byte, for 32 MiB 33554432 - 1048576 = 32505856.
    EXPECT_EQ(lines.rfind(cut_line, 0) == 0, c.cut) << lines.substr(0, 200);
  }
}

TEST_F(RunnerTest, DropsInvalidUtf8WithoutReplacement) {
  // Some literals are split in two because a hex escape takes in every hex digit that follows:
  // \xffb would be read as one number.
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"a\xff"
       "b",
       "ab"},
      {"\xe2\x82\xac \xf0\x9f\x93\xbb \xc3\xa9", "\xe2\x82\xac \xf0\x9f\x93\xbb \xc3\xa9"},
      {"\xe2\x82"
       "A",
       "A"},  // cut sequence: the next byte starts anew
      {"\xc0\xaf"
       "x",
       "x"},  // overlong
      {"\xed\xa0\x80"
       "x",
       "x"},  // surrogate
      {"\xf4\x90\x80\x80"
       "x",
       "x"},  // beyond U+10FFFF
      {"\x80\xbf"
       "x",
       "x"},                     // lone continuation bytes
      {"ok\xf0\x9f\x93", "ok"},  // cut at the end
  };
  FakeHost host;
  for (const auto& c : cases) {
    host.answer("hostname", c.bytes);
    EXPECT_EQ(run_command({"hostname"}), c.text);
  }
}

TEST_F(RunnerTest, TimeOutKillsTheCommandAndWhatItStartedAndDropsPartialOutput) {
  FakeHost host;
  host.answer("hostname", "10.0.0.1 partial");
  host.sleep("hostname", "60");
  EXPECT_EQ(run_command({"hostname", "-I"}, 0.5), "");
  const auto pids = host.pids("hostname");
  // One pid is the fake's and one its sleep's. The count is asserted because all_ended is true for
  // an empty list.
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_TRUE(all_ended(pids));
}

// A command is finished only when its output has closed and its process has ended. Each call meets
// just one of the two within 0.5 seconds, so both time out and "early" is dropped.
TEST_F(RunnerTest, TimeOutAlsoHoldsWhenOutputEndsOrTheCommandEndsEarly) {
  // The command closes its output and goes on running.
  EXPECT_EQ(run_command({"/bin/sh", "-c", "echo early; exec >&- 2>&-; exec sleep 60"}, 0.5), "");
  // The command ends, but a process it started keeps the output open.
  EXPECT_EQ(run_command({"/bin/sh", "-c", "echo early; sleep 60 &"}, 0.5), "");
}

TEST_F(RunnerTest, AnInterruptKillsTheRunningCommandAndThrowsInterrupted) {
  const ostrel::testing::TempDir dir;
  const std::string pidfile = dir / "pid";
  struct Case {
    const char* name;
    const char* command_sends;  // the command itself interrupts the program, then waits to be killed
    bool watch;                 // the parent watch's interrupt, raised from another thread
  } cases[] = {{"SIGINT", "kill -INT $PPID;", false}, {"parent watch", "", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_interrupts();
    // The file left by the first case would let the watch thread raise its interrupt before the
    // second command has started.
    std::filesystem::remove(pidfile);
    std::thread watch;
    if (c.watch)
      watch = std::thread([&] {
        for (int i = 0; i < 6000 && !std::filesystem::exists(pidfile); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        raise_program_interrupt();
      });
    // The pid is written under another name and then moved, so the watch thread cannot see the
    // file before it holds the pid. exec keeps that pid for the sleep, which makes it the process
    // to look for afterwards.
    EXPECT_THROW(run_command({"/bin/sh", "-c",
                              "echo $$ > " + pidfile + ".tmp; mv " + pidfile + ".tmp " + pidfile + "; " +
                                  c.command_sends + " exec sleep 60"},
                             60),
                 Interrupted);
    if (watch.joinable()) watch.join();
    int pid = 0;
    std::ifstream(pidfile) >> pid;
    ASSERT_GT(pid, 0);
    // Signal 0 only asks whether the pid exists. A zombie would still exist, so ESRCH shows that
    // it was reaped too.
    EXPECT_EQ(kill(pid, 0), -1);  // killed and reaped before the throw
    EXPECT_EQ(errno, ESRCH);
  }
  clear_interrupts();
}

TEST_F(RunnerTest, PendingSigintStartsNoCommand) {
  FakeHost host;
  raise(SIGINT);
  EXPECT_THROW(run_command({"hostname"}), Interrupted);
  EXPECT_TRUE(host.calls().empty());
}

TEST_F(RunnerTest, LeavesNoDescriptorOrZombieOnAnyPath) {
  const int before = open_fd_count();
  run_command({"/bin/true"});
  run_command({"/bin/false"});
  run_command({"no-such-program-here"});
  run_command({"/bin/sleep", "30"}, 0.2);
  // The interrupt comes last, so that one still pending cannot stop the other runs from starting.
  try {
    run_command({"/bin/sh", "-c", "kill -INT $PPID; exec sleep 60"}, 60);
  } catch (const Interrupted&) {
  }
  EXPECT_EQ(open_fd_count(), before);
  EXPECT_FALSE(has_unreaped_child());
}

TEST_F(RunnerTest, ChildGetsOnlyStandardDescriptorsAndDefaultSignalState) {
  const int leaky = dup(0);  // inheritable on purpose
  // Ignored and blocked signals are inherited through exec, so the child would keep both settings
  // if the runner did not reset them.
  signal(SIGPIPE, SIG_IGN);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);

  const std::string fds = run_command({"/bin/sh", "-c", "ls /proc/$$/fd"});
  const std::string status = run_command({"/bin/grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"});

  // This process gets its own state back before the first check, since a failed ASSERT leaves the
  // test at once.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  signal(SIGPIPE, SIG_DFL);
  close(leaky);

  EXPECT_EQ(fds, "0\n1\n2\n");
  EXPECT_THAT(status, HasSubstr("SigBlk:\t0000000000000000\n"));
  const auto at = status.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos);
  // The value follows the 8 characters of the label as 16 hex digits. Signal n is bit n - 1, so
  // SIGPIPE, 13, is 0x1000.
  const unsigned long long ignored = std::stoull(status.substr(at + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u);
}

// Rounds of the loop over these sources until done() (generous: the machine is shared).
template <class Done>
bool run_rounds(const std::vector<EventSource*>& sources, Done done) {
  PollSet set;
  // done() is asked before each round, so no round runs once it holds. The time passed lies just
  // ahead of now, so a round without events does not wait for long.
  for (int i = 0; i < 10000 && !done(); ++i) run_sources_once(sources, program_clock().now() + 1, set);
  return done();
}

TEST_F(RunnerTest, CommandsRunSideBySideInOneLoop) {
  const ostrel::testing::TempDir dir;
  const std::string fifo = dir / "go";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  RunningCommand held, quick;
  // Opening the FIFO for reading blocks until someone opens it for writing, so this command cannot
  // finish before the test lets it.
  held.start({"/bin/sh", "-c", "read line < " + fifo + "; echo \"held $line\""}, 60);
  quick.start({"/bin/echo", "quick"}, 60);
  ASSERT_TRUE(run_rounds({&held, &quick}, [&] { return quick.done(); }));
  EXPECT_EQ(quick.output(), "quick\n");
  EXPECT_TRUE(held.running());  // the loop went on while it waited
  EXPECT_EQ(held.output(), "");
  std::ofstream(fifo) << "on\n";
  ASSERT_TRUE(run_rounds({&held}, [&] { return held.done(); }));
  EXPECT_EQ(held.output(), "held on\n");
  EXPECT_FALSE(held.timed_out());
}

TEST_F(RunnerTest, TheTimeOutIsOnTheProgramClockAndTheKilledGroupIsReapedByTheLoop) {
  // Set up before the command starts, so that its deadline is counted on this clock.
  ostrel::testing::SteppedClock clock;
  FakeHost host;
  host.answer("hostname", "10.0.0.1 partial");
  host.sleep("hostname", "60");
  RunningCommand command;
  command.start({"hostname", "-I"}, 30);
  // Waits in real time until both processes have noted their pids; a kill before that would leave
  // nothing to check.
  ASSERT_TRUE(ostrel::testing::eventually([&] { return host.pids("hostname").size() == 2; }));
  PollSet set;
  run_sources_once({&command}, clock.now(), set);
  EXPECT_TRUE(command.running());
  clock.step(30);  // no real wait: the clock moves the deadline
  const std::string lines = debug_of([&] { run_sources_once({&command}, clock.now(), set); });
  EXPECT_TRUE(command.timed_out());
  EXPECT_EQ(command.output(), "");
  EXPECT_EQ(lines, "[DEBUG] Command exception: 'hostname -I' timed out after 30 seconds\n");
  // The fake and its sleep were killed with their group; the loop reaps the fake.
  EXPECT_TRUE(all_ended(host.pids("hostname")));
  ASSERT_TRUE(run_rounds({&killed_children()}, [] { return !has_unreaped_child(); }));
}

TEST_F(RunnerTest, ACommandDroppedOrReplacedWhileRunningIsKilledAndReaped) {
  FakeHost host;
  host.sleep("hostname", "60");
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "dropped");
    // The pids of the first round would otherwise satisfy the wait below before the new fake has
    // started.
    std::filesystem::remove(host.dir() / "hostname.pids");
    {
      // The inner block matters: its end destroys the command, which is the drop under test.
      RunningCommand command;
      command.start({"hostname"}, 60);
      ASSERT_TRUE(ostrel::testing::eventually([&] { return host.pids("hostname").size() == 2; }));
      if (replaced) {
        command.start({"/bin/echo", "next"}, 60);
        ASSERT_TRUE(run_rounds({&command, &killed_children()}, [&] { return command.done(); }));
        EXPECT_EQ(command.output(), "next\n");
      }
    }
    EXPECT_TRUE(all_ended(host.pids("hostname")));
    ASSERT_TRUE(run_rounds({&killed_children()}, [] { return !has_unreaped_child(); }));
  }
}

}  // namespace
