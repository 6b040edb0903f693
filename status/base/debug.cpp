#include "debug.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "journal.h"
#include "text.h"

namespace ostrel {

namespace {

bool debug_on = false;

}  // namespace

void init_debug(int argc, char** argv) {
  bool on = false;
  for (int i = 0; i < argc; ++i)
    if (argv[i] && std::strcmp(argv[i], "--debug") == 0) on = true;
  const char* env = std::getenv("OSTREL_DEBUG");
  if (env && std::strcmp(env, "1") == 0) on = true;
  debug_on = on;
  detect_journal_stream();
}

bool debug_enabled() { return debug_on; }
void set_debug_enabled(bool on) { debug_on = on; }

void debug(std::string_view message) {
  if (!debug_on) return;
  std::string line = stderr_line(PRIORITY_DEBUG, "[DEBUG] ");
  for (size_t start = 0, end; start <= message.size(); start = end + 1) {
    end = std::min(message.find('\n', start), message.size());
    // The journal takes each line on its own, so every line of a message carries the priority.
    if (start > 0) line.append(stderr_line(PRIORITY_DEBUG, ""));
    append_printable(line, message.substr(start, end - start));  // outside text: no control bytes
    line.push_back('\n');
  }
  write_all(STDERR_FILENO, line.data(), line.size());
}

}  // namespace ostrel
