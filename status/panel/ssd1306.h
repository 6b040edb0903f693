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
  // Writes the whole frame to the display memory: the address window, then 1024 bytes in one
  // message; or, for a controller with page addressing only, one message per page, its address then
  // its 128 bytes.
  void push(const Canvas& frame);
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
  Canvas frame_;
  std::array<uint8_t, 1 + ssd1306::FRAME_BYTES> message_{};  // control byte + page layout
};

// Converts a frame to the controller's page layout (byte = 8 rows of one column, least significant
// bit on top), turned by `rotation` where the controller cannot turn it (1 and 3).
void frame_to_pages(const Canvas& frame, int rotation, uint8_t* pages);

}  // namespace ostrel
