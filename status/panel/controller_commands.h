// The command bytes of the panel controllers, from their datasheets, and the panel's size.
#pragma once
#include <cstdint>

namespace ostrel {

// SSD1306 command bytes. The SH1106 takes the same bytes where it has the command.
namespace ssd1306 {
inline constexpr uint8_t CONTROL_COMMANDS = 0x00;      // Co = 0, D/C# = 0: the rest are commands
inline constexpr uint8_t CONTROL_DATA = 0x40;          // Co = 0, D/C# = 1: the rest are display data
inline constexpr uint8_t CONTROL_CONTINUATION = 0x80;  // Co = 1: one byte, then another control byte
inline constexpr uint8_t SET_LOWER_COLUMN = 0x00;      // | lower four bits of the column (page addressing)
inline constexpr uint8_t SET_HIGHER_COLUMN = 0x10;     // | upper bits of the column (page addressing)
inline constexpr uint8_t SET_CONTRAST = 0x81;
inline constexpr uint8_t DISPLAY_FOLLOWS_RAM = 0xA4;
inline constexpr uint8_t DISPLAY_ALL_ON = 0xA5;
inline constexpr uint8_t NORMAL_DISPLAY = 0xA6;
inline constexpr uint8_t INVERSE_DISPLAY = 0xA7;
inline constexpr uint8_t DISPLAY_OFF = 0xAE;  // sleep
inline constexpr uint8_t DISPLAY_ON = 0xAF;
inline constexpr uint8_t SET_MEMORY_MODE = 0x20;  // 0 horizontal, 1 vertical, 2 page
inline constexpr uint8_t SET_COLUMN_ADDRESS = 0x21;
inline constexpr uint8_t SET_PAGE_ADDRESS = 0x22;
inline constexpr uint8_t SETUP_HORIZONTAL_SCROLL = 0x26;  // and 0x27 leftwards
inline constexpr uint8_t SETUP_DIAGONAL_SCROLL = 0x29;    // and 0x2A leftwards
inline constexpr uint8_t DEACTIVATE_SCROLL = 0x2E;
inline constexpr uint8_t ACTIVATE_SCROLL = 0x2F;
inline constexpr uint8_t SET_START_LINE = 0x40;     // | line 0..63
inline constexpr uint8_t SEGMENT_REMAP_OFF = 0xA0;  // column 0 -> SEG0
inline constexpr uint8_t SEGMENT_REMAP_ON = 0xA1;   // last column -> SEG0
inline constexpr uint8_t SET_VERTICAL_SCROLL_AREA = 0xA3;
inline constexpr uint8_t SET_MULTIPLEX = 0xA8;
inline constexpr uint8_t SET_PAGE_START = 0xB0;  // | page 0..7 (page addressing)
inline constexpr uint8_t COM_SCAN_UP = 0xC0;     // COM0 -> COM[N-1]
inline constexpr uint8_t COM_SCAN_DOWN = 0xC8;   // COM[N-1] -> COM0
inline constexpr uint8_t SET_DISPLAY_OFFSET = 0xD3;
inline constexpr uint8_t SET_COM_PINS = 0xDA;
inline constexpr uint8_t SET_CLOCK_DIVIDE = 0xD5;
inline constexpr uint8_t SET_PRECHARGE = 0xD9;
inline constexpr uint8_t SET_VCOMH_DESELECT = 0xDB;
inline constexpr uint8_t CHARGE_PUMP = 0x8D;
inline constexpr uint8_t NOP = 0xE3;

inline constexpr int COLUMNS = 128;
inline constexpr int ROWS = 64;
inline constexpr int PAGES = ROWS / 8;  // of 8 rows each
inline constexpr int FRAME_BYTES = COLUMNS * PAGES;
}  // namespace ssd1306

// SH1106 commands that the SSD1306 does not have.
namespace sh1106 {
inline constexpr uint8_t DC_DC_CONTROL = 0xAD;  // then DC_DC_ON or DC_DC_OFF
inline constexpr uint8_t DC_DC_ON = 0x8B;
inline constexpr uint8_t DC_DC_OFF = 0x8A;
}  // namespace sh1106

}  // namespace ostrel
