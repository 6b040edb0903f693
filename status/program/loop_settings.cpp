#include "loop_settings.h"

namespace ostrel {

namespace {
LoopSettings current_settings;
}  // namespace

const LoopSettings& loop_settings() { return current_settings; }
LoopSettings& edit_loop_settings() { return current_settings; }

}  // namespace ostrel
