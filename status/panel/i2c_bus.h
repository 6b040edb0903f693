// Byte transport to the panel: one I2C message per write, addressed to the controller.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "panel_names.h"

namespace ostrel {

// A failed bus operation. `error_number` is the errno behind it, 0 when there is none.
struct I2cError : std::runtime_error {
  I2cError(const std::string& message, int error_number = 0)
      : std::runtime_error(message), error_number(error_number) {}
  int error_number;
};

// Another program drives the panel: it holds the panel's lock.
struct PanelBusy : I2cError {
  using I2cError::I2cError;
};

// Makes the caller the panel's only driver for as long as `fd` (open on `path`, the bus device or
// an emulated panel's lock file) stays open: an advisory lock that a second opener cannot take.
// Throws PanelBusy when another program holds it, I2cError when it cannot be taken.
void lock_panel(int fd, const std::string& path);

class I2cBus {
 public:
  virtual ~I2cBus() = default;
  // Sends one whole message to the device; throws I2cError when it does not go through.
  virtual void write(const uint8_t* bytes, size_t length) = 0;
  // The device's 7-bit address, for messages.
  virtual int address() const = 0;
  // The driver has brought the panel to a frame, whether or not that took any bytes: where an
  // emulated panel shows its picture. Nothing goes on a real bus.
  virtual void frame_done() {}
};

// The Linux i2c-dev character device. i2c-dev takes up to 8192 bytes per write.
class LinuxI2cBus final : public I2cBus {
 public:
  static constexpr size_t MAX_MESSAGE = 8192;

  // Opens `path`, takes the panel's lock on it (lock_panel) and selects the device at `address`. The
  // messages end with "I2C device not found: PATH" or "I2C device permission denied: PATH" for
  // those cases.
  static std::unique_ptr<LinuxI2cBus> open(const std::string& path, int address);

  // Takes over a descriptor whose device is already selected (also a pipe or socket in tests).
  LinuxI2cBus(int fd, int address) : fd_(fd), address_(address) {}
  ~LinuxI2cBus() override;
  LinuxI2cBus(const LinuxI2cBus&) = delete;
  LinuxI2cBus& operator=(const LinuxI2cBus&) = delete;

  void write(const uint8_t* bytes, size_t length) override;
  int address() const override { return address_; }

  // Whether a device acknowledges a harmless command at `address` (control byte 0x00 and the
  // controllers' NOP): a missing acknowledge fails the write. Later writes go to address() again.
  // Throws I2cError when the bus cannot be asked.
  bool acknowledges(int address);

 private:
  // Selects the device for later writes; gives 0 or the errno.
  int select(int address);

  int fd_;
  int address_;
};

}  // namespace ostrel
