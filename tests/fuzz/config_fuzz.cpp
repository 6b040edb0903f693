// Configuration loading from any file text, and the program values taken from the result.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config.h"
#include "config_table.h"
#include "loop_settings.h"
#include "panel_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ostrel::json config = ostrel::config_from_text(text, "config.json");
  if (!config.is_object()) std::abort();
  ostrel::apply_configuration(config);
  const int rotation = ostrel::panel_settings().rotation;
  if (rotation < 0 || rotation > 3 || ostrel::loop_settings().idle_screen_timeout < 1) std::abort();
  (void)config.dump();
  return 0;
}
