#include "i2c_bus.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ostrel {

std::unique_ptr<LinuxI2cBus> LinuxI2cBus::open(const std::string& path, int address) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT || err == ENODEV || err == ENXIO) throw I2cError("I2C device not found: " + path, err);
    if (err == EACCES || err == EPERM) throw I2cError("I2C device permission denied: " + path, err);
    throw I2cError("I2C device " + path + " could not be opened: " + std::strerror(err), err);
  }
  // Fails with EBUSY when a kernel driver already owns the address.
  if (::ioctl(fd, I2C_SLAVE, static_cast<unsigned long>(address)) < 0) {
    int err = errno;
    ::close(fd);
    throw I2cError("I2C address " + i2c_address_text(address) + " could not be selected on " + path + ": " +
                       std::strerror(err),
                   err);
  }
  return std::make_unique<LinuxI2cBus>(fd, address);
}

LinuxI2cBus::~LinuxI2cBus() {
  if (fd_ >= 0) ::close(fd_);
}

void LinuxI2cBus::write(const uint8_t* bytes, size_t length) {
  if (length > MAX_MESSAGE) throw I2cError("I2C message of " + std::to_string(length) + " bytes is too long");
  for (;;) {
    ssize_t n = ::write(fd_, bytes, length);
    if (n == static_cast<ssize_t>(length)) return;
    if (n < 0 && errno == EINTR) continue;  // nothing went out; the interrupt is checked by the caller
    int err = n < 0 ? errno : EIO;
    throw I2cError(std::string("I2C write to ") + i2c_address_text(address_) + " failed: " + std::strerror(err), err);
  }
}

}  // namespace ostrel
