// Placeholder: the command runner is being built.
#include "runner.h"

namespace ostrel {
std::string run_command(const std::vector<std::string>&, double) { return {}; }
}  // namespace ostrel
