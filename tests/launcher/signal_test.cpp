// The launcher's supervision with real signals: forwarding as SIGINT, the terminal's own interrupt,
// the grace period and SIGKILL, a signal while the payload is being unpacked, and storms of signals
// in every phase of a launch.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support.h"

using namespace launcher_test;

namespace {

struct Onefile {
    TempDir tree;
    TempDir work;
    std::string launcher = work / "onefile";
    std::string record = work / "record";

    Onefile() {
        std::filesystem::copy_file(PROBE, tree / "probe");
        Finished made = make_onefile(launcher, "probe", tree.path());
        EXPECT_EQ(made.exit_status, 0) << made.err;
    }

    Options options(const std::string& action, const std::string& linger_ms = "0") const {
        Options o;
        o.args = {launcher};
        o.env["PROBE_RECORD"] = record;
        o.env["PROBE_ACTION"] = action;
        o.env["PROBE_LINGER_MS"] = linger_ms;
        return o;
    }

    bool ready() const { return !record_values(record, "ready").empty(); }
    std::string run_directory() const {
        return std::filesystem::path(record_values(record, "exe").at(0)).parent_path();
    }
};

bool process_exists(pid_t pid) { return kill(pid, 0) == 0; }

TEST(LauncherSignals, TerminationSignalsReachTheMainProgramAsInterrupt) {
    Onefile one;
    for (int sig : {SIGTERM, SIGQUIT, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        std::filesystem::remove(one.record);
        // The probe ends 1 s after the interrupt, with status 7: the launcher still ends with 0.
        Process launcher(one.launcher, one.options("wait", "1000"));
        ASSERT_TRUE(eventually([&] { return one.ready(); }));
        std::string dir = one.run_directory();
        ASSERT_EQ(kill(launcher.pid(), sig), 0);
        Finished done = launcher.finish();
        EXPECT_EQ(done.exit_status, 0) << done.err;
        EXPECT_EQ(done.err, "");
        EXPECT_EQ(record_values(one.record, "signal"),
                  std::vector<std::string>{"SIGINT code " + std::to_string(SI_USER) + " from " +
                                           std::to_string(launcher.pid())});
        EXPECT_FALSE(record_values(one.record, "done").empty());
        EXPECT_FALSE(exists(dir));
    }
}

TEST(LauncherSignals, TheTerminalInterruptKeyIsNotPassedOn) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    Onefile one;
    Options o = one.options("wait", "1000");
    o.new_session = true;  // the launcher leads a session whose controlling terminal is the pty
    o.terminal = slave;
    Process launcher(one.launcher, o);
    close(slave);
    ASSERT_TRUE(eventually([&] { return one.ready(); }));
    std::string dir = one.run_directory();

    termios settings{};
    ASSERT_EQ(tcgetattr(master, &settings), 0);
    char interrupt_key = static_cast<char>(settings.c_cc[VINTR]);
    ASSERT_EQ(write(master, &interrupt_key, 1), 1);

    Finished done = launcher.finish();
    close(master);
    EXPECT_EQ(done.exit_status, 0);
    // Only the kernel's copy arrived: the launcher sent nothing of its own.
    EXPECT_EQ(record_values(one.record, "signal"),
              std::vector<std::string>{"SIGINT code " + std::to_string(SI_KERNEL) + " from 0"});
    EXPECT_FALSE(exists(dir));
}

TEST(LauncherSignals, AMainProgramThatIgnoresTheInterruptIsKilled) {
    Onefile one;
    Process launcher(one.launcher, one.options("ignore"));
    ASSERT_TRUE(eventually([&] { return one.ready(); }));
    std::string dir = one.run_directory();
    pid_t probe = std::stoi(record_values(one.record, "pid").at(0));
    ASSERT_EQ(kill(launcher.pid(), SIGTERM), 0);
    Finished done = launcher.finish();
    EXPECT_EQ(done.exit_status, 0);
    EXPECT_FALSE(process_exists(probe));
    EXPECT_FALSE(exists(dir));
}

TEST(LauncherSignals, RepeatedSignalsDuringTheGracePeriodChangeNothing) {
    Onefile one;
    Process launcher(one.launcher, one.options("wait", "1500"));
    ASSERT_TRUE(eventually([&] { return one.ready(); }));
    std::string dir = one.run_directory();
    ASSERT_EQ(kill(launcher.pid(), SIGTERM), 0);
    for (int sig : {SIGQUIT, SIGTERM, SIGINT}) kill(launcher.pid(), sig);
    Finished done = launcher.finish();
    EXPECT_EQ(done.exit_status, 0);
    EXPECT_EQ(done.err, "");
    // Each clean-up finds the child running or collected; none signals an old pid.
    auto signals = record_values(one.record, "signal");
    EXPECT_GE(signals.size(), 1u);
    EXPECT_FALSE(record_values(one.record, "done").empty());
    EXPECT_FALSE(exists(dir));
}

// The payload's third entry is written through a link onto a FIFO, so unpacking blocks there until
// the signal comes: the launch ends quietly, the partial run directory goes, the link's target
// outside it stays.
TEST(LauncherSignals, ASignalDuringUnpackingLeavesNothingBehind) {
    const std::string outside = "/tmp/ostrel-launcher-test-fifo";
    std::filesystem::remove_all(outside);
    std::filesystem::create_directory(outside);
    ASSERT_EQ(mkfifo((outside + "/pipe").c_str(), 0600), 0);

    Process launcher(OSTREL_BINARY_DIR "/tests/launcher_fifo_payload", Options{});
    std::string dir;
    ASSERT_TRUE(eventually([&] {
        auto found = run_directories_of(launcher.pid());
        if (found.empty() || !exists(found[0] + "/d")) return false;
        dir = found[0];
        return true;
    }));
    ASSERT_EQ(kill(launcher.pid(), SIGTERM), 0);
    Finished done = launcher.finish();
    EXPECT_EQ(done.exit_status, 2);
    EXPECT_EQ(done.err, "");
    EXPECT_FALSE(exists(dir));
    EXPECT_TRUE(exists(outside + "/pipe"));
    std::filesystem::remove_all(outside);
}

// The launcher holds itself at a step (SIGSTOP), takes a termination signal there and goes on: the
// stop must not be lost, and it ends the launch quietly. The main program never starts and nothing
// stays on disk.
TEST(LauncherSignals, AStopBeforeTheMainProgramStartsIsNeverLost) {
    struct Case {
        const char* step;
        int signal;
        int status;  // a stop before unpacking ends with 0; once unpacking began, with 2
    };
    const Case cases[] = {
        {"handlers installed", SIGQUIT, 0},
        {"run directory made", SIGTERM, 2},  // before the first entry is written
        {"unpacked", SIGQUIT, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        TempDir work;
        Options o;
        o.env["PROBE_RECORD"] = work / "record";
        o.env["PROBE_ACTION"] = "exit:5";
        o.env["LAUNCH_HOLD_AT"] = c.step;
        Process launcher(OSTREL_BINARY_DIR "/tests/launcher_held_onefile", o);
        ASSERT_TRUE(wait_until_stopped(launcher.pid()));
        ASSERT_EQ(kill(launcher.pid(), c.signal), 0);
        ASSERT_EQ(kill(launcher.pid(), SIGCONT), 0);
        Finished done = launcher.finish();
        EXPECT_EQ(done.exit_status, c.status);
        EXPECT_EQ(done.err, "");
        EXPECT_FALSE(exists(work / "record"));
        EXPECT_TRUE(run_directories_of(launcher.pid()).empty());
    }
}

// Many termination signals in quick succession, the three kinds in turn, from a process of its own;
// a launch held at a step (SIGSTOP) is let go on amid them.
class SignalStorm {
public:
    explicit SignalStorm(pid_t target) : sender_(fork()) {
        if (sender_ != 0) return;
        const int kinds[] = {SIGTERM, SIGINT, SIGQUIT};
        for (int i = 0; i < 3000; ++i) {
            if (kill(target, kinds[i % 3]) != 0) _exit(1);
            if (i == 30) kill(target, SIGCONT);
        }
        _exit(0);
    }
    ~SignalStorm() { wait(); }
    // true when every signal was sent (the target still existed, if only as a zombie, until the last).
    bool wait() {
        if (sender_ <= 0) return false;
        int status = 0;
        waitpid(sender_, &status, 0);
        sender_ = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    pid_t sender_;
};

// Whatever the phase, a storm acts as one stop request would: the main program is interrupted once
// at most, nothing is printed, nothing stays on disk.
TEST(LauncherSignals, AStormOfSignalsInEveryPhaseActsAsOneStop) {
    struct Case {
        const char* phase;
        const char* hold_at;  // nullptr: the storm comes once the main program is ready
        const char* action;
        int status;
        bool main_program_runs;
        size_t interrupts;  // what the main program received from the launcher
    };
    const Case cases[] = {
        {"before the header is accepted", "handlers installed", "exit:5", 0, false, 0},
        {"unpacking", "run directory made", "exit:5", 2, false, 0},
        {"before the main program starts", "unpacked", "exit:5", 2, false, 0},
        {"main program running", nullptr, "wait", 0, true, 1},
        {"main program ended", "main program ended", "exit:5", 5, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.phase);
        TempDir work;
        Options o;
        o.env["PROBE_RECORD"] = work / "record";
        o.env["PROBE_ACTION"] = c.action;
        if (c.hold_at != nullptr) o.env["LAUNCH_HOLD_AT"] = c.hold_at;
        Process launcher(OSTREL_BINARY_DIR "/tests/launcher_held_onefile", o);
        if (c.hold_at != nullptr) {
            ASSERT_TRUE(wait_until_stopped(launcher.pid()));
        } else {
            ASSERT_TRUE(eventually([&] { return !record_values(work / "record", "ready").empty(); }));
        }
        SignalStorm storm(launcher.pid());
        EXPECT_TRUE(storm.wait());
        Finished done = launcher.finish();
        EXPECT_EQ(done.exit_status, c.status);
        EXPECT_EQ(done.out, "");
        EXPECT_EQ(done.err, "");
        EXPECT_EQ(exists(work / "record"), c.main_program_runs);
        EXPECT_EQ(record_values(work / "record", "signal").size(), c.interrupts);
        EXPECT_TRUE(run_directories_of(launcher.pid()).empty());
    }
}

}  // namespace
