// The values a status screen is drawn from, at a usual moment of a node's day.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "screens.h"

namespace ostrel::testing {

// A LAN address, good Wi-Fi, Asterisk's service active, nothing received; the time of day as given.
inline StatusValues usual_status(int hour = 9, int minute = 5) {
  StatusValues v;
  v.local_time = std::tm{};
  v.local_time->tm_hour = hour;
  v.local_time->tm_min = minute;
  v.ip = "192.168.1.20";
  v.wifi = 70;
  v.service_status = "active";
  return v;
}

// The same while receiving through `remotes`, the first of them keyed.
inline StatusValues receiving_status(std::vector<std::string> remotes) {
  StatusValues v = usual_status();
  v.effective_rx = true;
  v.remotes = std::move(remotes);
  v.keyed = {v.remotes.front()};
  return v;
}

}  // namespace ostrel::testing
