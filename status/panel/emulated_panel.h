// An emulated panel with one of the controllers of panel_controllers.h: it decodes the bytes that
// reach the controller (control bytes, commands with their arguments, display data in the
// controller's addressing modes) into display memory and shows the picture the glass would show.
// Used where no panel is wired, for tests and for screenshots.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "i2c_bus.h"
#include "panel_controllers.h"

namespace ostrel {

class EmulatedPanel : public I2cBus {
 public:
  static constexpr int WIDTH_PX = 128;
  static constexpr int HEIGHT_PX = 64;
  static constexpr int PAGES = HEIGHT_PX / 8;

  explicit EmulatedPanel(int address = 0x3C, PanelController controller = PanelController::ssd1306);

  void write(const uint8_t* bytes, size_t length) override;
  int address() const override { return address_; }

  // What the glass shows at (x, y), 0..127 and 0..63 from the top left: dark while the panel is off.
  bool lit(int x, int y) const;
  // The display memory: one byte per column and page, least significant bit on top.
  uint8_t ram(int page, int column) const {
    return ram_[static_cast<size_t>(page * controller_.memory_columns + column)];
  }
  bool ram_blank() const;
  bool display_on() const { return display_on_; }
  uint8_t contrast() const { return contrast_; }
  // The controller's charge pump or DC-DC converter.
  bool charge_pump_on() const { return charge_pump_; }
  int lit_pixels() const;

  // Traffic so far.
  uint64_t messages() const { return messages_; }
  uint64_t data_messages() const { return data_messages_; }
  uint64_t bytes() const { return bytes_; }
  uint64_t data_bytes() const { return data_bytes_; }

 protected:
  // Called after every message, with whether it carried display data and whether that data reached
  // the last byte of the picture (the bottom page's last visible column), which ends a whole frame
  // whether it came in one message or page by page.
  virtual void after_message(bool /*carried_data*/, bool /*completed_frame*/) {}

 private:
  void command_byte(uint8_t byte);
  void run_command();
  void data_byte(uint8_t byte);

  int address_;
  const PanelControllerInfo& controller_;
  std::vector<uint8_t> ram_;
  // A command whose argument bytes are still arriving (they may span messages), and what it does.
  const ControllerCommand* command_code_ = nullptr;
  std::array<uint8_t, 8> command_{};
  int command_length_ = 0;
  int command_needed_ = 0;

  // Reset values from the datasheet.
  int addressing_mode_ = 2;  // page addressing
  int column_start_ = 0, column_end_ = 127, page_start_ = 0, page_end_ = 7;
  int column_ = 0, page_ = 0;
  bool segment_remap_ = false;
  bool com_scan_down_ = false;
  int start_line_ = 0;
  int display_offset_ = 0;
  int multiplex_ = 63;
  uint8_t com_pins_ = 0x12;
  bool display_on_ = false;
  uint8_t contrast_;
  bool charge_pump_;
  bool inverse_ = false;
  bool all_on_ = false;

  bool completed_frame_ = false;
  uint64_t messages_ = 0, data_messages_ = 0, bytes_ = 0, data_bytes_ = 0;
};

// Draws the panel live at the top of a terminal (Unicode half blocks), again only when the picture
// changes.
class TerminalPanel final : public EmulatedPanel {
 public:
  explicit TerminalPanel(int fd, int address = 0x3C, PanelController controller = PanelController::ssd1306)
      : EmulatedPanel(address, controller), fd_(fd) {}

 protected:
  void after_message(bool carried_data, bool completed_frame) override;

 private:
  int fd_;
  bool drawn_ = false;
  std::array<uint8_t, WIDTH_PX * HEIGHT_PX> shown_{};
  std::string screen_;
};

// Writes every pushed frame into a directory as frame-000001.png, frame-000002.png, ... and keeps a
// file "state" there with the panel's state (display on/off, contrast, memory blank or drawn), each
// written whole through a rename. The panel's lock (lock_panel) is on the file "lock" there.
class PngPanel final : public EmulatedPanel {
 public:
  // Creates the directory when it is missing and takes the panel's lock; throws I2cError when it
  // cannot, PanelBusy when another program holds the lock.
  explicit PngPanel(std::string directory, int address = 0x3C,
                    PanelController controller = PanelController::ssd1306);
  ~PngPanel() override;
  PngPanel(const PngPanel&) = delete;
  PngPanel& operator=(const PngPanel&) = delete;

 protected:
  void after_message(bool carried_data, bool completed_frame) override;

 private:
  void write_state();
  std::string directory_;
  int lock_fd_ = -1;
  uint64_t frame_number_ = 0;
  std::string state_written_;
};

// Writes an 8-bit grey picture (0 black, 255 white; row-major) as a PNG through a temporary file and
// a rename, so a reader never sees half a file. Throws std::runtime_error.
void write_grey_png(const std::string& path, const uint8_t* grey, int width, int height);
// The same for a one-bit picture: 0 dark, 255 lit.
void write_png(const std::string& path, const uint8_t* lit, int width, int height);

}  // namespace ostrel
