#include "ssd1306.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace ostrel {

using namespace ssd1306;

namespace {

static_assert(std::ranges::all_of(PANEL_CONTROLLERS,
                                  [](const PanelControllerInfo& c) {
                                    return c.start_up.size() <= Ssd1306::MAX_COMMANDS;
                                  }),
              "a start-up sequence fits one command message");

void check_rotation(int rotation) {
  if (rotation < 0 || rotation > 3)
    throw std::invalid_argument("Display rotation " + std::to_string(rotation) + " is not 0, 1, 2 or 3");
}

}  // namespace

Ssd1306::Ssd1306(std::unique_ptr<I2cBus> bus, int rotation, PanelController controller, uint8_t contrast)
    : bus_(std::move(bus)),
      rotation_((check_rotation(rotation), rotation)),
      controller_(controller_info(controller)),
      contrast_(contrast),
      frame_(rotation % 2 ? ROWS : COLUMNS, rotation % 2 ? COLUMNS : ROWS) {
  uint8_t start_up[MAX_COMMANDS];
  std::copy(controller_.start_up.begin(), controller_.start_up.end(), start_up);
  start_up[start_up_contrast_index(controller_)] = contrast;
  try {
    commands(std::span(start_up, controller_.start_up.size()));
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

// One message of commands.
void Ssd1306::commands(std::span<const uint8_t> bytes) {
  uint8_t message[1 + MAX_COMMANDS];
  message[0] = CONTROL_COMMANDS;
  std::copy(bytes.begin(), bytes.end(), message + 1);
  bus_->write(message, 1 + bytes.size());
}

// One message for one page in page addressing: its address and the first visible column as single
// commands (Co set), then its data.
void Ssd1306::page_data(int page, const uint8_t* bytes) {
  const int column = controller_.first_column;
  std::array<uint8_t, 7 + COLUMNS> message = {
      CONTROL_CONTINUATION, static_cast<uint8_t>(SET_PAGE_START | page),
      CONTROL_CONTINUATION, static_cast<uint8_t>(SET_LOWER_COLUMN | (column & 0x0F)),
      CONTROL_CONTINUATION, static_cast<uint8_t>(SET_HIGHER_COLUMN | (column >> 4)),
      CONTROL_DATA};
  std::memcpy(message.data() + 7, bytes, COLUMNS);
  bus_->write(message.data(), message.size());
}

void Ssd1306::push(const Canvas& frame) {
  if (!bus_) throw I2cError("I2C bus is closed");
  uint8_t* pages = message_.data() + 1;
  if (controller_.pages_only) {
    frame_to_pages(frame, rotation_, pages, offset_);
    for (int page = 0; page < PAGES; ++page) page_data(page, pages + page * COLUMNS);
    return;
  }
  // The window is set again every frame, so a message lost on the bus cannot shift later frames.
  const uint8_t first = static_cast<uint8_t>(controller_.first_column);
  commands(
      {SET_COLUMN_ADDRESS, first, static_cast<uint8_t>(first + COLUMNS - 1), SET_PAGE_ADDRESS, 0, PAGES - 1});
  message_[0] = CONTROL_DATA;
  frame_to_pages(frame, rotation_, pages, offset_);
  bus_->write(message_.data(), message_.size());
}

void Ssd1306::set_contrast(uint8_t contrast) {
  if (contrast == contrast_) return;
  if (!bus_) throw I2cError("I2C bus is closed");
  commands({SET_CONTRAST, contrast});
  contrast_ = contrast;
}

void Ssd1306::set_asleep(bool asleep) {
  if (asleep == asleep_) return;
  if (!bus_) throw I2cError("I2C bus is closed");
  commands({asleep ? DISPLAY_OFF : DISPLAY_ON});
  asleep_ = asleep;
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

void frame_to_pages(const Canvas& frame, int rotation, uint8_t* pages, PictureOffset offset) {
  const auto [dx, dy] = offset;
  for (int page = 0; page < PAGES; ++page) {
    uint8_t* out = pages + page * COLUMNS;
    for (int x = 0; x < COLUMNS; ++x) {
      unsigned byte = 0;
      for (int bit = 0; bit < 8; ++bit) {
        const int y = page * 8 + bit;
        bool on;
        // The frame's pixel that lands here: outside the frame, pixel() gives dark.
        switch (rotation) {
          case 1: on = frame.pixel(y - dx, COLUMNS - 1 - x - dy); break;  // a quarter turn clockwise
          case 3: on = frame.pixel(ROWS - 1 - y - dx, x - dy); break;     // three quarter turns
          default: on = frame.pixel(x - dx, y - dy); break;               // 0; 2 is turned by the controller
        }
        byte |= static_cast<unsigned>(on) << bit;
      }
      out[x] = static_cast<uint8_t>(byte);
    }
  }
}

}  // namespace ostrel
