// The launcher end to end: single files made by make-onefile around a probe program that records
// what it received; exit statuses, messages, unpacked contents and modes, the run directory's fate.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "support.h"

using namespace launcher_test;

namespace {

// Reads the entry itself and not what a link points to, and keeps the permission bits while
// dropping the file type. A path that is missing gives 0, since the structure starts zeroed, so
// comparing with a real mode then fails.
mode_t mode_of(const std::string& path) {
    struct stat status {};
    lstat(path.c_str(), &status);
    return status.st_mode & 07777;
}

// A directory with the probe as its main program, made into a single file.
struct Onefile {
    TempDir tree;
    // Must stay declared before launcher and record, whose initialisers use it: members are
    // initialised in the order of their declaration. The single file is also written here, outside
    // the tree that is packed.
    TempDir work;
    std::string launcher = work / "onefile";
    std::string record = work / "record";

    Onefile() { std::filesystem::copy_file(PROBE, tree / "probe"); }

    // Kept apart from the constructor so that a test can first add files to the tree or replace
    // the probe; what is put there after this call is not in the single file. It returns void
    // because ASSERT_EQ leaves through a plain return.
    void make() {
        Finished made = make_onefile(launcher, "probe", tree.path());
        ASSERT_EQ(made.exit_status, 0) << made.err;
    }

