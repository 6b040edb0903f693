// Configuration loading from any file text, and the program values taken from the result.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ostrel::json config = ostrel::config_from_text(text, "config.json");
  if (!config.is_object()) std::abort();
  ostrel::apply_config(config);
  const ostrel::Settings& settings = ostrel::settings();
  if (settings.rotation < 0 || settings.rotation > 3 || settings.idle_screen_timeout < 1) std::abort();
  (void)config.dump();
  return 0;
}
