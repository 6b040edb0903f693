/*
 * Finds out whether standard error is the journal's stream by comparing the device and inode from
 * the environment with what fstat reports, and keeps the result for later lines. tell_stderr does
 * not filter its text, so outside text has to go through append_printable beforehand.
 */
#include "journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "text.h"

namespace ostrel {

namespace {
bool journal = false;
bool detected = false;
}  // namespace

void detect_journal_stream() {
  detected = true;
  journal = false;
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (!stream || !*stream) return;
  unsigned long long device = 0, inode = 0;
  int used = 0;
  // %n stores how many characters were consumed: "8:123" leaves used at 5, on the final NUL, while
  // "8:123x" stops at the x and is rejected.
  if (std::sscanf(stream, "%llu:%llu%n", &device, &inode, &used) != 2 || stream[used] != '\0') return;
  struct stat st;
  if (::fstat(STDERR_FILENO, &st) != 0) return;
  // The variable is inherited by whatever the service starts; only the stream itself counts.
  journal = static_cast<unsigned long long>(st.st_dev) == device &&
            static_cast<unsigned long long>(st.st_ino) == inode;
}

bool stderr_is_journal() {
  if (!detected) detect_journal_stream();
  return journal;
}

std::string stderr_line(int priority, std::string_view text) {
  std::string line;
  if (stderr_is_journal()) {
    line.reserve(text.size() + 3);
    line.push_back('<');
    line.push_back(static_cast<char>('0' + priority));
    line.push_back('>');
  }
  line.append(text);
  return line;
}

void append_printable(std::string& line, std::string_view text) {
  for (const char c : text) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and would
    // be replaced as controls.
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
      line.append("\xEF\xBF\xBD");
    else
      line.push_back(c);
  }
}

void tell_stderr(int priority, std::string_view text) {
  std::string line = stderr_line(priority, text);
  line.push_back('\n');
  write_all(STDERR_FILENO, line.data(), line.size());
}

}  // namespace ostrel
