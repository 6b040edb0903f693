#include "gpio.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "debug.h"
#include "journal.h"

namespace ostrel {

namespace {

// The pin controllers of the Raspberry Pi boards, whose line offsets are the BCM numbers.
constexpr const char* PIN_CONTROLLERS[] = {"pinctrl-bcm2835", "pinctrl-bcm2711", "pinctrl-rp1"};

// How the line request names its holder, as the kernel shows it to gpioinfo and debugfs.
constexpr char CONSUMER[] = "ostrel-sa818-power";

// The line request, held for the life of the process: closing it would hand the line back to the
// kernel, which may let the pin fall back.
int power_line = -1;

// A GPIO chip's character device, open while it is in scope.
class ChipDevice {
 public:
  explicit ChipDevice(const std::string& name) : fd_(::open(("/dev/" + name).c_str(), O_RDWR | O_CLOEXEC)) {}
  ~ChipDevice() {
    if (fd_ >= 0) ::close(fd_);
  }
  ChipDevice(const ChipDevice&) = delete;
  ChipDevice& operator=(const ChipDevice&) = delete;

  // Opens the device and reads the chip's label and line count; false with errno set when either fails.
  bool read_info() { return fd_ >= 0 && ::ioctl(fd_, GPIO_GET_CHIPINFO_IOCTL, &info_) == 0; }
  std::string label() const { return std::string(info_.label, strnlen(info_.label, sizeof info_.label)); }
  unsigned lines() const { return info_.lines; }

  // Requests one line as an output at `level`; the request's descriptor, or -1 with errno set.
  int request_output(unsigned offset, int level) {
    gpio_v2_line_request request{};
    request.offsets[0] = offset;
    request.num_lines = 1;
    std::memcpy(request.consumer, CONSUMER, sizeof CONSUMER);
    request.config.flags = GPIO_V2_LINE_FLAG_OUTPUT;
    // The initial level goes with the request, so the pin never shows the other one.
    request.config.num_attrs = 1;
    request.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
    request.config.attrs[0].attr.values = level ? 1 : 0;
    request.config.attrs[0].mask = 1;
    if (::ioctl(fd_, GPIO_V2_GET_LINE_IOCTL, &request) != 0) return -1;
    return request.fd;
  }

  // The kernel's view of one line: its flags and its holder's name; false with errno set.
  bool line_info(unsigned offset, gpio_v2_line_info& info) {
    info = {};
    info.offset = offset;
    return ::ioctl(fd_, GPIO_V2_GET_LINEINFO_IOCTL, &info) == 0;
  }

