// Helpers for the launcher's end-to-end tests: real processes, pipes, temporary trees and single
// files made by scripts/make-onefile.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace launcher_test {

inline const std::string PROBE = OSTREL_BINARY_DIR "/tests/launcher_probe";
inline const std::string MAKE_ONEFILE = OSTREL_SOURCE_DIR "/scripts/make-onefile";
inline const std::string RUN_DIRECTORY_PARENT = "/opt/ostrel/tmp";

struct Options {
    std::vector<std::string> args;                               // argv, argv[0] included
    std::map<std::string, std::optional<std::string>> env;       // set, or remove with nullopt
    mode_t umask_value = 022;
    bool new_session = false;
    int terminal = -1;                                           // pty slave: stdin, stdout, stderr
    bool ignore_child_signal = false;                            // start with SIGCHLD ignored
    long open_files = 0;                                         // soft RLIMIT_NOFILE when not 0
};

struct Finished {
    int exit_status = -1;  // -1 when ended by a signal
    int signal = 0;
    std::string out;
    std::string err;
};

class Process {
public:
    Process(const std::string& program, const Options& options);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    pid_t pid() const { return pid_; }
    Finished finish();  // waits (killing it after a generous deadline) and collects its output

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    bool finished_ = false;
};

Finished run(const std::string& program, const Options& options);

// Waits until the child has stopped (SIGSTOP); false when it ended instead.
bool wait_until_stopped(pid_t pid);

// A fresh directory under /tmp, removed with everything below it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void write_file(const std::string& path, const std::string& contents, mode_t mode = 0644);
std::string read_file(const std::string& path);
bool exists(const std::string& path);  // without following a final link

// Polls every few milliseconds until the condition holds or a generous deadline passes.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds deadline = std::chrono::seconds(60));

// Runs make-onefile; returns its result.
Finished make_onefile(const std::string& output, const std::string& main_name, const std::string& dir);

// The run directories that a launcher with this pid made (normally zero or one).
std::vector<std::string> run_directories_of(pid_t launcher);

// The lines of a probe record that start with the given word, without that word.
std::vector<std::string> record_values(const std::string& record, const std::string& word);

}  // namespace launcher_test
