// A systemd unit's active state, asked of systemd over the system bus: the text that
// "systemctl is-active" prints, without starting systemctl.
#pragma once
#include <optional>
#include <string>

namespace ostrel {

// The ActiveState of unit ("asterisk.service": "active", "inactive", "failed", "activating", ...)
// within timeout seconds. None when there is no bus library, no bus, no systemd on it, an error or
// no answer in time; the caller then asks systemctl. An interrupt throws Interrupted.
std::optional<std::string> unit_active_state(const std::string& unit, double timeout);

}  // namespace ostrel