    // Starts with the launcher's path as argument zero; tests that need another vector replace
    // args. Each run of one Onefile names the same record, so a test that reads it after several
    // runs removes it in between.
    Options options(const std::string& action) const {
        Options o;
        o.args = {launcher};
        o.env["PROBE_RECORD"] = record;
        o.env["PROBE_ACTION"] = action;
        return o;
    }
};

TEST(LauncherFlow, HandsArgumentsAndVariablesToTheMainProgram) {
    Onefile one;
    one.make();
    Options o = one.options("exit:0");
    // Argument zero differs from the launcher's path on purpose: the main program must see the
    // path in its place and find "x" in FENDRA_ORIGINAL_ARGV0.
    o.args = {"x", "a", "b c", ""};
    // Stale values, as if one launcher had been started by another. The record must show START,
    // PARENT and DIRECTORY replaced, and neither TIME_US nor RANDOM.
    o.env["FENDRA_ONEFILE_START"] = "inherited";
    o.env["FENDRA_ONEFILE_TIME_US"] = "inherited";
    o.env["FENDRA_ONEFILE_RANDOM"] = "inherited";
    o.env["FENDRA_ONEFILE_PARENT"] = "1";
    o.env["FENDRA_ONEFILE_DIRECTORY"] = "/inherited";
    Process launcher(one.launcher, o);
    pid_t pid = launcher.pid();
    Finished done = launcher.finish();
    ASSERT_EQ(done.exit_status, 0) << done.err;
    EXPECT_EQ(done.out, "");
    EXPECT_EQ(done.err, "");

    EXPECT_EQ(record_values(one.record, "arg"), (std::vector<std::string>{one.launcher, "a", "b c", ""}));
    auto env = record_values(one.record, "env");
    // Sorting makes the indices below fixed: DIRECTORY, PARENT and START share the prefix
    // "FENDRA_ONEFILE_", which comes before "FENDRA_ORIGINAL_ARGV0" because N sorts before R.
    std::sort(env.begin(), env.end());
    ASSERT_EQ(env.size(), 4u) << testing::PrintToString(env);
    EXPECT_EQ(env[0], "FENDRA_ONEFILE_DIRECTORY=" + one.work.path().string());
    EXPECT_EQ(env[1], "FENDRA_ONEFILE_PARENT=" + std::to_string(pid));
    // A prefix test, fatal on failure because the substr below relies on the prefix being there.
    ASSERT_EQ(env[2].rfind("FENDRA_ONEFILE_START=", 0), 0u);
    EXPECT_EQ(env[3], "FENDRA_ORIGINAL_ARGV0=x");

    // The run directory carries the launcher's own pid and the published start time.
    std::string start = env[2].substr(strlen("FENDRA_ONEFILE_START="));
    // With pid 4242 and start 1700000000_123456 this is
    // /opt/ostrel/tmp/onefile_4242_1700000000_123456. The start time is read from the record
    // because the test cannot know it beforehand.
    std::string expected_dir = "/opt/ostrel/tmp/onefile_" + std::to_string(pid) + "_" + start;
    EXPECT_EQ(record_values(one.record, "exe"), std::vector<std::string>{expected_dir + "/probe"});
    EXPECT_TRUE(std::all_of(start.begin(), start.end(), [](char c) { return isdigit(c) || c == '_'; }));
    EXPECT_FALSE(exists(expected_dir));
}

TEST(LauncherFlow, StartedThroughALinkReportsTheLinkTarget) {
    Onefile one;
    one.make();
    // The link lies in a different directory from the launcher, so the DIRECTORY check below can
    // tell the target's directory from the link's. It is made after the packing and so is not part
    // of the payload.
    std::string link = one.tree / "via-link";
    ASSERT_EQ(symlink(one.launcher.c_str(), link.c_str()), 0);
    Options o = one.options("exit:0");
    o.args = {link};
    ASSERT_EQ(run(link, o).exit_status, 0);
    EXPECT_EQ(record_values(one.record, "arg"), std::vector<std::string>{one.launcher});
    auto env = record_values(one.record, "env");
    EXPECT_NE(std::find(env.begin(), env.end(), "FENDRA_ONEFILE_DIRECTORY=" + one.work.path().string()),
              env.end());
    EXPECT_NE(std::find(env.begin(), env.end(), "FENDRA_ORIGINAL_ARGV0=" + link), env.end());
}

TEST(LauncherFlow, ALauncherInTheRootDirectoryPublishesASlash) {
    Onefile one;
    one.make();
    // The pid keeps test processes that run at the same time from using the same name in the root
    // directory.
    std::string in_root = "/ostrel-launcher-test-" + std::to_string(getpid());
    std::filesystem::copy_file(one.launcher, in_root);
    chmod(in_root.c_str(), 0755);
    Options o = one.options("exit:0");
    o.args = {in_root};
    Finished done = run(in_root, o);
    // Removed before the first assertion, so that a failed run leaves nothing behind in the root
    // directory.
    unlink(in_root.c_str());
    ASSERT_EQ(done.exit_status, 0) << done.err;
    auto env = record_values(one.record, "env");
    // Cutting the name off "/name" at its last slash would leave an empty string; the published
    // directory has to be "/" instead.
    EXPECT_NE(std::find(env.begin(), env.end(), "FENDRA_ONEFILE_DIRECTORY=/"), env.end());
}

TEST(LauncherFlow, AnEmptyArgumentVectorStillStartsTheMainProgram) {
    Onefile one;
    one.make();
    // execv with an empty vector: the launcher must not write past it.
    pid_t pid = fork();
    if (pid == 0) {
        // Set after the fork, so the variables exist in the child alone and do not leak into later
        // tests.
        setenv("PROBE_RECORD", one.record.c_str(), 1);
        setenv("PROBE_ACTION", "exit:4", 1);
        char* no_arguments[] = {nullptr};
        execv(one.launcher.c_str(), no_arguments);
        // Reached only when execv fails. _exit skips the exit handlers and buffers copied from the
        // test process, and 127 differs from the 4 expected below.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 4);
    EXPECT_EQ(record_values(one.record, "arg"), std::vector<std::string>{one.launcher});
    auto env = record_values(one.record, "env");
    // With no argument zero to pass on, the variable is still published, with an empty value.
    EXPECT_NE(std::find(env.begin(), env.end(), "FENDRA_ORIGINAL_ARGV0="), env.end());
}

TEST(LauncherFlow, ExitStatusFollowsTheMainProgram) {
    struct Case {
        const char* action;
        int launcher_status;
    };
    // A main program killed by a signal has no exit status of its own, and the launcher then exits
    // with 0. The check of done.signal shows that the launcher does not die by that signal itself.
    // 255 is the largest status a process can report.
    const Case cases[] = {
        {"exit:0", 0}, {"exit:3", 3}, {"exit:255", 255}, {"raise:11", 0}, {"raise:9", 0},
    };
    Onefile one;
    one.make();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        Process launcher(one.launcher, one.options(c.action));
        pid_t pid = launcher.pid();
        Finished done = launcher.finish();
        EXPECT_EQ(done.exit_status, c.launcher_status) << done.err;
        EXPECT_EQ(done.signal, 0);
        EXPECT_TRUE(run_directories_of(pid).empty());
    }
}

// Started by a parent that ignores SIGCHLD: the statuses still arrive, and the main program gets
// the default disposition.
TEST(LauncherFlow, AnInheritedIgnoredChildSignalLosesNoStatus) {
    Onefile one;
    one.make();
    TempDir text_tree, text_work;
    // Neither a binary nor a script with an interpreter line, so exec refuses it. This covers the
    // path where the launcher has to learn of a failed exec while SIGCHLD was inherited as
    // ignored.
    write_file(text_tree / "main", "just text");
    std::string text_launcher = text_work / "onefile";
    ASSERT_EQ(make_onefile(text_launcher, "main", text_tree.path()).exit_status, 0);
    struct Case {
        std::string launcher;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {one.launcher, 7, ""},
        {text_launcher, 2, "Error, couldn't launch child (exec): Exec format error\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.launcher);
        Options o = one.options("exit:7");
        o.args = {c.launcher};
        // While SIGCHLD is ignored the kernel discards the status of children that end, and
        // waitpid then fails. A launcher that kept the inherited disposition could return neither
        // the 7 nor the 2 expected here.
        o.ignore_child_signal = true;
        Process launcher(c.launcher, o);
        pid_t pid = launcher.pid();
        Finished done = launcher.finish();
        EXPECT_EQ(done.exit_status, c.status);
        EXPECT_EQ(done.err, c.err);
        EXPECT_TRUE(run_directories_of(pid).empty());
    }
    // One value for two runs: the text program never starts, so only the probe of the first case
    // writes a record.
    EXPECT_EQ(record_values(one.record, "sigchld"), std::vector<std::string>{"default"});
}

// A main program that puts a link to another directory in place of its run directory: the clean-up
// leaves the link and the directory it names alone.
TEST(LauncherFlow, TheCleanUpRemovesNothingOutsideItsRunDirectory) {
    Onefile one;
    one.make();
    TempDir outside;
    write_file(outside / "precious", "keep");
    write_file(outside / "sub/precious", "keep");
    Process launcher(one.launcher, one.options("swap:" + outside.path().string()));
    Finished done = launcher.finish();
    EXPECT_EQ(done.exit_status, 0) << done.err;
    // The probe recorded its path under the original name of the run directory, which by now is
    // the link. at() throws when the probe left no record, instead of reading past the end.
    std::string dir = std::filesystem::path(record_values(one.record, "exe").at(0)).parent_path();
    EXPECT_EQ(slurp(outside / "precious"), "keep");
    EXPECT_EQ(slurp(outside / "sub/precious"), "keep");
    EXPECT_EQ(std::filesystem::read_symlink(dir), outside.path());
    EXPECT_TRUE(exists(dir + ".moved/probe"));
    // The launcher left both behind, so the test clears them. remove takes away the link alone and
    // does not follow it into the outside directory.
    std::filesystem::remove(dir);
    std::filesystem::remove_all(dir + ".moved");
}

// Which files of a chain of directories "d", each holding "f", are still there, walked by
// descriptor since the deep ones lie beyond the longest path.
std::vector<bool> files_left_in_chain(const std::string& top, int levels) {
    std::vector<bool> left;
    int directory = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < levels && directory >= 0; ++level) {
        // Each directory is closed once the next one is open, so at most two descriptors are in
        // use at any depth. A missing "d" gives -1, which records false for that level and ends
        // the loop.
        int below = openat(directory, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(directory);
        directory = below;
        struct stat status {};
        left.push_back(directory >= 0 && fstatat(directory, "f", &status, 0) == 0);
    }
    if (directory >= 0) close(directory);
    // Fills the levels that were not reached. If the second of three directories is missing, the
    // loop has pushed two values and this adds a third, false, so the result always has one value
    // per level.
    left.resize(levels, false);
    return left;
}

// Trees far deeper than the launcher has descriptors, or than any path: the clean-up neither gives
// up nor crashes, the main program's status passes on, and everything whose path fits goes.
TEST(LauncherFlow, DeepTreesAreRemovedAsFarAsTheirPathsFit) {
    struct Case {
        int levels;
        long open_files;
    };
    // 1100 levels are more than the 1024 descriptors allowed, so holding one open per level would
    // run out, yet their paths are short enough for everything to go. 8000 levels make paths of
    // some 16000 bytes, of which the deeper part has to remain.
    const Case cases[] = {{1100, 1024}, {8000, 0}};
    Onefile one;
    one.make();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.levels);
        // Without this, the first "exe" entry read below could be the run directory of the
        // previous case.
        std::filesystem::remove(one.record);
        Options o = one.options("deep:" + std::to_string(c.levels));
        o.open_files = c.open_files;
        Finished done = run(one.launcher, o);
        EXPECT_EQ(done.exit_status, 7) << done.err;
        EXPECT_EQ(done.signal, 0);
        std::string dir = std::filesystem::path(record_values(one.record, "exe").at(0)).parent_path();
        // Level k's file has the path <dir> + k times "/d" + "/f".
        std::vector<bool> expected;
        // A path may have 4095 bytes before its terminating NUL. With a run directory of 50 bytes,
        // the file at level 2021 has 50 + 4042 + 2 = 4094 bytes and goes, while the one at level
        // 2022 has 4096 and stays.
        for (int level = 1; level <= c.levels; ++level) expected.push_back(dir.size() + 2 * level + 2 > 4095);
        bool any_left = std::find(expected.begin(), expected.end(), true) != expected.end();
        EXPECT_EQ(exists(dir), any_left);
        if (any_left) {
            EXPECT_EQ(files_left_in_chain(dir, c.levels), expected);
            // The deep remains must not stop the clean-up from removing the entries beside them.
            EXPECT_FALSE(exists(dir + "/probe"));
            Options remove;
            // What is left lies beyond the longest path, so it is handed to rm, which goes down
            // directory by directory.
            remove.args = {"rm", "-rf", dir};
            EXPECT_EQ(run("/bin/rm", remove).exit_status, 0);
        }
    }
}

