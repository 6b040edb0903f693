// The panel controllers, one row each: how the driver starts one and addresses its display memory,
// and which commands it takes, by which the emulated panel decodes its bytes. Another controller of
// a 128 x 64 panel is another row.
#pragma once
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>

#include "controller_commands.h"
#include "panel_names.h"
#include "text.h"

namespace ostrel {

// What a command does to the controller, as far as the picture shows it. The command byte is `c`,
// its arguments `a` and `b`.
enum class CommandEffect : uint8_t {
  none,             // timing, scrolling, NOP: nothing the picture shows
  contrast,         // the brightness from a
  column_low,       // page addressing: the column's lower four bits from c
  column_high,      // page addressing: the column's upper bits from the bits `parameter` of c
  page,             // page addressing: the page from c's lower three bits
  addressing_mode,  // a: 0 horizontal, 1 vertical, 2 page; 3 is invalid and gives page addressing
  column_window,    // horizontal and vertical addressing: the columns a to b
  page_window,      // horizontal and vertical addressing: the pages a to b
  start_line,       // the memory row on the first line, from c's lower six bits
  power_supply,     // charge pump or DC-DC converter: on when a has the bit `parameter`
  multiplex,        // the lines scanned less one, from a; values below `parameter` are invalid
  com_scan,         // from COM[N-1] down to COM0 when c has bit 3
  // These four are on when c has bit 0.
  segment_remap,
  all_on,
  inverse,
  display_on,
  display_offset,  // a's lower six bits
  com_pins,        // a
};

// A run of command bytes, `first` to `last`, with the same argument count and effect.
struct ControllerCommand {
  uint8_t first, last;
  uint8_t arguments;  // argument bytes after the command byte
  CommandEffect effect;
  uint8_t parameter = 0;  // as the effect says
};

// One controller: a row of PANEL_CONTROLLERS.
struct PanelControllerInfo {
  PanelController kind;
  const char* name;  // as its datasheet writes it; the configuration takes it in any case
  // The set-up, with the contrast command that the driver gives the contrast in force. Sent at the
  // opening and again at least every 10 s, it never switches the display off: a panel that shows a
  // picture keeps showing it. The driver adds the orientation and the display's state.
  std::span<const uint8_t> set_up;
  uint8_t contrast_at_reset;
  int memory_columns;  // columns of display memory
  int first_column;    // the memory column shown at the glass's left edge (with the segment remap on)
  // Page addressing only: each page's run of bytes is written on its own after its page and column
  // commands. Otherwise a run goes into a horizontal addressing window, a whole frame in one write.
  bool pages_only;
  bool supply_on_at_reset;  // charge pump or DC-DC converter
  // The commands it takes. Any other byte is a command without arguments or effect.
  std::span<const ControllerCommand> commands;
};

namespace panel_controllers {
using namespace ssd1306;
using CE = CommandEffect;

// A 128 x 64 panel with the internal charge pump.
inline constexpr uint8_t SSD1306_SET_UP[] = {
    SET_CLOCK_DIVIDE,      0x80,  // oscillator default frequency, divide ratio 1
    SET_MULTIPLEX,         0x3F,  // 64 rows: multiplex ratio 63
    SET_DISPLAY_OFFSET,    0x00,  // no vertical shift
    SET_START_LINE | 0x00,        // RAM row 0 on the first line
    CHARGE_PUMP,           0x14,  // internal charge pump on (no external VCC)
    SET_MEMORY_MODE,       0x00,  // horizontal addressing: a window takes one run of bytes
    SET_COM_PINS,          0x12,  // alternative COM pin configuration, no left/right remap
    SET_CONTRAST,          0xCF,  // contrast for the internal charge pump
    SET_PRECHARGE,         0xF1,  // pre-charge: phase 1 = 1 clock, phase 2 = 15 clocks
    SET_VCOMH_DESELECT,    0x40,  // VCOMH deselect level
    DISPLAY_FOLLOWS_RAM,          // show the memory, not all pixels on
    NORMAL_DISPLAY,               // a set bit is a lit pixel
    DEACTIVATE_SCROLL,            // a scroll would move the picture away from the memory
};

inline constexpr ControllerCommand SSD1306_COMMANDS[] = {
    {SET_LOWER_COLUMN, SET_LOWER_COLUMN | 0x0F, 0, CE::column_low},
    {SET_HIGHER_COLUMN, SET_HIGHER_COLUMN | 0x0F, 0, CE::column_high, 0x07},  // 128 columns: three bits
    {SET_MEMORY_MODE, SET_MEMORY_MODE, 1, CE::addressing_mode},
    {SET_COLUMN_ADDRESS, SET_COLUMN_ADDRESS, 2, CE::column_window},
    {SET_PAGE_ADDRESS, SET_PAGE_ADDRESS, 2, CE::page_window},
    {SETUP_HORIZONTAL_SCROLL, SETUP_HORIZONTAL_SCROLL + 1, 6, CE::none},
    {SETUP_DIAGONAL_SCROLL, SETUP_DIAGONAL_SCROLL + 1, 5, CE::none},
    {SET_START_LINE, SET_START_LINE | 0x3F, 0, CE::start_line},
    {SET_CONTRAST, SET_CONTRAST, 1, CE::contrast},
    {CHARGE_PUMP, CHARGE_PUMP, 1, CE::power_supply, 0x04},
    {SEGMENT_REMAP_OFF, SEGMENT_REMAP_ON, 0, CE::segment_remap},
    {SET_VERTICAL_SCROLL_AREA, SET_VERTICAL_SCROLL_AREA, 2, CE::none},
    {DISPLAY_FOLLOWS_RAM, DISPLAY_ALL_ON, 0, CE::all_on},
    {NORMAL_DISPLAY, INVERSE_DISPLAY, 0, CE::inverse},
    {SET_MULTIPLEX, SET_MULTIPLEX, 1, CE::multiplex, 15},
    {DISPLAY_OFF, DISPLAY_ON, 0, CE::display_on},
    {SET_PAGE_START, SET_PAGE_START | 0x07, 0, CE::page},
    {COM_SCAN_UP, COM_SCAN_UP, 0, CE::com_scan},
    {COM_SCAN_DOWN, COM_SCAN_DOWN, 0, CE::com_scan},
    {SET_DISPLAY_OFFSET, SET_DISPLAY_OFFSET, 1, CE::display_offset},
    {SET_CLOCK_DIVIDE, SET_CLOCK_DIVIDE, 1, CE::none},
    {SET_PRECHARGE, SET_PRECHARGE, 1, CE::none},
    {SET_COM_PINS, SET_COM_PINS, 1, CE::com_pins},
    {SET_VCOMH_DESELECT, SET_VCOMH_DESELECT, 1, CE::none},
};

// The same panel timing, the SH1106's own DC-DC converter in place of the charge pump, and no
// addressing mode to choose.
inline constexpr uint8_t SH1106_SET_UP[] = {
    SET_CLOCK_DIVIDE,      0x80,              // oscillator default frequency, divide ratio 1
    SET_MULTIPLEX,         0x3F,              // 64 rows: multiplex ratio 63
    SET_DISPLAY_OFFSET,    0x00,              // no vertical shift
    SET_START_LINE | 0x00,                    // RAM row 0 on the first line
    sh1106::DC_DC_CONTROL, sh1106::DC_DC_ON,  // built-in DC-DC converter on
    SET_COM_PINS,          0x12,              // alternative common pad configuration
    SET_CONTRAST,          0xCF,              // contrast
    SET_PRECHARGE,         0x22,              // pre-charge 2 clocks, discharge 2 clocks (reset value)
    SET_VCOMH_DESELECT,    0x35,              // VCOM deselect level (reset value)
    DISPLAY_FOLLOWS_RAM,                      // show the memory, not all pixels on
    NORMAL_DISPLAY,                           // a set bit is a lit pixel
};

inline constexpr ControllerCommand SH1106_COMMANDS[] = {
    {SET_LOWER_COLUMN, SET_LOWER_COLUMN | 0x0F, 0, CE::column_low},
    {SET_HIGHER_COLUMN, SET_HIGHER_COLUMN | 0x0F, 0, CE::column_high, 0x0F},  // 132 columns: four bits
    {SET_START_LINE, SET_START_LINE | 0x3F, 0, CE::start_line},
    {SET_CONTRAST, SET_CONTRAST, 1, CE::contrast},
    {SEGMENT_REMAP_OFF, SEGMENT_REMAP_ON, 0, CE::segment_remap},
    {DISPLAY_FOLLOWS_RAM, DISPLAY_ALL_ON, 0, CE::all_on},
    {NORMAL_DISPLAY, INVERSE_DISPLAY, 0, CE::inverse},
    {SET_MULTIPLEX, SET_MULTIPLEX, 1, CE::multiplex, 1},
    {sh1106::DC_DC_CONTROL, sh1106::DC_DC_CONTROL, 1, CE::power_supply, 0x01},
    {DISPLAY_OFF, DISPLAY_ON, 0, CE::display_on},
    {SET_PAGE_START, SET_PAGE_START | 0x07, 0, CE::page},
    {COM_SCAN_UP, COM_SCAN_UP | 0x0F, 0, CE::com_scan},
    {SET_DISPLAY_OFFSET, SET_DISPLAY_OFFSET, 1, CE::display_offset},
    {SET_CLOCK_DIVIDE, SET_CLOCK_DIVIDE, 1, CE::none},
    {SET_PRECHARGE, SET_PRECHARGE, 1, CE::none},
    {SET_COM_PINS, SET_COM_PINS, 1, CE::com_pins},
    {SET_VCOMH_DESELECT, SET_VCOMH_DESELECT, 1, CE::none},
};

}  // namespace panel_controllers

// In the order of PanelController.
inline constexpr PanelControllerInfo PANEL_CONTROLLERS[] = {
    // kind, name, set-up, contrast at reset, memory columns, first column, pages only, supply on at
    // reset, commands
    {PanelController::ssd1306, "SSD1306", panel_controllers::SSD1306_SET_UP, 0x7F, 128, 0, false, false,
     panel_controllers::SSD1306_COMMANDS},
    // 132 columns of memory, of which the glass shows 2 to 129.
    {PanelController::sh1106, "SH1106", panel_controllers::SH1106_SET_UP, 0x80, 132, 2, true, true,
     panel_controllers::SH1106_COMMANDS},
};

static_assert(
    [] {
      for (size_t i = 0; i < std::size(PANEL_CONTROLLERS); ++i)
        if (static_cast<size_t>(PANEL_CONTROLLERS[i].kind) != i) return false;
      return true;
    }(),
    "one row per controller, in the order of PanelController");

constexpr const PanelControllerInfo& controller_info(PanelController kind) {
  return PANEL_CONTROLLERS[static_cast<size_t>(kind)];
}

// The command that `byte` starts, or null when the controller has none there.
constexpr const ControllerCommand* find_command(const PanelControllerInfo& controller, uint8_t byte) {
  for (const ControllerCommand& command : controller.commands)
    if (byte >= command.first && byte <= command.last) return &command;
  return nullptr;
}

// Where the set-up has the contrast command's argument, read along the commands, so an
// argument byte that happens to equal the command is never taken for it; 0 when it has none.
// (No pointers here: a sanitizer build does not take their comparisons as constant.)
constexpr size_t set_up_contrast_index(const PanelControllerInfo& controller) {
  for (size_t i = 0; i < controller.set_up.size();) {
    size_t arguments = 0;
    for (const ControllerCommand& command : controller.commands) {
      if (controller.set_up[i] < command.first || controller.set_up[i] > command.last) continue;
      if (command.effect == CommandEffect::contrast) return i + 1;
      arguments = command.arguments;
      break;
    }
    i += 1 + arguments;
  }
  return 0;
}

// The contrast the configuration starts a panel with unless it says otherwise: every row's set-up
// contrast, so that a panel starts as bright as it always has.
inline constexpr uint8_t DEFAULT_CONTRAST = 0xCF;
static_assert(
    [] {
      for (const PanelControllerInfo& controller : PANEL_CONTROLLERS) {
        const size_t at = set_up_contrast_index(controller);
        if (at == 0 || controller.set_up[at] != DEFAULT_CONTRAST) return false;
      }
      return true;
    }(),
    "every set-up sets the default contrast");

// The controller's name as the configuration writes it: "ssd1306", "sh1106".
inline std::string panel_name(PanelController kind) { return ascii_lower(controller_info(kind).name); }

}  // namespace ostrel
