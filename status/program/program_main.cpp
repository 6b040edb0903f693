#include "command_line.h"
#include "runtime_layer.h"
#include "startup.h"
#include "version.h"

int main(int argc, char** argv) {
  if (ostrel::version_requested(argc, argv)) return ostrel::print_version(stdout);
  // Help and the configuration check answer at once, without the panel.
  if (const auto status = ostrel::answer_command_line(argc, argv)) return *status;
  // The launch contract's runtime layer comes first: the interrupt handler with its duplicate filter,
  // and the parent watch, are in place before the status program's own code runs.
  ostrel::init_runtime_layer(argc, argv);
  return ostrel::run_status_program(argc, argv);
}
