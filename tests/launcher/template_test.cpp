// Run-directory template expansion: placeholders, letter case, trailing slashes, capacity, the
// stored time stamp and token, and the abnormal ends.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "launcher.h"

namespace {

// Variables in which an expansion leaves the value it made, for later ones to reuse. A Template
// test starts without them, or an earlier value would be read back.
const char* const FRESH[] = {"FENDRA_ONEFILE_START", "FENDRA_ONEFILE_TIME_US", "FENDRA_ONEFILE_RANDOM"};

// An env entry with a value sets the variable; nullopt unsets it. The capacity counts the
// terminator, so 10 leaves room for 9 characters.
struct Case {
    const char* template_text;
    std::map<std::string, std::optional<std::string>> env;
    std::optional<std::string> expected;  // nullopt: the expansion fails
    size_t capacity = 4096;
};

std::string program() {
    char path[4096] = {};
    EXPECT_GT(readlink("/proc/self/exe", path, sizeof path - 1), 0);
    return path;
}

std::string expand(const char* template_text, size_t capacity, bool* ok) {
    // One guard byte lies past the capacity handed over; if it is no longer 0x7f, the expansion
    // wrote too far. The result is cut at the first NUL, which keeps the filler behind it out of
    // comparisons.
    std::string output(capacity + 1, '\x7f');
    *ok = expand_template_path(output.data(), template_text, capacity);
    EXPECT_EQ(output[capacity], '\x7f') << "wrote past the capacity";
    return output.c_str();
}

class Template : public testing::Test {
protected:
    // Also called by hand after each table row, since a value stored by one row would decide a
    // later one.
    void SetUp() override {
        for (const char* name : FRESH) unsetenv(name);
        unsetenv("FENDRA_ONEFILE_PARENT");
    }
};

TEST_F(Template, ExpandsPlaceholdersByTheTable) {
    const std::string pid = std::to_string(getpid());
    const std::string self = program();
    const std::string self_dir = self.substr(0, self.rfind('/'));
    // In "a{b{PID}c" the second brace starts a new name, so "b" is lost and the text around it
    // stays. Directory values lose their trailing slashes: HOME "/" becomes empty, and
    // "{HOME}/.cache" gives "/.cache". XDG_CACHE_HOME counts only if absolute; "rel" and "" both
    // fall back to HOME plus "/.cache". FENDRA_ONEFILE_PARENT takes the place of the process id
    // and keeps its leading zeros.
    const Case cases[] = {
        {"", {}, ""},
        {"/plain/text", {}, "/plain/text"},
        {"a{b{PID}c", {}, "a" + pid + "c"},  // an unfinished name is dropped
        {"/x/{PID", {}, "/x/"},              // unclosed at the end: dropped
        {"{pid}-{Pid}-{PID}", {}, pid + "-" + pid + "-" + pid},
        {"{PID}", {{"FENDRA_ONEFILE_PARENT", "00812"}}, "00812"},
        {"{NOPE}", {}, std::nullopt},
        {"{}", {}, std::nullopt},
        {"a}b", {}, "a}b"},
        {"{TEMP}/x", {{"TMPDIR", std::nullopt}}, "/tmp/x"},
        {"{TEMP}/x", {{"TMPDIR", "/var/tmp/"}}, "/var/tmp/x"},
        {"/{TEMP}x", {{"TMPDIR", ""}}, "x"},  // the literal "/" goes with it
        {"{temp}", {{"TMPDIR", "relative//"}}, "relative"},
        {"{HOME}/.cache", {{"HOME", "/"}}, "/.cache"},
        {"{HOME}", {{"HOME", "/home/op///"}}, "/home/op"},
        {"{CACHE_DIR}", {{"XDG_CACHE_HOME", "/c/"}, {"HOME", "/h"}}, "/c"},
        {"{CACHE_DIR}", {{"XDG_CACHE_HOME", "rel"}, {"HOME", "/h"}}, "/h/.cache"},
        {"{CACHE_DIR}", {{"XDG_CACHE_HOME", ""}, {"HOME", "/h"}}, "/h/.cache"},
        {"{CACHE_DIR}", {{"XDG_CACHE_HOME", std::nullopt}, {"HOME", "/h/"}}, "/h/.cache"},
        {"{PROGRAM}", {}, self},
        {"{PROGRAM_DIR}", {}, self_dir},
        {"{RANDOM}", {{"FENDRA_ONEFILE_RANDOM", "stored"}}, "stored"},
        {"{TIME_US}", {{"FENDRA_ONEFILE_TIME_US", "000042"}}, "000042"},
        {"/opt/ostrel/tmp/onefile_{PID}_{TIME}",
         {{"FENDRA_ONEFILE_PARENT", "812"}, {"FENDRA_ONEFILE_START", "1734190000_5123"}},
         "/opt/ostrel/tmp/onefile_812_1734190000_5123"},
        {"123456789", {}, "123456789", 10},  // 9 literals and the terminator fit
        {"1234567890", {}, std::nullopt, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.template_text);
        for (const auto& [name, value] : c.env) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        bool ok = false;
        std::string result = expand(c.template_text, c.capacity, &ok);
        EXPECT_EQ(ok, c.expected.has_value());
        if (c.expected) {
            EXPECT_EQ(result, *c.expected);
        }
        // The row's variables are unset, not put back, so a row that relies on HOME or TMPDIR has
        // to state it.
        for (const auto& entry : c.env) unsetenv(entry.first.c_str());
        SetUp();
    }
}

// Run by the next test through a hard link of this program, so that its own path has the suffix.
TEST_F(Template, DISABLED_ProgramBaseOfThisProcess) {
    // EXPECTED_PROGRAM_BASE must be set by whoever starts this, as a missing variable would give a
    // null pointer to compare with. The DISABLED_ prefix keeps the test out of ordinary runs.
    bool ok = false;
    EXPECT_EQ(expand("{PROGRAM_BASE}", 4096, &ok), getenv("EXPECTED_PROGRAM_BASE"));
    EXPECT_TRUE(ok);
}

TEST_F(Template, ProgramBaseDropsABinSuffixInAnyCase) {
    std::string self = program();
    std::string dir = self.substr(0, self.rfind('/'));
    struct Name {
        const char* file;
        const char* base;
    };
    for (Name name : {Name{"tool.bin", "tool"}, Name{"tool.BIN", "tool"}, Name{"tool.Bin", "tool"},
                      Name{"tool", "tool"}, Name{"tool.bin.x", "tool.bin.x"}}) {
        SCOPED_TRACE(name.file);
        // A hard link cannot cross file systems, so the scratch directory sits beside the program;
        // the pid keeps simultaneous runs apart.
        std::string scratch = dir + "/template-" + std::to_string(getpid());
        mkdir(scratch.c_str(), 0700);
        std::string path = scratch + "/" + name.file;
        // A symbolic link would not do: /proc/self/exe names the file it leads to, and the new
        // name would be lost.
        ASSERT_EQ(link(self.c_str(), path.c_str()), 0);
        std::string command =
            "EXPECTED_PROGRAM_BASE='" + scratch + "/" + name.base + "' '" + path +
            "' --gtest_also_run_disabled_tests --gtest_filter=Template.DISABLED_ProgramBaseOfThisProcess"
            " >/dev/null";
        EXPECT_EQ(system(command.c_str()), 0);
        unlink(path.c_str());
        rmdir(scratch.c_str());
    }
}

TEST_F(Template, FreshTimeIsStoredAndReused) {
    bool ok = false;
    std::string first = expand("{TIME}|{TIME}", 4096, &ok);
    ASSERT_TRUE(ok);
    std::string stamp = first.substr(0, first.find('|'));
    EXPECT_EQ(first, stamp + "|" + stamp);
    ASSERT_NE(getenv("FENDRA_ONEFILE_START"), nullptr);
    EXPECT_EQ(getenv("FENDRA_ONEFILE_START"), stamp);
    // A stamp is seconds, an underscore and microseconds: 1734190000_5123 means 5123 microseconds
    // past the second, not 512300.
    size_t underscore = stamp.find('_');
    ASSERT_NE(underscore, std::string::npos);
    std::string micros = stamp.substr(underscore + 1);
    EXPECT_TRUE(micros == "0" || micros[0] != '0') << "microseconds carry no leading zeros";
    EXPECT_LT(std::stol(micros), 1000000);
    EXPECT_EQ(expand("{time}", 4096, &ok), stamp);
    EXPECT_EQ(getenv("FENDRA_ONEFILE_TIME_US"), nullptr);

    std::string micro = expand("{TIME_US}", 4096, &ok);
    // Here the width is fixed at six characters, where the microseconds of {TIME} may be shorter.
    EXPECT_EQ(micro.size(), 6u);
    EXPECT_EQ(getenv("FENDRA_ONEFILE_TIME_US"), micro);
}

TEST_F(Template, FreshTokenIsBase64UrlAndStored) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (int i = 0; i < 50; ++i) {
        unsetenv("FENDRA_ONEFILE_RANDOM");
        bool ok = false;
        std::string token = expand("{RANDOM}", 4096, &ok);
        ASSERT_TRUE(ok);
        ASSERT_EQ(token.size(), 11u);
        EXPECT_EQ(token.find_first_not_of(alphabet), std::string::npos) << token;
        // Eight bytes make 64 bits, but eleven characters of six bits hold 66. The two spare bits
        // at the end are zero, so the last character's place in the alphabet is a multiple of 4,
        // such as A (0), E (4) or 8 (60).
        EXPECT_EQ(alphabet.find(token.back()) % 4, 0u) << token;
        EXPECT_EQ(getenv("FENDRA_ONEFILE_RANDOM"), token);
        EXPECT_EQ(expand("{random}", 4096, &ok), token);
    }
}

