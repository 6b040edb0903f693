// Monochrome FreeType faces with a glyph cache. The default face is built into the program.
#pragma once
#include <memory>
#include <string>

namespace ostrel {

class Font;
using FontPtr = std::shared_ptr<const Font>;

// The default face (Aileron Regular at 10 px), built into the program.
const Font& default_font();

// A bold TrueType face at `size` pixels from the system's font files, or nullptr.
FontPtr load_font(int size);

// The idle screen's bold faces, loaded at start (nullptr when absent).
extern FontPtr IDLE_CALLSIGN_FONT;
extern FontPtr IDLE_SMALL_FONT;

}  // namespace ostrel
