#include "lookup_settings.h"

#include "config.h"

namespace ostrel {

namespace {
LookupSettings current_settings;
}  // namespace

const LookupSettings& lookup_settings() { return current_settings; }
LookupSettings& edit_lookup_settings() { return current_settings; }

void resolve_allmon3() { current_settings.allmon3_path = find_on_path("allmon3"); }

}  // namespace ostrel
