// Unpacking hand-written payloads in place, and the directory bookkeeping behind it. Each unpacking
// runs in a forked child (EXPECT_EXIT) so that every case starts with fresh launcher state.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "launcher.h"
#include "support.h"

unsigned char* writable_payload();
size_t writable_payload_capacity();

using namespace launcher_test;

namespace {

// Builds a payload the way the packaging step lays it out.
class Payload {
public:
    explicit Payload(const std::string& header = "KAX") : bytes_(header) {}
    // Appends the name with its NUL, one flag byte, the size as eight bytes with the lowest first,
    // then the data. A size of 300 (0x12c) becomes 2c 01 and six zeros. Bit 0 of the flags makes
    // the file executable. Widening the size to 64 bits keeps the shift by 56 defined.
    Payload& file(const std::string& name, const std::string& data, unsigned char flags = 0) {
        bytes_ += name;
        bytes_ += '\0';
        bytes_ += static_cast<char>(flags);
        for (int i = 0; i < 8; ++i) bytes_ += static_cast<char>((uint64_t{data.size()} >> (8 * i)) & 0xff);
        bytes_ += data;
        return *this;
    }
    // A link carries no size: its text runs to the NUL, so it cannot hold one itself. Bit 1 of the
    // flags sets it apart from a file.
    Payload& link(const std::string& name, const std::string& text, unsigned char flags = 2) {
        bytes_ += name;
        bytes_ += '\0';
        bytes_ += static_cast<char>(flags);
        bytes_ += text;
        bytes_ += '\0';
        return *this;
    }
    // Writes from the start of the buffer, so each call replaces the payload before it. Call it
    // before EXPECT_EXIT, whose forked child sees the memory as it stood at the fork. If the size
    // check fails, only this function is left; the caller goes on with the old bytes.
    void attach() {
        std::string all = bytes_ + '\0' + std::string(8, '\0');
        ASSERT_LT(all.size(), writable_payload_capacity());
        memcpy(writable_payload(), all.data(), all.size());
    }

private:
    std::string bytes_;
};

mode_t mode_of(const std::string& path) {
    struct stat status {};
    lstat(path.c_str(), &status);
    return status.st_mode & 07777;
}

class Unpack : public testing::Test {
protected:
    // The fixed umask makes the modes checked below predictable. run_dir is just a name here,
    // because unpacking refuses a run directory that already exists.
    void SetUp() override {
        umask(022);
        run_dir = tmp / "run";
        snprintf(run_directory, sizeof run_directory, "%s", run_dir.c_str());
    }
    TempDir tmp;
    std::string run_dir;
};

void unpack_and_exit() {
    unpack_payload();
    exit(0);
}

// Later entries of the same payload meet what earlier ones wrote.
TEST_F(Unpack, ExistingFilesAreOverwrittenAndLinksReplaceWhatStandsThere) {
    write_file(tmp / "outside", "outside");
    Payload()
        .file("main", "m", 1)
        .file("kept-mode", "a much longer old text", 1)
        .file("kept-mode", "new")
        .file("was-a-file", "old")
        .link("was-a-file", "main")
        .link("was-a-link", tmp / "outside")
        .link("was-a-link", "main", 2 | 1)  // bit 0 means nothing on a link
        .file("flags-ignored", "f", 0xfc)   // bits 2..7 mean nothing
        .attach();
    EXPECT_EXIT(unpack_and_exit(), testing::ExitedWithCode(0), "");
    EXPECT_EQ(slurp(run_dir + "/kept-mode"), "new");
    // The second entry has no executable bit, yet the mode stays that of the first: 0745 is 0644
    // with execute added for owner and others.
    EXPECT_EQ(mode_of(run_dir + "/kept-mode"), 0745u);
    EXPECT_EQ(std::filesystem::read_symlink(run_dir + "/was-a-file"), "main");
    EXPECT_EQ(std::filesystem::read_symlink(run_dir + "/was-a-link"), "main");
    EXPECT_EQ(slurp(tmp / "outside"), "outside");
    EXPECT_EQ(mode_of(run_dir + "/flags-ignored"), 0644u);
    EXPECT_EQ(mode_of(run_dir + "/main"), 0745u);
}

TEST_F(Unpack, EntriesThatCannotBeWrittenEndTheLauncher) {
    struct Case {
        const char* what;
        Payload payload;
        std::string blocked;  // the path named in the message
    };
    // An earlier entry sets up each obstacle: a-directory/x brings its directory into being, which
    // a link may not replace, and a-file stands where a directory would be needed.
    const Case cases[] = {
        {"link onto a directory",
         Payload().file("main", "m", 1).file("a-directory/x", "").link("a-directory", "main"),
         run_dir + "/a-directory"},
        {"file below a file", Payload().file("main", "m", 1).file("a-file", "x").file("a-file/inner", "x"),
         run_dir + "/a-file/inner"},
        {"link below a file", Payload().file("main", "m", 1).file("a-file", "x").link("a-file/inner", "x"),
         run_dir + "/a-file/inner"},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.what);
        c.payload.attach();
        EXPECT_EXIT(unpack_and_exit(), testing::ExitedWithCode(2),
                    "^Error, failed to open '" + c.blocked + "' for writing.\n$");
        // The child's files outlive it; left there, they would get the next case refused for an
        // existing run directory.
        std::filesystem::remove_all(run_dir);
    }
}

