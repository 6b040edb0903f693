// The debug writer: what reaches standard error, and the journal's reading of it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "debug.h"
#include "journal.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

// What debug(message) writes, with standard error on a file that JOURNAL_STREAM names (journal)
// or on a plain file.
std::string written(std::string_view message, bool journal) {
  testing::TempDir dir("ostrel-debug-");
  const std::string path = (dir.path() / "stderr").string();
  std::ofstream(path).close();
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  testing::ScopedEnv env("JOURNAL_STREAM", journal ? stream.c_str() : nullptr);
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  const int file = open(path.c_str(), O_WRONLY | O_APPEND);
  dup2(file, STDERR_FILENO);
  close(file);
  detect_journal_stream();
  set_debug_enabled(true);
  debug(message);
  set_debug_enabled(false);
  dup2(saved, STDERR_FILENO);
  close(saved);
  detect_journal_stream();
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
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

}  // namespace
}  // namespace ostrel
