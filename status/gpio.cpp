// Placeholder: the SA818 pin is being built.
#include "gpio.h"

namespace ostrel {
void setup_sa818_power() {}
}  // namespace ostrel
