// orvane-cmd: the headless command host. Runs the app's commands (the native
// dispatcher and the shell's plugin commands, registered by the app's own
// start-up recipe and routed as the app routes them) without a window, for
// tests and for checking a behaviour by hand.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/allocator.h"
#include "common/private_dir.h"
#include "common/test_points.h"
#include "configure.h"
#include "platform/audio_recorder.h"
#include "platform/executable.h"
#include "platform/main_loop.h"
#include "update/updater_test_hooks.h"
#include "shell/app_instance.h"
#include "shell/client_database.h"
#include "shell/headless_app.h"
#include "shell/request_reader.h"

namespace {

using orvane::shell::Json;

// Runs the app's commands without a window, either one from the command line or a series read as
// JSON lines. main parses the options, resolves the folders, locks them, builds the app, loads the
// client database and hands over URIs before the first command runs. The locks, the loop thread
// and the output mutex are declared before the app so that they are destroyed after it. In stdio
// mode replies and events share stdout under that mutex, one JSON object per line.
constexpr const char* kUsage = R"(usage:
  orvane-cmd --data DIR --config DIR --cache DIR [--window LABEL] [--no-load] [--open URI]... COMMAND [ARGS]
  orvane-cmd --data DIR --config DIR --cache DIR [--window LABEL] [--no-load] [--open URI]... --stdio

Runs one command as the page would call it. ARGS is the argument object
exactly as the page passes it ({"request":{...}}, or {}; default {}).
COMMAND is a native command (native_...) or a shell plugin command
(plugin:sql|select with {"db","query","values"}, ...).

Before the command, "sqlite:orvane-client.db" is loaded through the SQL
facility as the page of the window main does at start-up (running the
migrations), unless --no-load is given. --window sets the caller's window
label (default main); the shell plugin commands are granted to main only.

--open URI (repeatable) hands the URIs, in order, to the app as one request
of the desktop to open files, after the load and before the first command.

Like the app, it holds a lock file in the data and the config folder while it
runs: while another Orvane process (the app, another orvane-cmd) uses them it
touches nothing and exits with status 101.

Dialogs are answered from the environment variable ORVANE_TEST_DIALOG: a
path is what the user picked, "cancel" a cancelled dialog; unset, a dialog
fails with "dialog_unavailable". Every dialog asked for is written to stderr
as one line: dialog: {"title":...,"name":...,"folder":...} (proposed name and
start folder, or null).

ORVANE_TEST_CRASH_AT=<point> kills the process with SIGKILL when a store
reaches that named point (e.g. markdown.write.before_swap);
ORVANE_TEST_FAIL_AT=<point> makes the step there fail.

The recorder records from the default input of the sound server, or with
ORVANE_TEST_AUDIO_SOURCE=tone from a live test tone; ORVANE_TEST_MICROPHONE
(denied, undeclared, unanswered) forces the microphone permission's answer
and ORVANE_TEST_PERMISSION_WAIT_MS shortens its wait.

Answer: the JSON value on stdout and exit status 0, or the error text as it
stands on stderr and exit status 1. Usage errors exit with status 2.

--stdio reads one JSON object per line, {"cmd": COMMAND, "args": ARGS}
("args" may be left out), runs the calls one after another and writes one
line per call on stdout:
  {"ok":true,"value":VALUE}   or   {"ok":false,"error":"TEXT"}
A line {"open": [URI, ...]} hands the URIs to the app as one request of the
desktop to open files, as --open does, and answers {"ok":true,"value":null}.
Events that commands emit meanwhile come as extra lines
  {"event":NAME,"window":LABEL,"payload":VALUE}
and channel messages as {"channel":ID,"message":VALUE}. Blank lines are
skipped; it ends with status 0 at the end of input.

Arguments nest at most 128 arrays and objects deep (the argument object
included); a deeper one is refused with the shell's argument text.
)";

// With indent -1 the value stays on one line, which the line-based output needs. The replace
// handler substitutes invalid UTF-8, where the default handler would throw.
std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The URIs of a stdio line {"open": [URI, ...]} (nothing else in it), or
// nullopt for any other line.
std::optional<std::vector<std::string>> open_line(const std::string& line) {
  auto bounded = orvane::shell::parse_bounded_json(line, orvane::shell::kMaxArgumentDepth);
  // A line nested too deeply is not taken as an open request; it goes on to parse_call_message,
  // which words the refusal.
  if (bounded.deep_path) return std::nullopt;
  const Json& parsed = bounded.value;
  // The size check comes with the key check so that a line holding "open" next to other members is
  // treated as a call.
  if (parsed.is_discarded() || !parsed.is_object() || parsed.size() != 1 || !parsed.contains("open") ||
      !parsed["open"].is_array()) {
    return std::nullopt;
  }
  std::vector<std::string> urls;
  for (const Json& url : parsed["open"]) {
    // One entry that is not text disqualifies the whole line, so no part of the list is delivered.
    // An empty list still counts as an open request.
    if (!url.is_string()) return std::nullopt;
    urls.push_back(url.get<std::string>());
  }
  return urls;
}

