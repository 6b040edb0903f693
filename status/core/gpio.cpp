#include "gpio.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "debug.h"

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

}  // namespace

int sa818_pin_level(PowerLevel power_level) { return power_level == PowerLevel::low ? 1 : 0; }

std::optional<std::string> choose_gpio_chip(const std::vector<GpioChip>& chips) {
  for (const auto& chip : chips)
    for (const char* controller : PIN_CONTROLLERS)
      if (chip.label == controller) return chip.name;
  for (const auto& chip : chips)
    if (chip.name == "gpiochip0") return chip.name;
  return std::nullopt;
}

void setup_sa818_power() {
  const std::vector<std::string> names = chip_names();
  if (names.empty()) return;  // no GPIO on this host: nothing to set

  std::vector<GpioChip> chips;
  for (const auto& name : names) {
    ChipDevice chip(name);
    if (!chip.read_info()) {
      debug("GPIO Setup Error: " + failure("cannot open " + name));
      continue;
    }
    chips.push_back({name, chip.label()});
  }
  const auto chosen = choose_gpio_chip(chips);
  if (!chosen) {
    if (!chips.empty()) debug("GPIO Setup Error: no pin controller chip among the GPIO chips");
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
  if (line < 0) {
    debug("GPIO Setup Error: " +
          failure("cannot set line " + std::to_string(POWER_GPIO) + " of " + *chosen + " as an output"));
    return;
  }
  power_line = line;  // the chip's descriptor may close: the request holds the line on its own
}

}  // namespace ostrel
