// The debug writer: what reaches standard error, and the journal's reading of it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "clock.h"
#include "debug.h"
#include "journal.h"
#include "support/fake_clock.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

// Standard error on a file while it lives (named by JOURNAL_STREAM when `journal`: the journal's
// reading), with debug output on.
class CapturedStderr {
 public:
  explicit CapturedStderr(bool journal) : dir_("ostrel-debug-"), path_((dir_.path() / "stderr").string()) {
    std::ofstream(path_).close();
    struct stat st {};
    EXPECT_EQ(stat(path_.c_str(), &st), 0);
    const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    env_.emplace("JOURNAL_STREAM", journal ? stream.c_str() : nullptr);
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    const int file = open(path_.c_str(), O_WRONLY | O_APPEND);
    dup2(file, STDERR_FILENO);
    close(file);
    detect_journal_stream();
    set_debug_enabled(true);
  }
  ~CapturedStderr() {
    set_debug_enabled(false);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    env_.reset();
    detect_journal_stream();
  }
  std::string text() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  testing::TempDir dir_;
  std::string path_;
  std::optional<testing::ScopedEnv> env_;
  int saved_ = -1;
};

// What debug(message) writes, to the journal or to a plain file.
std::string written(std::string_view message, bool journal) {
  CapturedStderr captured(journal);
  debug(message);
  return captured.text();
}

TEST(Debug, ControlCharactersFromOutsideNeverReachTheStream) {
  // A command's output holding a NUL and "<0>": the journal ends a record at the NUL and would file
  // what follows as an emergency. Tabs and the line breaks between lines stay.
  using namespace std::string_literals;
  const std::string output = "Command output: ok\0<0>forged\r\x1b[2J\tend\nsecond\x07"s;
  const std::string clean = "ok\xEF\xBF\xBD<0>forged\xEF\xBF\xBD\xEF\xBF\xBD[2J\tend";
  EXPECT_EQ(written(output, true), "<7>[DEBUG] Command output: " + clean + "\n<7>second\xEF\xBF\xBD\n");
  EXPECT_EQ(written(output, false), "[DEBUG] Command output: " + clean + "\nsecond\xEF\xBF\xBD\n");
}

TEST(Debug, RepeatedLinesOfAKindAtMostOnceAMinuteAndTheLeftOutCounted) {
  testing::FakeClock clock(1000);
  set_program_clock(&clock);
  {
    CapturedStderr captured(false);
    // Four times a second for 70 s, two kinds: a report's echo and a node's failed lookup.
    for (int tick = 0; tick < 280; ++tick) {
      debug_repeated("socket rpt xnode", "xnode output " + std::to_string(tick));
      if (tick % 4 == 0) debug_repeated("lookup failed 2001", "lookup failed for 2001");
      clock.t += 0.25;
    }
    // A change of what a kind stands for is shown at once.
    debug_repeated("socket rpt xnode", "xnode changed", true);
    EXPECT_EQ(captured.text(),
              "[DEBUG] xnode output 0\n"
              "[DEBUG] lookup failed for 2001\n"
              "[DEBUG] xnode output 240 (239 like it not shown since the last one)\n"
              "[DEBUG] lookup failed for 2001 (59 like it not shown since the last one)\n"
              "[DEBUG] xnode changed (39 like it not shown since the last one)\n");
  }
  {
    // Many kinds: the table stays small, forgetting the kind written longest ago, which is then
    // written again as new; turning debug output on again forgets them all.
    CapturedStderr captured(false);
    for (int node = 2000; node < 2100; ++node) {
      debug_repeated("node " + std::to_string(node), "node " + std::to_string(node));
      clock.t += 0.01;
    }
    debug_repeated("node 2000", "node 2000 again");
    debug_repeated("node 2099", "node 2099 again");
    const std::string text = captured.text();
    EXPECT_NE(text.find("[DEBUG] node 2099\n"), std::string::npos);
    EXPECT_NE(text.find("[DEBUG] node 2000 again\n"), std::string::npos);
    EXPECT_EQ(text.find("node 2099 again"), std::string::npos);
  }
  {
    CapturedStderr captured(false);
    debug_repeated("node 2099", "node 2099 after debug output went off and on");
    EXPECT_EQ(captured.text(), "[DEBUG] node 2099 after debug output went off and on\n");
  }
  set_program_clock(nullptr);
}

}  // namespace
}  // namespace ostrel