// The run directory must be made by this launch: whatever already has its name is refused with the
// first entry's open message and left as it was, and nothing is written through it.
TEST_F(Unpack, ARunDirectoryThatAlreadyExistsIsRefused) {
    struct Case {
        const char* what;
        std::function<void()> place;
    };
    std::string outside = tmp / "outside";
    const Case cases[] = {
        {"a directory", [&] { write_file(run_dir + "/old", "old"); }},
        {"a link to a directory", [&] { ASSERT_EQ(symlink(outside.c_str(), run_dir.c_str()), 0); }},
        {"a dangling link", [&] { ASSERT_EQ(symlink((tmp / "nowhere").c_str(), run_dir.c_str()), 0); }},
        {"a file", [&] { write_file(run_dir, "old"); }},
    };
    // Attached once for all cases: unpacking runs in a child, so this process's buffer stays as it
    // is.
    Payload().file("main", "m", 1).file("sub/lib", "l").attach();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::create_directories(outside);
        c.place();
        EXPECT_EXIT(unpack_and_exit(), testing::ExitedWithCode(2),
                    "^Error, failed to open '" + run_dir + "/main' for writing.\n$");
        EXPECT_TRUE(std::filesystem::is_empty(outside));
        EXPECT_FALSE(exists(tmp / "nowhere"));
        // symlink_status does not follow links, so of the four cases this holds for the real
        // directory alone.
        if (std::filesystem::is_directory(std::filesystem::symlink_status(run_dir))) {
            EXPECT_EQ(slurp(run_dir + "/old"), "old");
            EXPECT_FALSE(exists(run_dir + "/main"));
        }
        std::filesystem::remove_all(run_dir);
        std::filesystem::remove_all(outside);
    }
}

// A signal that comes before unpacking has written anything ends the launch at once.
TEST_F(Unpack, AStopRequestedBeforeUnpackingWritesNothing) {
    Payload().file("main", "m", 1).attach();
    // The flag is set in the child, so later tests do not inherit it. Status 0 must come from
    // within unpack_payload, since a return from it leads to exit(1).
    EXPECT_EXIT(
        {
            stop_requested = 1;
            unpack_payload();
            exit(1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_FALSE(exists(run_dir));
}

TEST(RemoveTree, LinksAreRemovedAsLinksAndALinkAtTheTopIsNotFollowed) {
    TempDir tmp;
    write_file(tmp / "outside/precious", "keep");
    write_file(tmp / "tree/sub/file", "x");
    ASSERT_EQ(symlink((tmp / "outside").c_str(), (tmp / "tree/sub/to-outside").c_str()), 0);
    ASSERT_EQ(symlink((tmp / "outside").c_str(), (tmp / "top-link").c_str()), 0);
    // Nonzero means refusal: the tree behind a link at the top is left alone. Inside a tree, the
    // link itself goes while its target stays.
    EXPECT_NE(remove_directory_tree((tmp / "top-link").c_str()), 0);
    EXPECT_EQ(remove_directory_tree((tmp / "tree").c_str()), 0);
    EXPECT_FALSE(exists(tmp / "tree"));
    EXPECT_TRUE(exists(tmp / "top-link"));
    EXPECT_EQ(slurp(tmp / "outside/precious"), "keep");
}

TEST_F(Unpack, OverlongNamesAndPathsStopTheLauncher) {
    Payload().file(std::string(1024, 'n'), "x").attach();
    EXPECT_EXIT(unpack_and_exit(), testing::ExitedWithCode(2), "1024 bytes or more");
    // An overlong name is refused before the run directory is made.
    EXPECT_FALSE(exists(run_dir));

    // Within the name limit, but the run directory plus the name exceed 4095 characters.
    std::string deep(4096 - run_dir.size() - 1 - 1000, 'd');
    // Whatever the length of run_dir, this comes to 3096 characters; a slash and the
    // 1000-character name bring it to 4097. Such a path aborts, while an overlong name ends with
    // status 2 and a message.
    snprintf(run_directory, sizeof run_directory, "%s/%s", run_dir.c_str(), deep.c_str());
    Payload().file(std::string(1000, 'n'), "x").attach();
    EXPECT_EXIT(unpack_and_exit(), testing::KilledBySignal(SIGABRT), "");
}

TEST_F(Unpack, MissingParentsAreMadeTopDownAndRemembered) {
    std::string file = tmp / "a/b/c/file";
    // With the umask at 0, the modes checked below are the ones asked for, not the work of a mask.
    // Both calls must return true, the second although a/b/c is gone, as its answer comes from the
    // list.
    EXPECT_EXIT(
        {
            umask(0);
            bool made = create_parent_directories(file.c_str());
            // Remembered directories are not looked at again: removing one behind the list's back
            // leaves it removed.
            rmdir((tmp / "a/b/c").c_str());
            bool again = create_parent_directories(file.c_str());
            exit(made && again && !exists(tmp / "a/b/c") ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(mode_of(tmp / "a"), 0700u);
    EXPECT_EQ(mode_of(tmp / "a/b"), 0700u);
    EXPECT_FALSE(exists(tmp / "a/b/c"));
}

TEST_F(Unpack, OnlyTheFirst1024DirectoriesAreRemembered) {
    // Numbers run from 0 to 1029, so d0 to d1023 fill the list and the last six are made but not
    // remembered. Once both are removed, d0 passes for existing and is not made again, while d1029
    // is.
    EXPECT_EXIT(
        {
            for (int i = 0; i < 1030; ++i) {
                std::string dir = tmp / ("d" + std::to_string(i));
                if (!ensure_directory(dir.c_str())) exit(1);
            }
            rmdir((tmp / "d0").c_str());
            rmdir((tmp / "d1029").c_str());
            ensure_directory((tmp / "d0").c_str());
            ensure_directory((tmp / "d1029").c_str());
            exit(!exists(tmp / "d0") && exists(tmp / "d1029") ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
