/*
 * Gathers the command tables of the modules into one list and feeds them to the dispatcher one by
 * one. A module missing from the list has no commands in the program, even if its table is
 * compiled in.
 */
#include "commands.h"

#include "markdown/markdown_open.h"
#include "markdown/markdown_store_commands.h"
#include "media/native_media_commands.h"
#include "notes/note_store_commands.h"
#include "pairing/pairing_store_commands.h"
#include "recording/recording_commands.h"
#include "transfers/transfer_commands.h"
#include "update/update_state_commands.h"

namespace orvane {

std::vector<shell::CommandTable> native_command_tables() {
  return {
      note_store::command_table(),
      pairing_store::command_table(),
      update_state::command_table(),
      markdown_store::command_table(),
      markdown_open::command_table(),
      native_media::file_command_table(),
      native_media::pick_command_table(),
      native_media::source_command_table(),
      native_media::transfer_command_table(),
      native_media::recording_command_table(),
  };
}

Status register_native_commands(shell::NativeCommandDispatcher& dispatcher) {
  for (const shell::CommandTable& table : native_command_tables()) {
    // Stops at the first table refused; tables added before it are not taken back, so the caller
    // must treat the dispatcher as incomplete.
    if (Status s = dispatcher.add(table); !s) return s;
  }
  return Status::Ok();
}

}  // namespace orvane
