/*
 * One process-wide settings object, read and edited in place through two references.
 */
#include "panel_settings.h"

namespace ostrel {

namespace {
PanelSettings current_settings;
}  // namespace

const PanelSettings& panel_settings() { return current_settings; }
PanelSettings& edit_panel_settings() { return current_settings; }

}  // namespace ostrel
