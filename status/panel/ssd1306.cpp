#include "ssd1306.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace ostrel {

using namespace ssd1306;

namespace {

// Power-on set-up of a 128 x 64 panel with the internal charge pump. The orientation, the cleared
// memory and the display-on follow it.
constexpr uint8_t INIT_SEQUENCE[] = {
    DISPLAY_OFF,                // sleep while configuring
    SET_CLOCK_DIVIDE, 0x80,     // oscillator default frequency, divide ratio 1
    SET_MULTIPLEX, 0x3F,        // 64 rows: multiplex ratio 63
    SET_DISPLAY_OFFSET, 0x00,   // no vertical shift
    SET_START_LINE | 0x00,      // RAM row 0 on the first line
    CHARGE_PUMP, 0x14,          // internal charge pump on (no external VCC)
    SET_MEMORY_MODE, 0x00,      // horizontal addressing: a frame is one run of 1024 bytes
    SET_COM_PINS, 0x12,         // alternative COM pin configuration, no left/right remap
    SET_CONTRAST, 0xCF,         // contrast for the internal charge pump
    SET_PRECHARGE, 0xF1,        // pre-charge: phase 1 = 1 clock, phase 2 = 15 clocks
    SET_VCOMH_DESELECT, 0x40,   // VCOMH deselect level
    DISPLAY_FOLLOWS_RAM,        // show the memory, not all pixels on
    NORMAL_DISPLAY,             // a set bit is a lit pixel
    DEACTIVATE_SCROLL,          // a scroll would move the picture away from the memory
};

// The SH1106's power-on set-up: the same panel timing, its own DC-DC converter in place of the
// charge pump, and no addressing mode to choose.
constexpr uint8_t SH1106_INIT_SEQUENCE[] = {
    DISPLAY_OFF,                        // sleep while configuring
    SET_CLOCK_DIVIDE, 0x80,             // oscillator default frequency, divide ratio 1
    SET_MULTIPLEX, 0x3F,                // 64 rows: multiplex ratio 63
    SET_DISPLAY_OFFSET, 0x00,           // no vertical shift
    SET_START_LINE | 0x00,              // RAM row 0 on the first line
    sh1106::DC_DC_CONTROL, sh1106::DC_DC_ON,  // built-in DC-DC converter on
    SET_COM_PINS, 0x12,                 // alternative common pad configuration
    SET_CONTRAST, 0xCF,                 // contrast
    SET_PRECHARGE, 0x22,                // pre-charge 2 clocks, discharge 2 clocks (reset value)
    SET_VCOMH_DESELECT, 0x35,           // VCOM deselect level (reset value)
    DISPLAY_FOLLOWS_RAM,                // show the memory, not all pixels on
    NORMAL_DISPLAY,                     // a set bit is a lit pixel
};

// The whole memory as the address window, pointer at column 0 of page 0.
constexpr uint8_t FULL_WINDOW[] = {
    SET_COLUMN_ADDRESS, 0, COLUMNS - 1,
    SET_PAGE_ADDRESS, 0, PAGES - 1,
};

void check_rotation(int rotation) {
  if (rotation < 0 || rotation > 3)
    throw std::invalid_argument("Display rotation " + std::to_string(rotation) + " is not 0, 1, 2 or 3");
}

}  // namespace

Ssd1306::Ssd1306(std::unique_ptr<I2cBus> bus, int rotation, PanelController controller)
    : bus_(std::move(bus)),
      rotation_((check_rotation(rotation), rotation)),
      controller_(controller),
      frame_(rotation % 2 ? ROWS : COLUMNS, rotation % 2 ? COLUMNS : ROWS) {
  const bool is_sh1106 = controller_ == PanelController::sh1106;
  const uint8_t* init = is_sh1106 ? SH1106_INIT_SEQUENCE : INIT_SEQUENCE;
  const size_t init_length = is_sh1106 ? sizeof SH1106_INIT_SEQUENCE : sizeof INIT_SEQUENCE;
  uint8_t message[1 + std::max(sizeof INIT_SEQUENCE, sizeof SH1106_INIT_SEQUENCE)];
  message[0] = CONTROL_COMMANDS;
  std::memcpy(message + 1, init, init_length);
  try {
    bus_->write(message, 1 + init_length);
  } catch (const I2cError& e) {
    // The first message is where a missing controller shows: no acknowledge for its address.
    if (e.error_number == ENXIO || e.error_number == EREMOTEIO)
      throw I2cError("I2C device not found on address: " + i2c_address_text(bus_->address()), e.error_number);
    throw;
  }
  // Half a turn is done by the controller: mirrored columns and reversed row scan.
  if (rotation_ == 2)
    commands({SEGMENT_REMAP_OFF, COM_SCAN_UP});
  else
    commands({SEGMENT_REMAP_ON, COM_SCAN_DOWN});
  frame_.clear();
  push(frame_);
  commands({DISPLAY_ON});
}

