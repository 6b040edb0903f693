/*
 * Both accessors return one shared object, so an edit shows through references already held.
 */
#include "lookup_settings.h"

namespace ostrel {

namespace {
LookupSettings current_settings;
}  // namespace

const LookupSettings& lookup_settings() { return current_settings; }
LookupSettings& edit_lookup_settings() { return current_settings; }

}  // namespace ostrel
