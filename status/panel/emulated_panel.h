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

  // Each write takes the time its bytes take on a bus clocked at `hz` (9 clocks a byte, the
  // address byte included) on the program clock before it lands; 0, the default: no time.
  void set_bus_clock(double hz) { bus_clock_hz_ = hz; }
  // The module's power gone for a moment: the controller back at its reset values (display off,
  // charge pump off, page addressing, no remap) and its memory filled with noise from `seed`.
  // Writes are still acknowledged.
  void lose_power(unsigned seed = 1);

  // What the glass shows at (x, y), 0..127 and 0..63 from the top left: dark while the panel is off.
  bool lit(int x, int y) const;
  // The display memory: one byte per column and page, least significant bit on top.
  uint8_t ram(int page, int column) const {
    return ram_[static_cast<size_t>(page * controller_.memory_columns + column)];
  }
  bool ram_blank() const;
  bool display_on() const { return r_.display_on; }
  uint8_t contrast() const { return r_.contrast; }
  // The controller's charge pump or DC-DC converter.
  bool charge_pump_on() const { return r_.charge_pump; }
  int lit_pixels() const;

  // Traffic so far.
  uint64_t messages() const { return messages_; }
  uint64_t data_messages() const { return data_messages_; }
  uint64_t bytes() const { return bytes_; }
  uint64_t data_bytes() const { return data_bytes_; }
  // Seconds the writes took on the simulated bus (set_bus_clock).
  double wire_seconds() const { return wire_seconds_; }

 protected:
  // Called after every message, with whether it carried display data.
  virtual void after_message(bool /*carried_data*/) {}

 private:
  void command_byte(uint8_t byte);
  void run_command();
  void data_byte(uint8_t byte);

  int address_;
  const PanelControllerInfo& controller_;
  std::vector<uint8_t> ram_;
  double bus_clock_hz_ = 0;

  // The controller's registers, at their reset values from the datasheet but the two that differ
  // between controllers; a command whose argument bytes are still arriving (they may span
  // messages) is part of it.
  struct Registers {
    const ControllerCommand* command_code = nullptr;
    std::array<uint8_t, 8> command{};
    int command_length = 0;
    int command_needed = 0;

    int addressing_mode = 2;  // page addressing
    int column_start = 0, column_end = 127, page_start = 0, page_end = 7;
    int column = 0, page = 0;
    bool segment_remap = false;
    bool com_scan_down = false;
    int start_line = 0;
    int display_offset = 0;
    int multiplex = 63;
    uint8_t com_pins = 0x12;
    bool display_on = false;
    uint8_t contrast = 0;
    bool charge_pump = false;
    bool inverse = false;
    bool all_on = false;
  };
  static Registers at_reset(const PanelControllerInfo& controller);
  Registers r_;

  uint64_t messages_ = 0, data_messages_ = 0, bytes_ = 0, data_bytes_ = 0;
  double wire_seconds_ = 0;
};

// Draws the panel live at the top of a terminal (Unicode half blocks), again only when the picture
// changes: after each frame, and after commands outside one.
class TerminalPanel final : public EmulatedPanel {
 public:
  explicit TerminalPanel(int fd, int address = 0x3C, PanelController controller = PanelController::ssd1306)
      : EmulatedPanel(address, controller), fd_(fd) {}
  void frame_done() override { draw(); }

 protected:
  void after_message(bool carried_data) override {
    if (!carried_data) draw();  // a frame's data is drawn when the frame is done
  }

 private:
  void draw();
  int fd_;
  bool drawn_ = false;
  std::array<uint8_t, WIDTH_PX * HEIGHT_PX> shown_{};
  std::string screen_;
};

// Writes the glass of every frame the driver is done with into a directory as frame-000001.png,
// frame-000002.png, ... (also a frame that took no bytes), and keeps a file "state" there with the
// panel's state (display on/off, contrast, memory blank or drawn), each written whole through a
// rename. The panel's lock (lock_panel) is on the file "lock" there.
class PngPanel final : public EmulatedPanel {
 public:
  // Creates the directory when it is missing and takes the panel's lock; throws I2cError when it
  // cannot, PanelBusy when another program holds the lock.
  explicit PngPanel(std::string directory, int address = 0x3C,
                    PanelController controller = PanelController::ssd1306);
  ~PngPanel() override;
  PngPanel(const PngPanel&) = delete;
  PngPanel& operator=(const PngPanel&) = delete;
  void frame_done() override;

 protected:
  void after_message(bool carried_data) override;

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