TEST(LauncherFlow, UnpacksContentsModesLinksAndSubdirectories) {
    struct Case {
        mode_t umask_value;
        mode_t executable;  // owner execute added; others execute only with group read
        mode_t plain;
    };
    // The plain mode is 0666 without the umask bits: 022 gives 0644. An executable adds owner
    // execute, making 0744, and execute for others because the group may read, making 0745. Under
    // 077 the group cannot read, so 0600 becomes just 0700; under 027, 0640 becomes 0741.
    const Case cases[] = {{022, 0745, 0644}, {077, 0700, 0600}, {027, 0741, 0640}};
    Onefile one;
    std::string piece(32768, 'p');
    write_file(one.tree / "empty", "");
    write_file(one.tree / "exact", piece + piece);  // two full pieces, no empty third
    write_file(one.tree / "odd", piece + "tail");
    write_file(one.tree / "tool", "#!/bin/sh\n", 0700);  // owner execute: executable entry
    write_file(one.tree / "sub/deeper/a.so", "library");
    write_file(one.tree / "sub/b.so", "other");
    ASSERT_EQ(symlink("sub/b.so", (one.tree / "relative").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent/target", (one.tree / "sub/dangling").c_str()), 0);
    one.make();

    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask_value);
        std::filesystem::remove(one.record);
        // The run directory disappears when the launcher ends, so the probe is kept running while
        // its contents are examined.
        Options o = one.options("wait");
        o.umask_value = c.umask_value;
        Process launcher(one.launcher, o);
        // Unpacking and starting take place in the other process; only once the probe has written
        // "ready" is the tree complete and the "exe" entry there to be read.
        ASSERT_TRUE(eventually([&] { return !record_values(one.record, "ready").empty(); }));
        std::string dir = std::filesystem::path(record_values(one.record, "exe").at(0)).parent_path();

        EXPECT_EQ(mode_of(dir), 0700u);
        EXPECT_EQ(mode_of(dir + "/sub"), 0700u);
        EXPECT_EQ(mode_of(dir + "/sub/deeper"), 0700u);
        EXPECT_EQ(mode_of(dir + "/probe"), c.executable);
        EXPECT_EQ(mode_of(dir + "/tool"), c.executable);
        EXPECT_EQ(mode_of(dir + "/empty"), c.plain);
        EXPECT_EQ(mode_of(dir + "/sub/deeper/a.so"), c.plain);
        EXPECT_EQ(slurp(dir + "/probe"), slurp(PROBE));
        EXPECT_EQ(slurp(dir + "/empty"), "");
        EXPECT_EQ(slurp(dir + "/exact"), piece + piece);
        EXPECT_EQ(slurp(dir + "/odd"), piece + "tail");
        EXPECT_EQ(slurp(dir + "/sub/deeper/a.so"), "library");
        EXPECT_EQ(std::filesystem::read_symlink(dir + "/relative"), "sub/b.so");
        // The relative target resolves inside the run directory, so this reads the unpacked copy
        // of sub/b.so and not the one in the source tree.
        EXPECT_EQ(slurp(dir + "/relative"), "other");
        EXPECT_EQ(std::filesystem::read_symlink(dir + "/sub/dangling"), "/nonexistent/target");

        // The signal goes to the launcher, not to the probe. It must still end with status 0 and
        // remove the run directory.
        kill(launcher.pid(), SIGTERM);
        EXPECT_EQ(launcher.finish().exit_status, 0);
        EXPECT_FALSE(exists(dir));
    }
}