 private:
  int fd_;
  gpiochip_info info_{};
};

static_assert(sizeof CONSUMER <= sizeof gpio_v2_line_request::consumer);

bool is_chip_name(const char* name) {
  if (std::strncmp(name, "gpiochip", 8) != 0 || !name[8]) return false;
  for (const char* p = name + 8; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

std::vector<std::string> chip_names() {
  std::vector<std::string> names;
  if (DIR* dev = ::opendir("/dev")) {
    while (dirent* e = ::readdir(dev))
      if (is_chip_name(e->d_name)) names.emplace_back(e->d_name);
    ::closedir(dev);
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return names;
}

std::string failure(const std::string& step) { return step + ": " + std::strerror(errno); }

// The GPIO chips of the host: those whose label could be read, and the others with their error.
struct ChipSurvey {
  std::vector<GpioChip> chips;
  std::vector<std::string> unreadable;  // "gpiochip1: Permission denied"
  bool empty() const { return chips.empty() && unreadable.empty(); }
};

ChipSurvey survey_chips() {
  ChipSurvey survey;
  for (const auto& name : chip_names()) {
    ChipDevice chip(name);
    if (chip.read_info())
      survey.chips.push_back({name, chip.label()});
    else
      survey.unreadable.push_back(failure(name));
  }
  return survey;
}

// Text from the kernel that other programs choose (a holder's name, a label), fit for one line.
std::string printable(std::string_view text) {
  std::string out;
  append_printable(out, text);
  return out;
}

std::string no_controller_text(const ChipSurvey& survey) {
  std::string chips;
  for (const auto& chip : survey.chips)
    chips += (chips.empty() ? "" : ", ") + chip.name + " \"" + printable(chip.label) + "\"";
  for (const auto& unreadable : survey.unreadable) chips += (chips.empty() ? "" : ", ") + unreadable;
  std::string controllers;
  for (const char* controller : PIN_CONTROLLERS)
    controllers += (controllers.empty() ? "" : ", ") + std::string(controller);
  return "no Raspberry Pi GPIO controller (" + controllers + ") among the GPIO chips (" + chips + ")";
}

// "GPIO 4 (line 4 of gpiochip0, pinctrl-bcm2711)"
std::string pin_text(const GpioChip& chip) {
  return "GPIO " + std::to_string(POWER_GPIO) + " (line " + std::to_string(POWER_GPIO) + " of " + chip.name +
         ", " + chip.label + ")";
}

// Who holds a line that is in use, as the kernel tells it.
std::string holder_text(const gpio_v2_line_info& info) {
  const std::string consumer =
      printable(std::string_view(info.consumer, strnlen(info.consumer, sizeof info.consumer)));
  return consumer.empty() ? "another user (the kernel gives no name)" : "\"" + consumer + "\"";
}

constexpr char FREE_THE_PIN[] =
    "free the pin (the 1-Wire overlay, dtoverlay=w1-gpio, takes GPIO 4 by default)";

}  // namespace

int sa818_pin_level(PowerLevel power_level) { return power_level == PowerLevel::low ? 1 : 0; }

std::optional<std::string> choose_gpio_chip(const std::vector<GpioChip>& chips) {
  for (const auto& chip : chips)
    for (const char* controller : PIN_CONTROLLERS)
      if (chip.label == controller) return chip.name;
  return std::nullopt;
}

void setup_sa818_power() {
  const ChipSurvey survey = survey_chips();
  if (survey.empty()) return;  // no GPIO on this host: nothing to set
  const auto chosen = choose_gpio_chip(survey.chips);
  if (!chosen) {
    // Another board's line 4 is some other pin: driving it could harm what is wired there.
    tell_stderr(PRIORITY_NOTICE, "The SA818 power pin is left alone: " + no_controller_text(survey));
    return;
  }
  ChipDevice chip(*chosen);
  if (!chip.read_info()) {
    debug("GPIO Setup Error: " + failure("cannot open " + *chosen));
    return;
  }
  if (chip.lines() <= static_cast<unsigned>(POWER_GPIO)) {
    errno = EINVAL;
    debug("GPIO Setup Error: " + failure("no line " + std::to_string(POWER_GPIO) + " on " + *chosen));
    return;
  }
  const int line = chip.request_output(POWER_GPIO, sa818_pin_level(node_settings().power_level));
  if (line < 0 && errno == EBUSY) {
    gpio_v2_line_info info;
    const std::string holder = chip.line_info(POWER_GPIO, info) ? holder_text(info) : "another user";
    tell_stderr(PRIORITY_WARNING, "The SA818 power level is not set: " + pin_text({*chosen, chip.label()}) +
                               " is held by " + holder + "; " + FREE_THE_PIN);
    return;
  }
  if (line < 0) {
    debug("GPIO Setup Error: " +
          failure("cannot set line " + std::to_string(POWER_GPIO) + " of " + *chosen + " as an output"));
    return;
  }
  power_line = line;  // the chip's descriptor may close: the request holds the line on its own
}

PowerPinCheck check_power_pin() {
  using State = PowerPinCheck::State;
  const ChipSurvey survey = survey_chips();
  if (survey.empty())
    return {State::no_gpio, "no GPIO chips on this host: the SA818 power pin is left alone"};
  const auto chosen = choose_gpio_chip(survey.chips);
  if (!chosen)
    return {survey.unreadable.empty() ? State::other_board : State::unreadable,
            "the SA818 power pin is left alone: " + no_controller_text(survey)};
  ChipDevice chip(*chosen);
  if (!chip.read_info()) return {State::unreadable, failure("cannot open " + *chosen)};
  const std::string pin = pin_text({*chosen, chip.label()});
  gpio_v2_line_info info;
  if (chip.lines() <= static_cast<unsigned>(POWER_GPIO))
    return {State::unreadable, *chosen + " has no line " + std::to_string(POWER_GPIO)};
  if (!chip.line_info(POWER_GPIO, info)) return {State::unreadable, failure("cannot read " + pin)};
  if (!(info.flags & GPIO_V2_LINE_FLAG_USED))
    return {State::free, pin + ", the SA818 power pin: free; the program sets it at start"};
  if (std::strncmp(info.consumer, CONSUMER, sizeof info.consumer) == 0)
    return {State::held_by_us, pin + ", the SA818 power pin: held by the status program (" + CONSUMER + ")"};
  return {State::held, pin + ", the SA818 power pin, is held by " + holder_text(info) +
                           ": the program cannot set the power level; " + FREE_THE_PIN};
}

}  // namespace ostrel
