/*
 * Keeps one process-wide switch, set from the arguments or the environment, and writes prefixed
 * lines to standard error while it is on.
 */
#include "debug.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "text.h"

namespace ostrel {

namespace {
bool debug_on = false;
}

void init_debug(int argc, char** argv) {
  bool on = false;
  for (int i = 0; i < argc; ++i)
    if (argv[i] && std::strcmp(argv[i], "--debug") == 0) on = true;
  const char* env = std::getenv("OSTREL_DEBUG");
  if (env && std::strcmp(env, "1") == 0) on = true;
  debug_on = on;
}

bool debug_enabled() { return debug_on; }
void set_debug_enabled(bool on) { debug_on = on; }

void debug(std::string_view message) {
  if (!debug_on) return;
  std::string line;
  // Eight bytes for the prefix and one for the newline.
  line.reserve(message.size() + 9);
  line.append("[DEBUG] ").append(message).push_back('\n');
  write_all(STDERR_FILENO, line.data(), line.size());
}

}  // namespace ostrel
