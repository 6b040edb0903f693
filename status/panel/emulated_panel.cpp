/*
 * Emulates an I2C OLED controller in software and shows its picture on a terminal or as PNG files.
 * Bytes given to write() are split by their control bytes into commands, which change the
 * registers, and display data, which fills the RAM at the current page and column. Nothing is
 * rendered at that point: lit() works out a pixel from registers and RAM when asked, so contrast
 * aside, a register change alters the picture without new data. After every message write() calls
 * after_message(), where PngPanel refreshes its state file; numbered pictures come from
 * frame_done(), and TerminalPanel redraws in draw(). Both file kinds are written under a temporary
 * name and then renamed.
 */
#include "emulated_panel.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "clock.h"
#include "text.h"

namespace ostrel {

// command_byte() stores arguments without a bounds check, so the limit is held here at build time:
// the command byte and at most 7 arguments make 8 bytes.
static_assert(
    [] {
      for (const PanelControllerInfo& controller : PANEL_CONTROLLERS)
        for (const ControllerCommand& command : controller.commands)
          if (command.arguments >= 8) return false;
      return true;
    }(),
    "a command with its arguments fits the command buffer");

// Only the contrast and the supply state differ between controllers at reset; the other registers
// take the defaults of Registers.
EmulatedPanel::Registers EmulatedPanel::at_reset(const PanelControllerInfo& controller) {
  Registers r;
  r.contrast = controller.contrast_at_reset;
  r.charge_pump = controller.supply_on_at_reset;
  return r;
}

EmulatedPanel::EmulatedPanel(int address, PanelController controller)
    : address_(address),
      controller_(controller_info(controller)),
      ram_(static_cast<size_t>(controller_.memory_columns * PAGES)),
      r_(at_reset(controller_)) {}

// The RAM is filled with noise rather than zeros, so a driver that does not clear it after
// power-up shows garbage. The same seed gives the same noise, and the message and byte counters
// keep running.
void EmulatedPanel::lose_power(unsigned seed) {
  r_ = at_reset(controller_);
  std::mt19937 noise(seed);
  for (uint8_t& byte : ram_) byte = static_cast<uint8_t>(noise());
}

void EmulatedPanel::write(const uint8_t* bytes, size_t length) {
  if (bus_clock_hz_ > 0) {
    // Each byte takes 9 clocks, 8 bits and the acknowledge, and the added 1 is the address byte. A
    // message of 129 bytes at 400000 Hz takes 9 * 130 / 400000 = 2.925 ms.
    const double seconds = 9.0 * static_cast<double>(length + 1) / bus_clock_hz_;
    program_clock().sleep(seconds);
    wire_seconds_ += seconds;
  }
  ++messages_;
  bytes_ += length;
  bool carried_data = false;
  size_t i = 0;
  while (i < length) {
    const uint8_t control = bytes[i++];
    const bool continuation = control & 0x80;  // Co: one byte, then another control byte
    const bool data = control & 0x40;          // D/C#
    // With Co set, one byte is taken and the loop reads a new control byte: 80 AE 40 FF is the
    // command AE, then the data byte FF. The min covers a control byte that ends the message,
    // which then carries nothing.
    const size_t end = continuation ? std::min(i + 1, length) : length;
    for (; i < end; ++i) {
      if (data) {
        data_byte(bytes[i]);
        carried_data = true;
      } else {
        command_byte(bytes[i]);
      }
    }
  }
  if (carried_data) ++data_messages_;
  after_message(carried_data);
}

// Collects a command across calls, and so across messages, since the progress is kept in the
// registers. A command_needed of 0 means that the next byte starts a command; one with two
// arguments sets it to 3 and runs on the third byte. An unknown byte counts as a whole command and
// is dropped.
void EmulatedPanel::command_byte(uint8_t byte) {
  if (r_.command_needed == 0) {
    r_.command_code = find_command(controller_, byte);
    r_.command[0] = byte;
    r_.command_length = 1;
    r_.command_needed = 1 + (r_.command_code ? r_.command_code->arguments : 0);
  } else {
    r_.command[static_cast<size_t>(r_.command_length++)] = byte;
  }
  if (r_.command_length == r_.command_needed) {
    if (r_.command_code) run_command();
    r_.command_needed = 0;
  }
}

void EmulatedPanel::run_command() {
  const uint8_t c = r_.command[0];
  // For a command with fewer arguments these may be leftovers of an earlier one, so a case may use
  // only the arguments its table entry declares.
  const uint8_t a = r_.command[1], b = r_.command[2];
  const uint8_t parameter = r_.command_code->parameter;
  const bool page_addressing = r_.addressing_mode == 2;
  switch (r_.command_code->effect) {
    case CommandEffect::none: break;
    case CommandEffect::contrast: r_.contrast = a; break;
    case CommandEffect::column_low:
      // The two halves of the column arrive separately and each keeps the other's bits: 05 and
      // then 13, with a parameter mask of 0F, give column 0x35.
      if (page_addressing) r_.column = (r_.column & 0xF0) | (c & 0x0F);
      break;
    case CommandEffect::column_high:
      if (page_addressing) r_.column = (r_.column & 0x0F) | ((c & parameter) << 4);
      break;
    case CommandEffect::page:
      if (page_addressing) r_.page = c & 0x07;
      break;
    case CommandEffect::addressing_mode: r_.addressing_mode = (a & 0x03) == 3 ? 2 : a & 0x03; break;
    case CommandEffect::column_window:
      // Setting a window also moves the write position to its start; the page window does the same
      // for the page.
      if (!page_addressing) r_.column = r_.column_start = a & 0x7F, r_.column_end = b & 0x7F;
      break;
    case CommandEffect::page_window:
      if (!page_addressing) r_.page = r_.page_start = a & 0x07, r_.page_end = b & 0x07;
      break;
    case CommandEffect::start_line: r_.start_line = c & 0x3F; break;
    case CommandEffect::power_supply: r_.charge_pump = a & parameter; break;
    case CommandEffect::multiplex:
      // A value below the controller's minimum leaves the old setting in place.
      if ((a & 0x3F) >= parameter) r_.multiplex = a & 0x3F;
      break;
    case CommandEffect::com_scan: r_.com_scan_down = c & 0x08; break;
    case CommandEffect::segment_remap: r_.segment_remap = c & 0x01; break;
    case CommandEffect::all_on: r_.all_on = c & 0x01; break;
    case CommandEffect::inverse: r_.inverse = c & 0x01; break;
    case CommandEffect::display_on: r_.display_on = c & 0x01; break;
    case CommandEffect::display_offset: r_.display_offset = a & 0x3F; break;
    case CommandEffect::com_pins: r_.com_pins = a; break;
  }
}

void EmulatedPanel::data_byte(uint8_t byte) {
  ++data_bytes_;
  const int memory_columns = controller_.memory_columns;
  // A column beyond the memory loses its byte, but the position still moves on below.
  if (r_.column < memory_columns) ram_[static_cast<size_t>(r_.page * memory_columns + r_.column)] = byte;
  switch (r_.addressing_mode) {
    case 0:  // horizontal: along the page, then the next page of the window
      if (++r_.column > r_.column_end) {
        r_.column = r_.column_start;
        if (++r_.page > r_.page_end) r_.page = r_.page_start;
      }
      break;
    case 1:  // vertical: down the column, then the next column of the window
      if (++r_.page > r_.page_end) {
        r_.page = r_.page_start;
        if (++r_.column > r_.column_end) r_.column = r_.column_start;
      }
      break;
    default:  // page: along the page only
      if (++r_.column >= memory_columns) r_.column = 0;
      break;
  }
}

bool EmulatedPanel::lit(int x, int y) const {
  if (x < 0 || y < 0 || x >= WIDTH_PX || y >= HEIGHT_PX) return false;
  if (!r_.display_on || !r_.charge_pump) return false;
  // The module's glass has COM63 at its top and, at its left edge, the segment that shows the first
  // visible column with the segment remap on (SEG127 of an SSD1306; SEG129 of an SH1106, whose
  // modules wire the middle 128 of its 132 segments). So the usual set-up (segment remap on, COM scan
  // from COM63) shows column 0 and row 0 at the top left.
  const int seg = controller_.memory_columns - 1 - controller_.first_column - x;
  const int com_pin = HEIGHT_PX - 1 - y;
  // The module is wired for the alternative COM pin layout; the sequential one interleaves its rows.
  const int com = (r_.com_pins & 0x10) ? com_pin : (com_pin % 2) * 32 + com_pin / 2;
  const int scan_line = r_.com_scan_down ? HEIGHT_PX - 1 - com : com;
  if (scan_line > r_.multiplex) return false;
  if (r_.all_on) return true;
  // On a 132-column controller whose first visible column is 2, x = 0 is segment 129, which reads
  // column 2 with the remap on and column 129 with it off.
  const int column = r_.segment_remap ? controller_.memory_columns - 1 - seg : seg;
  const int row = (scan_line + r_.start_line + r_.display_offset) % HEIGHT_PX;
  const bool bit = ram(row / 8, column) >> (row % 8) & 1;
  return bit != r_.inverse;
}

bool EmulatedPanel::ram_blank() const {
  for (uint8_t b : ram_)
    if (b) return false;
  return true;
}

int EmulatedPanel::lit_pixels() const {
  int n = 0;
  for (int y = 0; y < HEIGHT_PX; ++y)
    for (int x = 0; x < WIDTH_PX; ++x) n += lit(x, y);
  return n;
}

void TerminalPanel::draw() {
  std::array<uint8_t, WIDTH_PX * HEIGHT_PX> picture{};
  for (int y = 0; y < HEIGHT_PX; ++y)
    for (int x = 0; x < WIDTH_PX; ++x) picture[static_cast<size_t>(y * WIDTH_PX + x)] = lit(x, y);
  // The drawn_ test is needed because a first picture equal to the initial shown_ must still be
  // drawn.
  if (drawn_ && picture == shown_) return;

  static const char* const HALVES[4] = {" ", "\u2580", "\u2584", "\u2588"};  // none, top, bottom, both
  // The panel stands at the top of the screen. A redraw goes there and comes back to where the
  // cursor was, so lines written in between (debug output, the final report) stay below it.
  screen_ = drawn_ ? "\x1b"
                     "7\x1b[H"
                   : "\x1b[H\x1b[2J";
  screen_ += "\u250c";
  for (int x = 0; x < WIDTH_PX; ++x) screen_ += "\u2500";
  screen_ += "\u2510\n";
  for (int y = 0; y < HEIGHT_PX; y += 2) {
    screen_ += "\u2502";
    for (int x = 0; x < WIDTH_PX; ++x) {
      // Two pixel rows share one text row, the top in bit 0 and the bottom in bit 1, so a lit
      // bottom alone gives 2. Reading row y + 1 needs an even HEIGHT_PX.
      int cell = picture[static_cast<size_t>(y * WIDTH_PX + x)] |
                 picture[static_cast<size_t>((y + 1) * WIDTH_PX + x)] << 1;
      screen_ += HALVES[cell];
    }
    screen_ += "\u2502\n";
  }
  screen_ += "\u2514";
  for (int x = 0; x < WIDTH_PX; ++x) screen_ += "\u2500";
  screen_ += "\u2518\n";
  // Only a redraw saved the cursor, so only a redraw restores it. The literal is split because the
  // 8 would otherwise be read as another digit of the hex escape.
  if (drawn_)
    screen_ +=
        "\x1b"
        "8";

  write_all(fd_, screen_.data(), screen_.size());  // a closed terminal does not stop the program
  shown_ = picture;
  drawn_ = true;
}

PngPanel::PngPanel(std::string directory, int address, PanelController controller)
    : EmulatedPanel(address, controller), directory_(std::move(directory)) {
  if (::mkdir(directory_.c_str(), 0755) != 0 && errno != EEXIST)
    throw I2cError("Emulated panel directory " + directory_ + " could not be made: " + std::strerror(errno),
                   errno);
  struct stat st {};
  if (::stat(directory_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw I2cError("Emulated panel directory " + directory_ + " is not a directory", ENOTDIR);
  const std::string lock = directory_ + "/lock";
  lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd_ < 0) throw I2cError("Cannot open " + lock + ": " + std::strerror(errno), errno);
  // The destructor does not run when a constructor throws, so the descriptor is closed here.
  try {
    lock_panel(lock_fd_, lock);
  } catch (...) {
    ::close(lock_fd_);
    throw;
  }
}

PngPanel::~PngPanel() { ::close(lock_fd_); }

void PngPanel::after_message(bool /*carried_data*/) {
  try {
    write_state();
  } catch (const std::runtime_error& e) {
    // Seen by the driver as a bus failure, as a real panel's would be.
    throw I2cError(e.what(), EIO);
  }
}

void PngPanel::frame_done() {
  try {
    std::vector<uint8_t> picture(WIDTH_PX * HEIGHT_PX);
    for (int y = 0; y < HEIGHT_PX; ++y)
      for (int x = 0; x < WIDTH_PX; ++x) picture[static_cast<size_t>(y * WIDTH_PX + x)] = lit(x, y);
    char name[32];
    // The longest 64-bit number has 20 digits, which with the 11 fixed characters and the
    // terminator fills the 32 bytes exactly.
    std::snprintf(name, sizeof name, "/frame-%06llu.png", static_cast<unsigned long long>(++frame_number_));
    write_png(directory_ + name, picture.data(), WIDTH_PX, HEIGHT_PX);
    write_state();
  } catch (const std::runtime_error& e) {
    throw I2cError(e.what(), EIO);
  }
}

void PngPanel::write_state() {
  std::string state =
      std::string("display=") + (display_on() ? "on" : "off") + "\n" +
      "contrast=" + std::to_string(contrast()) + "\n" + "charge_pump=" + (charge_pump_on() ? "on" : "off") +
      "\n" + "ram=" + (ram_blank() ? "blank" : "drawn") + "\n" +
      "lit_pixels=" + std::to_string(lit_pixels()) + "\n" + "frames=" + std::to_string(frame_number_) + "\n";
  // This runs after every message, so an unchanged state costs no file write.
  if (state == state_written_) return;
  const std::string path = directory_ + "/state", temporary = directory_ + "/.state.tmp";
  FILE* f = std::fopen(temporary.c_str(), "we");
  if (!f) throw std::runtime_error("Cannot write " + temporary + ": " + std::strerror(errno));
  bool ok = std::fwrite(state.data(), 1, state.size(), f) == state.size();
  // Buffered bytes may fail only when the file is closed, so that result counts too; fclose stands
  // first so that it runs even after a short write.
  ok = (std::fclose(f) == 0) && ok;
  if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0)
    throw std::runtime_error("Cannot write " + path + ": " + std::strerror(errno));
  // Set only after the rename, so a failed write is tried again at the next call.
  state_written_ = state;
}

void write_png(const std::string& path, const uint8_t* lit, int width, int height) {
  std::vector<uint8_t> grey(static_cast<size_t>(width * height));
  for (size_t i = 0; i < grey.size(); ++i) grey[i] = lit[i] ? 255 : 0;
  write_grey_png(path, grey.data(), width, height);
}

void write_grey_png(const std::string& path, const uint8_t* grey, int width, int height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_GRAY;
  // Hidden beside the target, so a reader listing frame-*.png never sees it.
  const size_t slash = path.rfind('/');
  // For example, out/frame-000001.png is first written as out/.frame-000001.png.tmp, in the same
  // directory, so the rename stays within one file system.
  const std::string temporary = slash == std::string::npos
                                    ? "." + path + ".tmp"
                                    : path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".tmp";
  if (!png_image_write_to_file(&image, temporary.c_str(), 0, grey, width, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    ::unlink(temporary.c_str());
    throw std::runtime_error("Cannot write " + path + ": " + why);
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    // Saved first, since unlink may overwrite errno.
    int err = errno;
    ::unlink(temporary.c_str());
    throw std::runtime_error("Cannot write " + path + ": " + std::strerror(err));
  }
}

}  // namespace ostrel
