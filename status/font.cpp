// Placeholder: the font layer is being built.
#include "font.h"

namespace ostrel {
class Font {};
FontPtr IDLE_CALLSIGN_FONT;
FontPtr IDLE_SMALL_FONT;
const Font& default_font() {
  static Font font;
  return font;
}
FontPtr load_font(int) { return nullptr; }
}  // namespace ostrel
