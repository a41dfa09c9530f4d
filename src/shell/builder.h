// What start-up registers before the application is built. Plugins run their
// setup hooks in registration order; the first failure stops the start.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "shell/api.h"
#include "shell/config.h"

namespace orvane::shell {

struct Builder {
  std::vector<Plugin> plugins;
  std::shared_ptr<CommandHandler> command_handler;
  DragHook window_drag_hook;
  DragHook webview_drag_hook;
  bool intercept_link_clicks = false;
  std::string update_target;

  Builder& plugin(Plugin p) {
    plugins.push_back(std::move(p));
    return *this;
  }
};

// Options that only the test build (orvane-test) accepts on the command line.
struct RunOptions {
  std::string run_test_file;  // --run-test FILE
  std::string snapshot_file;  // --snapshot FILE.png
  bool empty_page = false;    // --empty-page: the shell with a blank page (benchmarks)
  int window_width = 0;       // --window-size WxH: first size of the window
  int window_height = 0;
  // The command line as the program got it (test options included), for
  // the relaunch after an update.
  std::vector<std::string> relaunch_argv;
};

// Takes the test options out of argv; what remains is for the application.
// Returns false (with a message on stderr) on a malformed option.
bool parse_run_options(int& argc, char** argv, RunOptions& options);

// Runs the GTK application until it quits; returns the exit status.
int run_application(Builder builder, ApplicationContext context, RunOptions options,
                    int argc, char** argv);

}  // namespace orvane::shell
