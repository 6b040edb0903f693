// Placeholder: start-up is being built.
#include "startup.h"

#include "debug.h"

namespace ostrel {
int run_status_program(int argc, char** argv) {
  init_debug(argc, argv);
  return 1;
}
}  // namespace ostrel
