#include "shell/native_commands.h"

#include "note_store.h"
#include "pairing_store.h"

namespace orvane::shell {

void register_native_commands(NativeCommandDispatcher& dispatcher) {
  // Each feature registers its commands here as it lands.
  note_store::register_commands(dispatcher);
  pairing_store::register_commands(dispatcher);
}

}  // namespace orvane::shell
