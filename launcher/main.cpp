// The launcher's entry: unpack the attached payload into a fresh run directory, run the main
// program as a child with our arguments, pass termination signals on, clean up, pass its status on.
#include <errno.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "launcher.h"

// Called as the launch passes a step; does nothing in the shipped launcher. A test build links its
// own to hold the launch at a step and signal it there.
extern "C" __attribute__((weak)) void launch_step_reached(const char*) {}

namespace {

constexpr const char* RUN_DIRECTORY_TEMPLATE = "/opt/ostrel/tmp/onefile_{PID}_{TIME}";
constexpr int EXEC_ATTEMPTS = 10;
constexpr long BUSY_PAUSE_NS = 100000000;  // 100 ms after an exec that found the file busy

// An inherited SIG_IGN would let the kernel reap the main program by itself, and every wait would
// end in ECHILD with its status lost; the main program inherits the default as well.
void reset_child_signal() { signal(SIGCHLD, SIG_DFL); }

void clean_inherited_variables() {
    unsetenv("FENDRA_ONEFILE_START");
    unsetenv("FENDRA_ONEFILE_TIME_US");
    unsetenv("FENDRA_ONEFILE_RANDOM");
}

void publish_parent_pid() {
    char pid[24];
    snprintf(pid, sizeof pid, "%ld", static_cast<long>(getpid()));
    setenv("FENDRA_ONEFILE_PARENT", pid, 1);
}

void expand_run_directory() {
    if (!expand_template_path(run_directory, RUN_DIRECTORY_TEMPLATE, PATH_CAPACITY)) {
        fprintf(stderr, "%sError, couldn't runtime expand spec '%s'.\n", stderr_priority, RUN_DIRECTORY_TEMPLATE);
        abort();
    }
}

void install_termination_handlers() {
    struct sigaction action{};
    action.sa_sigaction = on_termination_signal;
    action.sa_flags = SA_SIGINFO;  // no SA_RESTART: the blocking wait must see EINTR
    // The other two stay blocked while one clean-up runs, so clean-ups never nest.
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGQUIT);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGQUIT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void publish_launch_values(int argc, char** argv) {
    static char directory[PATH_CAPACITY];
    memcpy(directory, own_executable_path(), PATH_CAPACITY);
    setenv("FENDRA_ONEFILE_DIRECTORY", dirname(directory), 1);
    // Without an argv[0] the name by which we were invoked is empty.
    setenv("FENDRA_ORIGINAL_ARGV0", argc > 0 ? argv[0] : "", 1);
}

[[noreturn]] void run_main_program(int argc, char** argv) {
    static char* no_arguments[2];
    char** arguments = argv;
    if (argc == 0) arguments = no_arguments;  // never write past the vector we received
    arguments[0] = const_cast<char*>(own_executable_path());
    int error_number = 0;
    for (int attempt = 0; attempt < EXEC_ATTEMPTS; ++attempt) {
        execv(main_program_path, arguments);
        error_number = errno;
        if (error_number != ETXTBSY) break;
        timespec pause{0, BUSY_PAUSE_NS};
        nanosleep(&pause, nullptr);
    }
    report_system_error("Error, couldn't launch child (exec)", error_number);
    _exit(LAUNCHER_FAILURE);
}

}  // namespace

void launch_main_program(int argc, char** argv) {
    // Blocked across the fork: the launcher's handler must never run in the child (it would remove
    // the run directory the child executes from), and the parent's handler must see the child pid.
    sigset_t previous;
    block_termination_signals(&previous);
    // A stop that came before this point starts nothing: the main program has not run, so this
    // ends like a stop during unpacking.
    if (stop_requested) {
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        stop_program_and_clean_up(false);
        exit(LAUNCHER_FAILURE);
    }
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        run_main_program(argc, argv);
    }
    if (pid < 0) {
        int error_number = errno;
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        stop_program_and_clean_up(false);
        report_system_error("Error, couldn't launch child (fork)", error_number);
        exit(LAUNCHER_FAILURE);
    }
    child_pid = pid;
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

int wait_for_main_program() {
    pid_t pid = child_pid;
    for (;;) {
        // Wait without reaping, then reap with the termination signals blocked, so that the child
        // is marked collected in the same step and no handler can signal a reaped (reusable) pid.
        siginfo_t info;
        if (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0) {
            if (errno == EINTR) continue;
            if (errno == ECHILD) {
                child_collected = 1;
                return 0;
            }
            stop_program_and_clean_up(false);
            exit(LAUNCHER_FAILURE);
        }
        sigset_t previous;
        block_termination_signals(&previous);
        int status = 0;
        pid_t reaped = waitpid(pid, &status, WNOHANG);
        int error_number = errno;
        if (reaped == pid || (reaped < 0 && error_number == ECHILD)) child_collected = 1;
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        if (child_collected) return (status >> 8) & 0xff;
        if (reaped < 0) {
            stop_program_and_clean_up(false);
            exit(LAUNCHER_FAILURE);
        }
    }
}

int main(int argc, char** argv) {
    detect_journal_streams();
    reset_child_signal();
    clean_inherited_variables();
    publish_parent_pid();
    expand_run_directory();
    install_termination_handlers();
    launch_step_reached("handlers installed");
    unpack_payload();
    publish_launch_values(argc, argv);
    launch_step_reached("unpacked");
    launch_main_program(argc, argv);
    int status = wait_for_main_program();
    stop_program_and_clean_up(false);
    return status;
}