Ssd1306::~Ssd1306() { shutdown(); }

int Ssd1306::frame_width() const { return frame_.width(); }
int Ssd1306::frame_height() const { return frame_.height(); }

Canvas& Ssd1306::begin_frame() {
  frame_.clear();
  return frame_;
}

void Ssd1306::commands(std::initializer_list<uint8_t> bytes) {
  uint8_t message[16];
  message[0] = CONTROL_COMMANDS;
  size_t n = 1;
  for (uint8_t b : bytes) message[n++] = b;
  bus_->write(message, n);
}

void Ssd1306::push(const Canvas& frame) {
  if (!bus_) throw I2cError("I2C bus is closed");
  if (controller_ == PanelController::sh1106) {
    frame_to_pages(frame, rotation_, message_.data() + 1);
    // Each page: its address and the first visible column as single commands (Co set), then its data.
    std::array<uint8_t, 7 + COLUMNS> page_message;
    for (int page = 0; page < PAGES; ++page) {
      page_message = {CONTROL_CONTINUATION, static_cast<uint8_t>(sh1106::SET_PAGE | page),
                      CONTROL_CONTINUATION, sh1106::SET_COLUMN_LOW | (sh1106::FIRST_VISIBLE_COLUMN & 0x0F),
                      CONTROL_CONTINUATION, sh1106::SET_COLUMN_HIGH | (sh1106::FIRST_VISIBLE_COLUMN >> 4),
                      CONTROL_DATA};
      std::memcpy(page_message.data() + 7, message_.data() + 1 + page * COLUMNS, COLUMNS);
      bus_->write(page_message.data(), page_message.size());
    }
    return;
  }
  // The window is set again every frame, so a message lost on the bus cannot shift later frames.
  uint8_t window[1 + sizeof FULL_WINDOW];
  window[0] = CONTROL_COMMANDS;
  std::memcpy(window + 1, FULL_WINDOW, sizeof FULL_WINDOW);
  bus_->write(window, sizeof window);
  message_[0] = CONTROL_DATA;
  frame_to_pages(frame, rotation_, message_.data() + 1);
  bus_->write(message_.data(), message_.size());
}

void Ssd1306::shutdown() noexcept {
  if (!bus_) return;
  try {
    commands({DISPLAY_OFF});
  } catch (...) {
  }
  try {
    frame_.clear();
    push(frame_);
  } catch (...) {
  }
  bus_.reset();
}

void frame_to_pages(const Canvas& frame, int rotation, uint8_t* pages) {
  for (int page = 0; page < PAGES; ++page) {
    uint8_t* out = pages + page * COLUMNS;
    for (int x = 0; x < COLUMNS; ++x) {
      unsigned byte = 0;
      for (int bit = 0; bit < 8; ++bit) {
        const int y = page * 8 + bit;
        bool on;
        switch (rotation) {
          case 1: on = frame.pixel(y, COLUMNS - 1 - x); break;           // a quarter turn clockwise
          case 3: on = frame.pixel(ROWS - 1 - y, x); break;          // three quarter turns
          default: on = frame.pixel(x, y); break;                         // 0; 2 is turned by the controller
        }
        byte |= static_cast<unsigned>(on) << bit;
      }
      out[x] = static_cast<uint8_t>(byte);
    }
  }
}

}  // namespace ostrel
