#include "shell/native_commands.h"

namespace orvane::shell {

void register_native_commands(NativeCommandDispatcher& dispatcher) {
  // Each feature registers its commands here as it lands.
  (void)dispatcher;
}

}  // namespace orvane::shell