TEST(LauncherFlow, AMainProgramThatCannotBeExecutedIsTriedOnce) {
    struct Case {
        const char* what;
        std::function<void(const std::string& main)> make_main;
        const char* error;
    };
    // Both fail at exec and not before: the text file has no format the kernel can run, and the
    // dangling link is packed and unpacked as a link, so its missing target shows only when it is
    // started.
    const Case cases[] = {
        {"plain text", [](const std::string& main) { write_file(main, "just text"); }, "Exec format error"},
        {"dangling link",
         [](const std::string& main) { ASSERT_EQ(symlink("/nonexistent/program", main.c_str()), 0); },
         "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tree, work;
        c.make_main(tree / "main");
        std::string launcher = work / "onefile";
        ASSERT_EQ(make_onefile(launcher, "main", tree.path()).exit_status, 0);
        Process process(launcher, Options{});
        pid_t pid = process.pid();
        Finished done = process.finish();
        EXPECT_EQ(done.exit_status, 2);
        EXPECT_EQ(done.err, std::string("Error, couldn't launch child (exec): ") + c.error + "\n");
        EXPECT_EQ(done.out, "");
        // The launcher unpacked before exec failed, so it has to clean up although no main program
        // ever ran.
        EXPECT_TRUE(run_directories_of(pid).empty());
    }
}

// A payload without entries has no main program; a wrong header is refused on standard output.
TEST(LauncherFlow, APayloadWithoutEntriesOrWithAWrongHeaderStartsNothing) {
    // The two failures use different streams: the missing main program is reported on standard
    // error, the wrong header on standard output. Checking both streams in each case catches a
    // message sent to the wrong one.
    struct Case {
        const char* single_file;
        const char* out;
        const char* err;
    } cases[] = {
        {"launcher_empty_payload", "", "Error, couldn't launch child (exec): No such file or directory\n"},
        {"launcher_bad_header", "Error, couldn't find attached data header.\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.single_file);
        Process process(OSTREL_BINARY_DIR "/tests/" + std::string(c.single_file), Options{});
        pid_t pid = process.pid();
        Finished done = process.finish();
        EXPECT_EQ(done.exit_status, 2);
        EXPECT_EQ(done.out, c.out);
        EXPECT_EQ(done.err, c.err);
        EXPECT_TRUE(run_directories_of(pid).empty());
    }
}

// Under systemd, JOURNAL_STREAM names the journal's stream; the launcher's errors there carry the
// error priority, and stay as they are when the variable names another stream.
TEST(LauncherFlow, ErrorsToTheJournalCarryTheirPriority) {
    // JOURNAL_STREAM has the form device:inode. The expression uses $$ because inside $( ) the
    // standard output is the substitution's own pipe, while $$ still names the outer shell. stat
    // -L looks through the /proc link at the stream itself. The message goes to descriptor 1, so
    // only the first case matches and gets the "<3>" prefix.
    struct Case {
        const char* journal_stream;  // a shell expression
        const char* out;
    } cases[] = {
        {"$(stat -L -c %d:%i /proc/$$/fd/1)", "<3>Error, couldn't find attached data header.\n"},
        {"$(stat -L -c %d:%i /proc/$$/fd/2)", "Error, couldn't find attached data header.\n"},
        {"1:2", "Error, couldn't find attached data header.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.journal_stream);
        Options options;
        // The argument after the script becomes $0, here the launcher's path. exec replaces the
        // shell with it, so the descriptors measured by stat are the launcher's own, and its exit
        // status is the one seen here.
        options.args = {"sh", "-c", std::string("JOURNAL_STREAM=") + c.journal_stream + " exec \"$0\"",
                        OSTREL_BINARY_DIR "/tests/launcher_bad_header"};
        Finished done = run("/bin/sh", options);
        EXPECT_EQ(done.exit_status, 2);
        EXPECT_EQ(done.out, c.out);
        EXPECT_EQ(done.err, "");
    }
}

// The main program is a link to a file that this test holds open for writing: exec finds it busy.
TEST(LauncherFlow, ABusyMainProgramIsRetriedThenReported) {
    Onefile one;
    // Kept outside the tree so that the payload holds only a link to it. A packed copy would be a
    // new file that the writer below could not keep busy.
    std::string real = one.work / "real-probe";
    std::filesystem::copy_file(PROBE, real);
    // The constructor has already put a probe there, and symlink fails when the name exists.
    std::filesystem::remove(one.tree / "probe");
    ASSERT_EQ(symlink(real.c_str(), (one.tree / "probe").c_str()), 0);
    one.make();

    // O_CLOEXEC keeps the started launchers from inheriting this descriptor. With a copy in them,
    // closing it here would not free the file and the second half of the test could not succeed.
    int writer = open(real.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    Process busy(one.launcher, one.options("exit:0"));
    pid_t pid = busy.pid();
    Finished done = busy.finish();
    EXPECT_EQ(done.exit_status, 2);
    EXPECT_EQ(done.err, "Error, couldn't launch child (exec): Text file busy\n");
    EXPECT_TRUE(run_directories_of(pid).empty());
    // Checked before the second launcher starts, since that one writes the same record.
    EXPECT_FALSE(exists(one.record));

    // Freed as soon as the run directory exists: one of the later attempts starts it.
    Process freed(one.launcher, one.options("exit:5"));
    EXPECT_TRUE(eventually([&] { return !run_directories_of(freed.pid()).empty(); }));
    close(writer);
    done = freed.finish();
    EXPECT_EQ(done.exit_status, 5) << done.err;
    EXPECT_FALSE(record_values(one.record, "ready").empty());
}

TEST(MakeOnefile, RefusesWhatItCannotPack) {
    TempDir tree, work;
    write_file(tree / "main", "x", 0755);
    TempDir long_tree;
    write_file(long_tree / "main", "x", 0755);
    // Four directory names of 200 bytes, four slashes and a last name of 219 make 800 + 4 + 219 =
    // 1023 bytes. The name is split because a single component may not exceed 255 bytes on common
    // file systems.
    write_file(
        long_tree / (std::string(200, 'd') + "/" + std::string(200, 'e') + "/" + std::string(200, 'f') + "/" +
                     std::string(200, 'g') + "/" + std::string(219, 'h')),
        "");  // 1023 bytes: still fits
    TempDir longer_tree;
    write_file(longer_tree / "main", "x", 0755);
    // One byte more in the last name: 800 + 4 + 220 = 1024, the shortest name that is refused.
    write_file(
        longer_tree / (std::string(200, 'd') + "/" + std::string(200, 'e') + "/" + std::string(200, 'f') +
                       "/" + std::string(200, 'g') + "/" + std::string(220, 'h')),
        "");  // 1024 bytes

    struct Case {
        std::string main_name;
        std::string dir;
        // Compared as a prefix of the error output, so the last case can stop before the long
        // entry name.
        std::string message;  // empty: succeeds
    };
    const Case cases[] = {
        {"main", tree / "missing", "make-onefile: no such directory: " + (tree / "missing") + "\n"},
        {"absent", tree.path(),
         "make-onefile: the main program absent is not a file or link in " + tree.path().string() + "\n"},
        {"main", long_tree.path(), ""},
        {"main", longer_tree.path(), "make-onefile: entry name of 1024 bytes is too long (at most 1023): "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir + " " + c.main_name);
        std::string output = work / "out";
        // An output left by an earlier case would make the existence checks below meaningless.
        std::filesystem::remove(output);
        Finished made = make_onefile(output, c.main_name, c.dir);
        if (c.message.empty()) {
            EXPECT_EQ(made.exit_status, 0) << made.err;
            EXPECT_TRUE(exists(output));
        } else {
            EXPECT_NE(made.exit_status, 0);
            EXPECT_EQ(made.err.substr(0, c.message.size()), c.message);
            EXPECT_FALSE(exists(output));
        }
    }
}

TEST(MakeOnefile, RefusesAnUnreadableFile) {
    TempDir tree, work;
    // The command may run as another user, who must be able to enter the tree and create a file in
    // the work directory. Otherwise it would fail for a reason other than the unreadable file.
    chmod(tree.path().c_str(), 0755);
    chmod(work.path().c_str(), 0777);
    write_file(tree / "main", "x", 0755);
    write_file(tree / "secret", "x", 0000);
    // Root reads any file, so the command runs as an unprivileged user there.
    Options o;
    std::string output = work / "out";
    o.args = {MAKE_ONEFILE, "-o", output, "--main", "main", tree.path()};
    o.env["OSTREL_BUILD_DIR"] = std::string(OSTREL_BINARY_DIR);
    // Giving up root cannot be undone, so it happens in a child, and the test process keeps its
    // rights for the tests that follow.
    pid_t pid = fork();
    if (pid == 0) {
        // The group has to change first: after setuid the process no longer has the right to call
        // setgid. A failure of either exits with 126, which the parent counts as a failed test.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
        Finished made = run(MAKE_ONEFILE, o);
        // A failed gtest assertion in the child would not reach the parent's results, so the
        // outcome is passed on as an exit status, with the details on standard error.
        bool refused = made.exit_status != 0 &&
                       made.err == "make-onefile: cannot read " + (tree / "secret") + ": Permission denied\n";
        if (!refused) fprintf(stderr, "status %d: %s", made.exit_status, made.err.c_str());
        _exit(refused ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(exists(output));
}

}  // namespace

namespace {

// Built by ostrel_add_onefile from a listed main program and companion files.
TEST(OnefileBuildStep, CarriesTheListedFilesMainProgramFirst) {
    const std::string launcher = OSTREL_BINARY_DIR "/tests/launcher_listed_onefile";
    const std::string payload = OSTREL_BINARY_DIR "/tests/launcher_listed_onefile.payload/payload.bin";
    std::string bytes = slurp(payload);
    ASSERT_EQ(bytes.substr(0, 3), "KAX");
    std::vector<std::string> names;
    std::vector<int> flags;
    size_t at = 3;
    // After the three-byte mark each entry is a name ending in NUL, one flag byte, an eight-byte
    // size and the contents; an empty name ends the list. An entry "b.txt" with 10 bytes of
    // contents takes 6 + 1 + 8 + 10 = 25 bytes. at() throws if a wrong size leads past the end.
    while (bytes.at(at) != '\0') {
        std::string name = bytes.c_str() + at;
        at += name.size() + 1;
        names.push_back(name);
        flags.push_back(static_cast<unsigned char>(bytes.at(at++)));
        uint64_t size = 0;
        // The size is little-endian, so it is gathered from the last byte down: the bytes 02 01
        // followed by six zeros give 0x0102, or 258.
        for (int i = 7; i >= 0; --i) size = (size << 8) | static_cast<unsigned char>(bytes.at(at + i));
        at += 8 + size;
    }
    uint64_t trailer = 0;
    // at now stands on the NUL of the empty name, so the trailer begins one byte later. Its value
    // is the length of all that comes before it: the mark, the entries and that NUL, which is at +
    // 1.
    for (int i = 7; i >= 0; --i) trailer = (trailer << 8) | static_cast<unsigned char>(bytes.at(at + 1 + i));
    EXPECT_EQ(trailer, at + 1);
    // The closing NUL and the eight trailer bytes are the last of the file; nothing may follow
    // them.
    EXPECT_EQ(at + 9, bytes.size());
    EXPECT_EQ(names, (std::vector<std::string>{"launcher_probe", "b.txt", "a/b.txt", "sub/z.txt"}));
    EXPECT_EQ(flags, (std::vector<int>{1, 0, 0, 0}));

    TempDir work;
    Options o;
    o.args = {launcher};
    o.env["PROBE_RECORD"] = work / "record";
    o.env["PROBE_ACTION"] = "wait";
    // The payload file was checked above; this run shows that the single file built from it
    // unpacks the same entries under their listed names.
    Process process(launcher, o);
    ASSERT_TRUE(eventually([&] { return !record_values(work / "record", "ready").empty(); }));
    std::string dir = std::filesystem::path(record_values(work / "record", "exe").at(0)).parent_path();
    // The names inside the payload differ from those of the source files, so the contents are
    // compared with the files they were taken from.
    EXPECT_EQ(slurp(dir + "/sub/z.txt"), slurp(OSTREL_SOURCE_DIR "/tests/launcher/empty_payload.S"));
    EXPECT_EQ(slurp(dir + "/a/b.txt"), slurp(OSTREL_SOURCE_DIR "/tests/launcher/fifo_payload.S"));
    kill(process.pid(), SIGTERM);
    EXPECT_EQ(process.finish().exit_status, 0);
}

}  // namespace