int usage_error(const std::string& message) {
  std::cerr << "orvane-cmd: " << message << "\n" << kUsage;
  // Returning the exit status lets callers report and leave in one statement.
  return 2;
}

struct Options {
  std::string data, config, cache;
  std::string window = "main";
  bool load = true;
  bool stdio = false;
  std::string command;
  // Stands in when the command is given without ARGS.
  std::string args = "{}";
  std::vector<std::string> open_urls;
};

// Returns 0 when the options are complete, else the exit status.
int parse(int argc, char** argv, Options& out, bool& help) {
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string& target) -> bool {
      // Takes the next word whatever it looks like and moves i past it: "--data --config" makes
      // "--config" the data folder. It fails only when no word is left.
      if (i + 1 >= argc) return false;
      target = argv[++i];
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      // Stops at once with status 0, so help works without the required folders. An error in an
      // earlier argument is still reported first.
      help = true;
      return 0;
    } else if (arg == "--data") {
      if (!value(out.data)) return usage_error("--data needs a folder");
    } else if (arg == "--config") {
      if (!value(out.config)) return usage_error("--config needs a folder");
    } else if (arg == "--cache") {
      if (!value(out.cache)) return usage_error("--cache needs a folder");
    } else if (arg == "--window") {
      if (!value(out.window)) return usage_error("--window needs a label");
    } else if (arg == "--open") {
      std::string url;
      if (!value(url)) return usage_error("--open needs a URI");
      out.open_urls.push_back(std::move(url));
    } else if (arg == "--no-load") {
      out.load = false;
    } else if (arg == "--stdio") {
      out.stdio = true;
    } else if (arg.size() > 1 && arg[0] == '-' && positional == 0) {
      // Only words before COMMAND get here. A lone "-" is taken as the command, and after the
      // command an unknown word with a dash becomes ARGS. The options known above are recognised
      // in any position.
      return usage_error("unknown option " + std::string(arg));
    } else if (positional == 0) {
      out.command = arg;
      ++positional;
    } else if (positional == 1) {
      out.args = arg;
      ++positional;
    } else {
      return usage_error("unexpected argument " + std::string(arg));
    }
  }
  // An empty folder text counts as missing, too.
  if (out.data.empty() || out.config.empty() || out.cache.empty()) {
    return usage_error("--data, --config and --cache are required");
  }
  // This can be judged only after the loop, since --stdio may come before or after other words.
  if (out.stdio && positional > 0) return usage_error("--stdio takes no COMMAND");
  if (!out.stdio && out.command.empty()) return usage_error("COMMAND is missing");
  return 0;
}

std::string absolute(const std::string& path) {
  std::error_code ec;
  // weakly_canonical resolves links in the part of the path that exists and accepts a rest that
  // does not, so a folder still to be created can be named.
  auto full = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  // On an error the path is used as given.
  return ec ? path : full.string();
}

}  // namespace