// Two fresh tokens with no file descriptor left to open /dev/urandom: 0 when both are well formed
// and they differ, otherwise the number of the check that failed.
int fresh_tokens_without_urandom() {
    // A limit of 0 refuses new descriptors while open ones go on working. The hard limit falls
    // too, so this belongs in a child process that ends afterwards.
    const rlimit none = {0, 0};
    if (setrlimit(RLIMIT_NOFILE, &none) != 0) return 2;
    // Proves that the limit bites; otherwise the tokens could come from /dev/urandom and the check
    // would show nothing.
    if (open("/dev/urandom", O_RDONLY) >= 0) return 3;
    std::string tokens[2];
    for (std::string& token : tokens) {
        // Without this the second pass would return the stored first token.
        unsetenv("FENDRA_ONEFILE_RANDOM");
        bool ok = false;
        token = expand("{RANDOM}", 4096, &ok);
        if (!ok || token.size() != 11) return 4;
        if (token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") !=
            std::string::npos)
            return 5;
    }
    return tokens[0] != tokens[1] ? 0 : 6;
}

// Without /dev/urandom the token is seeded from the processor's free-running counter.
TEST_F(Template, FreshTokenWithoutUrandomComesFromTheCounter) {
    // _exit: with no descriptor to spare, exit handlers (a leak checker among them) could not run.
    EXPECT_EXIT(_exit(fresh_tokens_without_urandom()), testing::ExitedWithCode(0), "");
}

