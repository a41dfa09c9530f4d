#include "commands.h"

#include "note_store_commands.h"
#include "pairing_store_commands.h"

namespace orvane {

std::vector<shell::CommandTable> native_command_tables() {
  return {
      note_store::command_table(),
      pairing_store::command_table(),
  };
}

Status register_native_commands(shell::NativeCommandDispatcher& dispatcher) {
  for (const shell::CommandTable& table : native_command_tables()) {
    if (Status s = dispatcher.add(table); !s) return s;
  }
  return Status::Ok();
}

}  // namespace orvane
