// The driver for a 128 x 64 panel with an SSD1306 or an SH1106 controller, in layers: display
// operations (begin a frame, push it, the exit hook) over command/data framing with the 0x00/0x40
// control bytes over an I2cBus.
#pragma once
#include <array>
#include <initializer_list>
#include <cstdint>
#include <memory>

#include "canvas.h"
#include "i2c_bus.h"
#include "panel_names.h"

namespace ostrel {

// SSD1306 command bytes, from the controller's datasheet.
namespace ssd1306 {
inline constexpr uint8_t CONTROL_COMMANDS = 0x00;  // Co = 0, D/C# = 0: the rest are commands
inline constexpr uint8_t CONTROL_DATA = 0x40;      // Co = 0, D/C# = 1: the rest are display data
inline constexpr uint8_t CONTROL_CONTINUATION = 0x80;  // Co = 1: one byte, then another control byte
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
inline constexpr uint8_t DEACTIVATE_SCROLL = 0x2E;
inline constexpr uint8_t ACTIVATE_SCROLL = 0x2F;
inline constexpr uint8_t SET_START_LINE = 0x40;  // | line 0..63
inline constexpr uint8_t SEGMENT_REMAP_OFF = 0xA0;  // column 0 -> SEG0
inline constexpr uint8_t SEGMENT_REMAP_ON = 0xA1;   // column 127 -> SEG0
inline constexpr uint8_t SET_MULTIPLEX = 0xA8;
inline constexpr uint8_t COM_SCAN_UP = 0xC0;    // COM0 -> COM[N-1]
inline constexpr uint8_t COM_SCAN_DOWN = 0xC8;  // COM[N-1] -> COM0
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

// SH1106 commands where they differ, from that controller's datasheet. It has a 132-column memory
// with the 128 columns of the glass at 2 to 129, and page addressing only: a page address and a
// column address, then data that moves along the page.
namespace sh1106 {
inline constexpr uint8_t SET_PAGE = 0xB0;                // | page 0..7
inline constexpr uint8_t SET_COLUMN_LOW = 0x00;          // | lower four bits of the column
inline constexpr uint8_t SET_COLUMN_HIGH = 0x10;         // | upper four bits of the column
inline constexpr uint8_t DC_DC_CONTROL = 0xAD;           // then DC_DC_ON or DC_DC_OFF
inline constexpr uint8_t DC_DC_ON = 0x8B;
inline constexpr uint8_t DC_DC_OFF = 0x8A;
inline constexpr int MEMORY_COLUMNS = 132;
inline constexpr int FIRST_VISIBLE_COLUMN = 2;
}  // namespace sh1106

class Ssd1306 {
 public:
  // Initialises the controller and leaves the panel on with a dark picture. `rotation` is the number
  // of quarter turns clockwise, 0 to 3. Throws I2cError; when nothing answers at the first command,
  // its message ends with "I2C device not found on address: 0x3C".
  Ssd1306(std::unique_ptr<I2cBus> bus, int rotation, PanelController controller = PanelController::ssd1306);
  // Runs the exit hook if it has not run.
  ~Ssd1306();
  Ssd1306(const Ssd1306&) = delete;
  Ssd1306& operator=(const Ssd1306&) = delete;

  int rotation() const { return rotation_; }
  // The drawing surface: 128 x 64, or 64 x 128 for one or three quarter turns.
  int frame_width() const;
  int frame_height() const;

  // A frame with every pixel off. The same surface is reused from cycle to cycle.
  Canvas& begin_frame();
  // Writes the whole frame to the display memory. SSD1306: the address window, then 1024 bytes in one
  // message. SH1106: one message per page, its address then its 128 bytes.
  void push(const Canvas& frame);
  // The exit hook: panel off into sleep, display memory cleared, bus closed. Its own failures are
  // ignored; it runs once.
  void shutdown() noexcept;

 private:
  void commands(std::initializer_list<uint8_t> bytes);

  std::unique_ptr<I2cBus> bus_;
  int rotation_;
  PanelController controller_;
  Canvas frame_;
  std::array<uint8_t, 1 + ssd1306::FRAME_BYTES> message_{};  // control byte + page layout
};

// Converts a frame to the controller's page layout (byte = 8 rows of one column, least significant
// bit on top), turned by `rotation` where the controller cannot turn it (1 and 3).
void frame_to_pages(const Canvas& frame, int rotation, uint8_t* pages);

}  // namespace ostrel
