/*
 * Carries controller messages over a Linux i2c-dev descriptor, each as a single write(). Opening
 * takes the panel's lock before selecting the device, so a second program is turned away before it
 * changes anything. The selected address belongs to the descriptor: write() relies on it, and
 * acknowledges() moves it for one probe and then back. Failures surface as I2cError with the
 * errno.
 */
#include "i2c_bus.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "controller_commands.h"

namespace ostrel {

void lock_panel(int fd, const std::string& path) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return;
    if (errno == EINTR) continue;
    // Saved first, because building the message may change errno.
    const int err = errno;
    // Two programs writing one panel would interleave their frames.
    if (err == EWOULDBLOCK)
      throw PanelBusy("the panel is busy: another program drives it through " + path, err);
    throw I2cError("the panel's lock on " + path + " could not be taken: " + std::strerror(err), err);
  }
}

std::unique_ptr<LinuxI2cBus> LinuxI2cBus::open(const std::string& path, int address) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT || err == ENODEV || err == ENXIO) throw I2cError("I2C device not found: " + path, err);
    if (err == EACCES || err == EPERM) throw I2cError("I2C device permission denied: " + path, err);
    throw I2cError("I2C device " + path + " could not be opened: " + std::strerror(err), err);
  }
  // The bus owns the descriptor from here, so a throw from the lock or the selection below still
  // closes it.
  auto bus = std::make_unique<LinuxI2cBus>(fd, address);
  lock_panel(fd, path);
  if (const int err = bus->select(address))
    throw I2cError("I2C address " + i2c_address_text(address) + " could not be selected on " + path + ": " +
                       std::strerror(err),
                   err);
  return bus;
}

LinuxI2cBus::~LinuxI2cBus() {
  // Closing the descriptor also gives up the panel's lock taken on it.
  if (fd_ >= 0) ::close(fd_);
}

// EBUSY when a kernel driver already owns the address.
int LinuxI2cBus::select(int address) {
  return ::ioctl(fd_, I2C_SLAVE, static_cast<unsigned long>(address)) < 0 ? errno : 0;
}

void LinuxI2cBus::write(const uint8_t* bytes, size_t length) {
  if (length > MAX_MESSAGE) throw I2cError("I2C message of " + std::to_string(length) + " bytes is too long");
  for (;;) {
    ssize_t n = ::write(fd_, bytes, length);
    if (n == static_cast<ssize_t>(length)) return;
    if (n < 0 && errno == EINTR) continue;  // nothing went out; the interrupt is checked by the caller
    // A short write sets no errno, so it counts as EIO: 5 of 9 bytes gone out is a failure, and
    // the rest is not sent as a second message.
    int err = n < 0 ? errno : EIO;
    throw I2cError(
        std::string("I2C write to ") + i2c_address_text(address_) + " failed: " + std::strerror(err), err);
  }
}

bool LinuxI2cBus::acknowledges(int address) {
  if (const int err = select(address))
    throw I2cError(
        "I2C address " + i2c_address_text(address) + " could not be selected: " + std::strerror(err), err);
  const uint8_t nop[] = {ssd1306::CONTROL_COMMANDS, ssd1306::NOP};
  const ssize_t n = ::write(fd_, nop, sizeof nop);
  // Kept before select() below, whose ioctl can overwrite errno.
  const int err = n < 0 ? errno : 0;
  select(address_);
  if (n == sizeof nop) return true;
  // ENXIO or EREMOTEIO, by the adapter: nothing acknowledged the address.
  if (err == ENXIO || err == EREMOTEIO) return false;
  throw I2cError("I2C write to " + i2c_address_text(address) + " failed: " + std::strerror(err ? err : EIO),
                 err ? err : EIO);
}

}  // namespace ostrel