double monotonic_seconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The clock reads nest around the counter reads, one pair inside and one outside, so the counted
// span lies between the two clock spans however long the process is held up. The AArch64 branch
// alone uses them, hence maybe_unused.
TEST(FreeRunningCounter, MovesForwardWithTime) {
    [[maybe_unused]] const double outer_start = monotonic_seconds();
    const uint64_t start = free_running_counter();
    [[maybe_unused]] const double inner_start = monotonic_seconds();
    usleep(20000);
    [[maybe_unused]] const double inner_end = monotonic_seconds();
    const uint64_t end = free_running_counter();
    [[maybe_unused]] const double outer_end = monotonic_seconds();
    ASSERT_GT(end, start);  // the time-stamp counter of x86-64 states no rate: order only
#if defined(__aarch64__)
    // The generic timer states its own rate, and the system's monotonic clock runs from the same
    // counter: the counted span covers the time taken between the two reads and fits within the
    // time taken around them (slack for clock slewing and one tick).
    uint64_t frequency;
    asm volatile("mrs %0, cntfrq_el0" : "=r"(frequency));
    ASSERT_GT(frequency, 0u);
    // Ticks over ticks per second: 500000 ticks at 25 MHz are 0.02 s, the length of the sleep.
    const double seconds = static_cast<double>(end - start) / static_cast<double>(frequency);
    const double tick = 1.0 / static_cast<double>(frequency);
    EXPECT_GE(seconds, (inner_end - inner_start) * 0.99 - tick);
    EXPECT_LE(seconds, (outer_end - outer_start) * 1.01 + tick);
#endif
}

TEST_F(Template, HomeWithoutVariableOrUserFails) {
    // The child switches to a user without an entry, so neither {HOME} nor {CACHE_DIR}, which
    // falls back to HOME, has anything to draw on. The switch takes root; for others the child
    // ends with 3 and the expansion goes untested. The test process keeps its own user and HOME.
    EXPECT_EXIT(
        {
            unsetenv("HOME");
            if (setuid(54321) != 0 && getuid() != 54321) exit(3);  // a user without an entry
            bool ok = true;
            expand("{HOME}", 4096, &ok);
            bool cache_ok = true;
            unsetenv("XDG_CACHE_HOME");
            expand("{CACHE_DIR}", 4096, &cache_ok);
            exit(!ok && !cache_ok ? 0 : 1);
        },
        testing::ExitedWithCode(getuid() == 0 ? 0 : 3), "");
}

TEST_F(Template, ImpossibleValuesEndTheProcessAbnormally) {
    struct Abort {
        const char* parent;
        const char* template_text;
        size_t capacity;
    };
    // A parent id must consist of digits alone and may not be empty. The last row has ten digits
    // for a capacity of 10: literal text of that length makes the expansion return false, but a
    // placeholder's value that does not fit aborts.
    const Abort cases[] = {
        {"12a", "{PID}", 4096}, {"-5", "{PID}", 4096},       {"", "{PID}", 4096},
        {" 5", "{PID}", 4096},  {"1234567890", "{PID}", 10},  // a value must fit beside the terminator
    };
    for (const Abort& c : cases) {
        SCOPED_TRACE(std::string(c.parent) + " " + c.template_text);
        EXPECT_EXIT(
            {
                setenv("FENDRA_ONEFILE_PARENT", c.parent, 1);
                char output[4096];
                expand_template_path(output, c.template_text, c.capacity);
                exit(0);
            },
            testing::KilledBySignal(SIGABRT), "");
    }
    // The other side of that limit: nine digits and the terminator fill the 10 bytes exactly.
    bool ok = false;
    setenv("FENDRA_ONEFILE_PARENT", "123456789", 1);
    EXPECT_EQ(expand("{PID}", 10, &ok), "123456789");
    EXPECT_TRUE(ok);
}

}  // namespace