int main(int argc, char** argv) {
  // Lines of requests can be megabytes: read through the stream's own buffer,
  // not a character at a time through stdio.
  std::ios::sync_with_stdio(false);
  orvane::keep_large_buffers_in_process();
  // A test tool: the update test hooks (test host, test certificate, test
  // signing key) are on, as in orvane-test.
  orvane::platform::updater::enable_test_hooks(orvane::platform::updater::test_hooks_from_environment());
  (void)orvane::platform::executable_path();
  // A test tool: crash and fault points are armed from the environment.
  orvane::test_points::install_from_environment();
  // A test tool: the recorder's source, permission answer and wait too.
  orvane::platform::audio::enable_test_hooks(orvane::platform::audio::test_hooks_from_environment());
  Options options;
  bool help = false;
  // Status 0 covers both complete options and a request for help, which is why help is tested
  // separately below.
  if (int status = parse(argc, argv, options, help); status != 0) return status;
  if (help) {
    std::cout << kUsage;
    return 0;
  }

  orvane::shell::AppPaths paths;
  paths.data_dir = absolute(options.data);
  paths.config_dir = absolute(options.config);
  paths.cache_dir = absolute(options.cache);
  const char* home = std::getenv("HOME");
  // Without HOME the text is empty and the documents folder below is left unset.
  paths.home_dir = home ? home : "";
  // As the app: a real path, made if missing, so a linked home still walks.
  if (!paths.home_dir.empty()) {
    const std::string documents = paths.home_dir + "/Documents";
    // A documents folder that cannot be made does not end the run; its path just stays unset.
    if (orvane::create_private_dirs(documents)) paths.documents_dir = absolute(documents);
  }

  // Held until the process ends, past the app and its workers.
  auto locks = orvane::shell::lock_app_folders(paths);
  // Tested before the app is built, so a second process stops here without opening the app's data.
  // Status 101 differs from 1 for a failed command and 2 for wrong usage.
  if (!locks) {
    std::cerr << "error while running Orvane: " << locks.code() << "\n";
    return 101;
  }

  // The main loop the recorder bridge hands its calls to; it ends after the
  // app, whose exit hook drops a running recording.
  orvane::platform::main_loop::LoopThread main_loop;

  // Outlives the app, whose workers may still print while it shuts down.
  std::mutex out_mutex;
  auto made = orvane::headless_app(paths);
  if (!made) {
    std::cerr << "error while running Orvane: " << made.code() << "\n";
    return 101;
  }
  std::unique_ptr<orvane::shell::HeadlessApp> app = std::move(*made);

  if (options.stdio) {
    // Set before the database load and the first command, so that events from those are printed as
    // well. std::endl flushes each line, which a reader waiting on a pipe depends on.
    app->set_output([&out_mutex](const Json& line) {
      std::lock_guard lock(out_mutex);
      std::cout << dump(line) << std::endl;
    });
  }

  if (options.load) {
    // As the page of the window "main" does; the SQL plugin is granted to it only.
    auto loaded = app->call("plugin:sql|load", Json{{"db", orvane::shell::kClientDatabaseUrl}});
    // A failed load ends the run in either mode, before any command or input line is handled.
    if (!loaded) {
      std::cerr << loaded.code() << "\n";
      return 1;
    }
  }

  if (!options.open_urls.empty()) {
    orvane::shell::RunEvent opened;
    // All URIs travel in one event, in the order given.
    opened.urls = options.open_urls;
    app->deliver(opened);
  }

  if (!options.stdio) {
    // The arguments are parsed only now, so a faulty ARGS ends the run after the load and the
    // opened URIs have already taken effect.
    auto parsed = orvane::shell::parse_bounded_json(options.args,
                                                    orvane::shell::kMaxArgumentDepth);
    // A text that is not JSON comes back as a discarded value, not as an exception.
    if (parsed.value.is_discarded() || !parsed.value.is_object()) {
      return usage_error("ARGS must be a JSON object");
    }
    if (parsed.deep_path) {
      // Arguments that are valid but nested too deeply count as a failed command, status 1, not as
      // wrong usage. The message is built from the first step of the path to the deep spot.
      std::cerr << orvane::shell::too_deep_args_text(parsed.deep_path->front(), options.command)
                << "\n";
      return 1;
    }
    auto answer = app->call(options.command, std::move(parsed.value), options.window);
    if (!answer) {
      // code() carries the whole error text, which is printed unchanged.
      std::cerr << answer.code() << "\n";
      return 1;
    }
    std::cout << dump(*answer) << "\n";
    return 0;
  }

  // Takes the same mutex as the event output above, so a line printed by a worker cannot land in
  // the middle of a reply.
  auto reply = [&out_mutex](const Json& line) {
    std::lock_guard lock(out_mutex);
    std::cout << dump(line) << std::endl;
  };
  std::string line;
  // A last line without a line feed is still handled; the loop ends when the input does.
  while (std::getline(std::cin, line)) {
    // The carriage return is included so that blank lines with CRLF endings are skipped, without a
    // reply.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    // Tried before the call form, since an open line has no "cmd".
    if (auto urls = open_line(line)) {
      orvane::shell::RunEvent opened;
      opened.urls = std::move(*urls);
      app->deliver(opened);
      // deliver gives no result to check here, so the reply is the same for each open line.
      reply(Json{{"ok", true}, {"value", nullptr}});
      continue;
    }
    using Problem = orvane::shell::CallMessage::Problem;
    orvane::shell::CallMessage input = orvane::shell::parse_call_message(line);
    // Stays empty only for Problem::None; every other case assigns a text, and that text decides
    // below whether the call is made.
    std::string refusal;
    switch (input.problem) {
      case Problem::None:
        break;
      case Problem::NotJson:
      case Problem::NotObject:
        refusal = "invalid input line: not a JSON object";
        break;
      case Problem::CommandNotText:
        refusal = "invalid input line: \"cmd\" must be a string";
        break;
      case Problem::ArgsNotObject:
        refusal = "invalid input line: \"args\" must be an object";
        break;
      case Problem::TooDeep:
        // Uses the text made for this call if there is one, otherwise the general reason behind
        // the usual prefix.
        refusal = input.too_deep_text.empty()
                      ? "invalid input line: " + orvane::shell::too_deep_reason()
                      : input.too_deep_text;
        break;
    }
    if (!refusal.empty()) {
      // A refused line gets its reply and the loop goes on, so a client can match replies to its
      // lines by order.
      reply(Json{{"ok", false}, {"error", refusal}});
      continue;
    }
    // The answer comes as finished JSON text, not as a Json value.
    auto answer = app->call_text(input.command, std::move(input.args), options.window);
    if (answer) {
      std::lock_guard lock(out_mutex);
      // The text is placed in the line as it stands, without being parsed again: an answer of [1]
      // gives {"ok":true,"value":[1]}. The mutex is taken here directly because reply accepts only
      // a Json value.
      std::cout << R"({"ok":true,"value":)" << *answer << "}" << std::endl;
    } else {
      reply(Json{{"ok", false}, {"error", answer.code()}});
    }
  }
  // Failed calls were reported in their own lines and do not change the exit status.
  return 0;
}
