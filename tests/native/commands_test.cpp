// The program's command tables as start-up joins them: every row is a
// native command with an adapter, and no name is given twice.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "commands.h"

namespace orvane {
namespace {

TEST(CommandTables, EveryRowIsANamedNativeCommandGivenOnce) {
  std::set<std::string> names;
  std::size_t rows = 0;
  for (const shell::CommandTable& table : native_command_tables()) {
    for (const shell::NativeCommand& command : table) {
      ++rows;
      EXPECT_EQ(command.name.rfind("native_", 0), 0u) << command.name;
      EXPECT_TRUE(command.adapter) << command.name;
      names.insert(command.name);
    }
  }
  EXPECT_EQ(names.size(), rows);
  EXPECT_GE(rows, 3u);

  shell::NativeCommandDispatcher dispatcher;
  ASSERT_TRUE(register_native_commands(dispatcher).ok());
  for (const std::string& name : names) EXPECT_TRUE(dispatcher.has(name)) << name;
  // A second join meets every name again and refuses the first.
  EXPECT_EQ(register_native_commands(dispatcher).code(),
            "native command " + native_command_tables().front().front().name +
                " is registered twice");
}

}  // namespace
}  // namespace orvane
