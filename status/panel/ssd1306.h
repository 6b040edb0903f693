// The driver for a 128 x 64 panel with one of the controllers of panel_controllers.h, in layers:
// display operations (begin a frame, push it, the exit hook) over command/data framing with the
// 0x00/0x40 control bytes over an I2cBus.
#pragma once
#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

#include "canvas.h"
#include "controller_commands.h"
#include "i2c_bus.h"
#include "panel_controllers.h"

namespace ostrel {

// How far the picture stands from its place on the glass, in pixels of the frame: x to the right,
// y down. What moves past an edge is not shown.
struct PictureOffset {
  int dx = 0, dy = 0;
  bool operator==(const PictureOffset&) const = default;
};

class Ssd1306 {
 public:
  // Initialises the controller and leaves the panel on with a dark picture. `rotation` is the number
  // of quarter turns clockwise, 0 to 3; `contrast` goes into the start-up sequence's contrast
  // command. Throws I2cError; when nothing answers at the first command, its message ends with
  // "I2C device not found on address: 0x3C".
  Ssd1306(std::unique_ptr<I2cBus> bus, int rotation, PanelController controller = PanelController::ssd1306,
          uint8_t contrast = DEFAULT_CONTRAST);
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
  // Writes the whole frame, moved by the picture offset, to the display memory: the address window,
  // then 1024 bytes in one message; or, for a controller with page addressing only, one message per
  // page, its address then its 128 bytes.
  void push(const Canvas& frame);

  // The panel's care. Each sends its command only when the value changes, so a cycle that changes
  // nothing adds no traffic to the frame.
  void set_contrast(uint8_t contrast);
  // Asleep: the display switched off, its memory kept and still written; awake: on again.
  void set_asleep(bool asleep);
  // Takes effect with the next push.
  void set_picture_offset(PictureOffset offset) { offset_ = offset; }
  uint8_t contrast() const { return contrast_; }
  bool asleep() const { return asleep_; }
  PictureOffset picture_offset() const { return offset_; }
  // The exit hook: panel off into sleep, display memory cleared, bus closed. Its own failures are
  // ignored; it runs once.
  void shutdown() noexcept;

  // The longest run of commands in one message.
  static constexpr size_t MAX_COMMANDS = 32;

 private:
  void commands(std::span<const uint8_t> bytes);
  void commands(std::initializer_list<uint8_t> bytes) { commands(std::span(bytes.begin(), bytes.size())); }
  void page_data(int page, const uint8_t* bytes);

  std::unique_ptr<I2cBus> bus_;
  int rotation_;
  const PanelControllerInfo& controller_;
  uint8_t contrast_;
  bool asleep_ = false;
  PictureOffset offset_;
  Canvas frame_;
  std::array<uint8_t, 1 + ssd1306::FRAME_BYTES> message_{};  // control byte + page layout
};

// Converts a frame to the controller's page layout (byte = 8 rows of one column, least significant
// bit on top), moved by `offset`, then turned by `rotation` where the controller cannot turn it (1
// and 3).
void frame_to_pages(const Canvas& frame, int rotation, uint8_t* pages, PictureOffset offset = {});

}  // namespace ostrel
