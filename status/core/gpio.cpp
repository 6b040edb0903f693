#include "gpio.h"

#include <dirent.h>
#include <gpiod.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "debug.h"

namespace ostrel {

namespace {

// The pin controllers of the Raspberry Pi boards, whose line offsets are the BCM numbers.
constexpr const char* PIN_CONTROLLERS[] = {"pinctrl-bcm2835", "pinctrl-bcm2711", "pinctrl-rp1"};

// Held for the life of the process: releasing the request could let the pin fall back.
gpiod_chip* power_chip = nullptr;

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
    gpiod_chip* chip = gpiod_chip_open_by_name(name.c_str());
    if (!chip) {
      debug("GPIO Setup Error: " + failure("cannot open " + name));
      continue;
    }
    chips.push_back({name, gpiod_chip_label(chip)});
    gpiod_chip_close(chip);
  }
  const auto chosen = choose_gpio_chip(chips);
  if (!chosen) {
    if (!chips.empty()) debug("GPIO Setup Error: no pin controller chip among the GPIO chips");
    return;
  }
  gpiod_chip* chip = gpiod_chip_open_by_name(chosen->c_str());
  if (!chip) {
    debug("GPIO Setup Error: " + failure("cannot open " + *chosen));
    return;
  }
  gpiod_line* line = gpiod_chip_get_line(chip, POWER_GPIO);
  if (!line) {
    debug("GPIO Setup Error: " + failure("no line " + std::to_string(POWER_GPIO) + " on " + *chosen));
    gpiod_chip_close(chip);
    return;
  }
  const int level = sa818_pin_level(node_settings().power_level);
  if (gpiod_line_request_output(line, "ostrel-sa818-power", level) != 0) {
    debug("GPIO Setup Error: " +
          failure("cannot set line " + std::to_string(POWER_GPIO) + " of " + *chosen + " as an output"));
    gpiod_chip_close(chip);
    return;
  }
  power_chip = chip;
}

}  // namespace ostrel
