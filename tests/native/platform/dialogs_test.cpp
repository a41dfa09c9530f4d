// The headless host answers dialogs from ORVANE_TEST_DIALOG.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/dialogs.h"
#include "shell/headless_app.h"

namespace orvane {
namespace {

TEST(ScriptedDialogs, AnswersFromTheEnvironment) {
  shell::HeadlessApp app(shell::AppPaths{});
  platform::Dialogs& dialogs = app.dialogs();

  ::unsetenv(platform::kTestDialogVariable);
  // With the variable unset nobody can answer, so the call itself fails with a code of its own,
  // which keeps it distinct from a cancelled dialog.
  EXPECT_EQ(dialogs.pick_folder("t").code(), platform::kDialogUnavailable);

  ::setenv(platform::kTestDialogVariable, "cancel", 1);
  auto cancelled = dialogs.pick_file("t");
  ASSERT_TRUE(cancelled.ok());
  // Cancelling is a successful result around an empty optional.
  EXPECT_FALSE(cancelled->has_value());

  ::setenv(platform::kTestDialogVariable, "/tmp/picked folder", 1);
  // The braced list calls all three dialogs before the loop body runs; the space in the path must
  // survive.
  for (auto answer : {dialogs.pick_folder("t"), dialogs.pick_file("t"), dialogs.save_file("t", "a.png")}) {
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->value_or(""), "/tmp/picked folder");
  }
  ::unsetenv(platform::kTestDialogVariable);
}

}  // namespace
}  // namespace orvane
