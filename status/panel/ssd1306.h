// The driver for a 128 x 64 panel with one of the controllers of panel_controllers.h, in layers:
// display operations (begin a frame, push it, the exit hook) over command/data framing with the
// 0x00/0x40 control bytes over an I2cBus.
//
// The driver keeps what the panel's memory holds and sends only what a frame changes. It also
// heals the panel: a module that lost power for a moment comes back dark with its set-up gone, and
// a marginal bus loses a write now and then, so the set-up goes again every 10 s, every page of
// the picture is written whole every 15 s, and a failed write is tried again on the next frame.
#pragma once
#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>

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
  // The set-up goes again this often, so a panel that lost it is lit again.
  static constexpr double SET_UP_EVERY = 10.0;
  // Every page is written whole within this time, one page after the other, so a panel that lost
  // its memory shows the whole picture again.
  static constexpr double PICTURE_REFRESH_EVERY = 15.0;
  // Failed writes are tried again, frame after frame, for this long; then push() gives up.
  static constexpr double PATIENCE = 30.0;

  // Initialises the controller and leaves the panel on with a dark picture. `rotation` is the number
  // of quarter turns clockwise, 0 to 3; `contrast` goes into the set-up's contrast command. Throws
  // I2cError; when nothing answers at the first command, its message ends with "I2C device not
  // found on address: 0x3C".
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
  // Brings the panel to the frame, moved by the picture offset: per page the run of columns that
  // changed (nearby runs joined where that costs fewer bytes), nothing when nothing changed, and
  // nothing while the panel sleeps. The set-up every 10 s and the page written whole in its turn
  // go with it. After a failed write, the set-up and the whole picture go on the next frame; a
  // burst of failures is told on standard error when it starts and when the panel answers again.
  // Throws I2cError once the panel has not answered for PATIENCE seconds, or when closed.
  void push(const Canvas& frame);

  // The panel's care. Each sends its command only when the value changes, so a cycle that changes
  // nothing adds no traffic to the frame. Their failures are ridden out as push()'s are.
  void set_contrast(uint8_t contrast);
  // Asleep: the display switched off and nothing sent; awake: the set-up, the whole picture of the
  // last frame pushed and the display on.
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
  void send_set_up(bool with_display_state);
  void send_display_state();
  void send_run(int page, int first_column, int last_column);
  void send_whole_picture();
  void send_changes(double now);
  void refresh_all(double now);
  // Runs `send` with the time, and keeps account of the panel's answers.
  template <class Send>
  void attempt(Send send);
  void failed(const I2cError& error, double now);

  std::unique_ptr<I2cBus> bus_;
  int rotation_;
  const PanelControllerInfo& controller_;
  uint8_t contrast_;
  bool asleep_ = false;
  PictureOffset offset_;
  Canvas frame_;
  std::array<uint8_t, ssd1306::FRAME_BYTES> wanted_{};  // the last frame pushed, in page layout
  std::array<uint8_t, ssd1306::FRAME_BYTES> shown_{};   // what the panel's memory holds
  // Whether the panel holds the set-up and display state last sent, and whether shown_ is its
  // memory: both false after a failed write.
  bool set_up_known_ = false;
  bool picture_known_ = false;
  double next_set_up_ = 0;
  double next_page_refresh_ = 0;
  int refresh_page_ = 0;
  // The burst of failed writes going on: since when, how many, and the first one's words.
  bool failing_ = false;
  double failing_since_ = 0;
  long failures_ = 0;
  std::array<uint8_t, 1 + ssd1306::FRAME_BYTES> message_{};  // control byte + page layout
  // A frame's runs of changed columns, found before any is sent. Runs closer than their cost (8
  // bytes at least) join, so a page holds at most 13 of them.
  struct Run {
    uint8_t page, first, last;
  };
  std::array<Run, ssd1306::PAGES * 16> runs_{};
};

// Converts a frame to the controller's page layout (byte = 8 rows of one column, least significant
// bit on top), moved by `offset`, then turned by `rotation` where the controller cannot turn it (1
// and 3).
void frame_to_pages(const Canvas& frame, int rotation, uint8_t* pages, PictureOffset offset = {});

}  // namespace ostrel
