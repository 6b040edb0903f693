#include "ssd1306.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "clock.h"
#include "journal.h"
#include "text.h"

namespace ostrel {

using namespace ssd1306;

namespace {

// The set-up, the orientation and the display's state in one message.
static_assert(std::ranges::all_of(PANEL_CONTROLLERS,
                                  [](const PanelControllerInfo& c) {
                                    return c.set_up.size() + 3 <= Ssd1306::MAX_COMMANDS;
                                  }),
              "a set-up fits one command message");

constexpr double PAGE_REFRESH_EVERY = Ssd1306::PICTURE_REFRESH_EVERY / PAGES;

// What a run of changed columns costs beyond its bytes, on the wire (address bytes included): where
// two runs of a page stand closer than this, one run over both costs less. An SSD1306 run is a
// window message (addressing mode, columns, pages) and a data message; an SH1106 run one message
// with its page and column as single commands.
int run_overhead(const PanelControllerInfo& controller) {
  return controller.pages_only ? 1 + 7 : 2 + 1 + 8 + 1;
}

void check_rotation(int rotation) {
  if (rotation < 0 || rotation > 3)
    throw std::invalid_argument("Display rotation " + std::to_string(rotation) + " is not 0, 1, 2 or 3");
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

}  // namespace

Ssd1306::Ssd1306(std::unique_ptr<I2cBus> bus, int rotation, PanelController controller, uint8_t contrast)
    : bus_(std::move(bus)),
      rotation_((check_rotation(rotation), rotation)),
      controller_(controller_info(controller)),
      contrast_(contrast),
      frame_(rotation % 2 ? ROWS : COLUMNS, rotation % 2 ? COLUMNS : ROWS) {
  try {
    refresh_all(program_clock().now());
  } catch (const I2cError& e) {
    // The first message is where a missing controller shows: no acknowledge for its address.
    if (e.error_number == ENXIO || e.error_number == EREMOTEIO)
      throw I2cError("I2C device not found on address: " + i2c_address_text(bus_->address()), e.error_number);
    throw;
  }
  bus_->frame_done();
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

void Ssd1306::send_set_up(bool with_display_state) {
  uint8_t set_up[MAX_COMMANDS];
  size_t n = controller_.set_up.size();
  std::copy(controller_.set_up.begin(), controller_.set_up.end(), set_up);
  set_up[set_up_contrast_index(controller_)] = contrast_;
  // Half a turn is done by the controller: mirrored columns and reversed row scan.
  set_up[n++] = rotation_ == 2 ? SEGMENT_REMAP_OFF : SEGMENT_REMAP_ON;
  set_up[n++] = rotation_ == 2 ? COM_SCAN_UP : COM_SCAN_DOWN;
  if (with_display_state) set_up[n++] = asleep_ ? DISPLAY_OFF : DISPLAY_ON;
  commands(std::span(set_up, n));
}

void Ssd1306::send_display_state() { commands({asleep_ ? DISPLAY_OFF : DISPLAY_ON}); }

// The columns first to last of a page, from the frame last pushed. An SSD1306 run goes into a
// window that names the addressing mode too: a controller that lost power is back in page
// addressing, where the window would be ignored and the bytes would land elsewhere. An SH1106 run
// is one message: its page and column as single commands (Co set), then its data.
void Ssd1306::send_run(int page, int first_column, int last_column) {
  const uint8_t* bytes = wanted_.data() + page * COLUMNS + first_column;
  const size_t length = static_cast<size_t>(last_column - first_column + 1);
  if (controller_.pages_only) {
    const int column = controller_.first_column + first_column;
    uint8_t* message = message_.data();
    const uint8_t head[] = {CONTROL_CONTINUATION, static_cast<uint8_t>(SET_PAGE_START | page),
                            CONTROL_CONTINUATION, static_cast<uint8_t>(SET_LOWER_COLUMN | (column & 0x0F)),
                            CONTROL_CONTINUATION, static_cast<uint8_t>(SET_HIGHER_COLUMN | (column >> 4)),
                            CONTROL_DATA};
    std::copy(std::begin(head), std::end(head), message);
    std::memcpy(message + sizeof head, bytes, length);
    bus_->write(message, sizeof head + length);
    return;
  }
  const auto page_byte = static_cast<uint8_t>(page);
  commands({SET_MEMORY_MODE, 0x00, SET_COLUMN_ADDRESS, static_cast<uint8_t>(first_column),
            static_cast<uint8_t>(last_column), SET_PAGE_ADDRESS, page_byte, page_byte});
  message_[0] = CONTROL_DATA;
  std::memcpy(message_.data() + 1, bytes, length);
  bus_->write(message_.data(), 1 + length);
}

// An SSD1306 takes the whole picture in one window and one message; an SH1106 page by page.
void Ssd1306::send_whole_picture() {
  if (controller_.pages_only) {
    for (int page = 0; page < PAGES; ++page) send_run(page, 0, COLUMNS - 1);
    return;
  }
  commands({SET_MEMORY_MODE, 0x00, SET_COLUMN_ADDRESS, 0, COLUMNS - 1, SET_PAGE_ADDRESS, 0, PAGES - 1});
  message_[0] = CONTROL_DATA;
  std::copy(wanted_.begin(), wanted_.end(), message_.begin() + 1);
  bus_->write(message_.data(), message_.size());
}

// The set-up, the whole picture, then the display on or off: the picture is in place before a
// panel that lost power lights up.
void Ssd1306::refresh_all(double now) {
  send_set_up(false);
  send_whole_picture();
  send_display_state();
  shown_ = wanted_;
  set_up_known_ = picture_known_ = true;
  next_set_up_ = now + SET_UP_EVERY;
  next_page_refresh_ = now + PAGE_REFRESH_EVERY;
}

void Ssd1306::send_changes(double now) {
  if (now >= next_set_up_) {
    send_set_up(true);
    next_set_up_ = now + SET_UP_EVERY;
  }
  // One page at a time, on a fixed schedule, so the refresh's bytes are spread out.
  int whole_page = -1;
  if (now >= next_page_refresh_) {
    whole_page = refresh_page_;
    refresh_page_ = (refresh_page_ + 1) % PAGES;
    next_page_refresh_ += PAGE_REFRESH_EVERY;
    if (next_page_refresh_ < now) next_page_refresh_ = now + PAGE_REFRESH_EVERY;
  }
  const int overhead = run_overhead(controller_);
  size_t runs = 0;
  int cost = 0;
  auto add_run = [&](int page, int first, int last) {
    runs_[runs++] = {static_cast<uint8_t>(page), static_cast<uint8_t>(first), static_cast<uint8_t>(last)};
    cost += overhead + last - first + 1;
  };
  for (int page = 0; page < PAGES; ++page) {
    if (page == whole_page) {
      add_run(page, 0, COLUMNS - 1);
      continue;
    }
    const uint8_t* want = wanted_.data() + page * COLUMNS;
    const uint8_t* have = shown_.data() + page * COLUMNS;
    int first = -1, last = -1;
    for (int x = 0; x < COLUMNS; ++x) {
      if (want[x] == have[x]) continue;
      if (first >= 0 && x - last - 1 > overhead) {
        add_run(page, first, last);
        first = -1;
      }
      if (first < 0) first = x;
      last = x;
    }
    if (first >= 0) add_run(page, first, last);
  }
  // Where the runs would cost more than the whole picture in one window, the picture goes.
  if (!controller_.pages_only && cost >= overhead + FRAME_BYTES)
    send_whole_picture();
  else
    for (size_t i = 0; i < runs; ++i) send_run(runs_[i].page, runs_[i].first, runs_[i].last);
  shown_ = wanted_;
}

template <class Send>
void Ssd1306::attempt(Send send) {
  const double now = program_clock().now();
  try {
    send(now);
  } catch (const I2cError& e) {
    failed(e, now);
    return;
  }
  if (failing_) {
    failing_ = false;
    tell_stderr(PRIORITY_WARNING, "The panel answers again, after " + seconds_text(now - failing_since_) + " and " +
                                      std::to_string(failures_) + (failures_ == 1 ? " failed write" : " failed writes"));
  }
}

// The panel's state is unknown from here: the next frame sends the set-up and the whole picture.
void Ssd1306::failed(const I2cError& error, double now) {
  set_up_known_ = picture_known_ = false;
  if (!failing_) {
    failing_ = true;
    failing_since_ = now;
    failures_ = 0;
    tell_stderr(PRIORITY_WARNING, std::string("The panel does not answer (") + error.what() +
                                      "): trying again every frame for " + std::to_string(static_cast<int>(PATIENCE)) +
                                      " s");
  }
  ++failures_;
  if (now - failing_since_ >= PATIENCE)
    throw I2cError("the panel has not answered for " + std::to_string(static_cast<int>(PATIENCE)) +
                       " s: " + error.what(),
                   error.error_number);
}

void Ssd1306::push(const Canvas& frame) {
  if (!bus_) throw I2cError("I2C bus is closed");
  frame_to_pages(frame, rotation_, wanted_.data(), offset_);
  attempt([&](double now) {
    if (asleep_) {
      // Only a set-up that failed goes, so that a panel meant to be dark is dark; waking sends the rest.
      if (!set_up_known_) {
        send_set_up(true);
        set_up_known_ = true;
      }
    } else if (!set_up_known_ || !picture_known_) {
      refresh_all(now);
    } else {
      send_changes(now);
    }
    bus_->frame_done();
  });
}

void Ssd1306::set_contrast(uint8_t contrast) {
  if (contrast == contrast_) return;
  if (!bus_) throw I2cError("I2C bus is closed");
  contrast_ = contrast;
  // Else the set-up that comes next carries it.
  if (set_up_known_) attempt([&](double) { commands({SET_CONTRAST, contrast}); });
}

void Ssd1306::set_asleep(bool asleep) {
  if (asleep == asleep_) return;
  if (!bus_) throw I2cError("I2C bus is closed");
  asleep_ = asleep;
  if (asleep) {
    if (set_up_known_) attempt([&](double) { commands({DISPLAY_OFF}); });
    return;
  }
  attempt([&](double now) {
    refresh_all(now);
    bus_->frame_done();
  });
}

void Ssd1306::shutdown() noexcept {
  if (!bus_) return;
  try {
    commands({DISPLAY_OFF});
  } catch (...) {
  }
  try {
    wanted_.fill(0);
    send_whole_picture();
    bus_->frame_done();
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
