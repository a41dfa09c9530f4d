// Markdown files opened from the desktop.
//
// When the desktop asks the app to open files, the run-event hook turns each
// acceptable `.md` / `.markdown` file into an open ticket, kept in a small
// in-memory registry (OpenState), tells the page ("orvane-markdown-open") and
// brings the main window forward. The page lists the tickets
// (native_markdown_open_peek) and reads one (native_markdown_open_read),
// which consumes it and hands its file to Store::read_opened_document as a
// Markdown store job. The page never sees a path: only a ticket id, the file
// name and the content. Nothing here ever writes to an opened file.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/status.h"
#include "shell/api.h"
#include "shell/dispatcher.h"

namespace orvane::markdown_open {

using Json = nlohmann::json;
using Monotonic = std::chrono::steady_clock::time_point;

inline constexpr char kPluginName[] = "native-markdown-open";
inline constexpr char kOpenEvent[] = "orvane-markdown-open";

inline constexpr std::size_t kMaxUrlsPerEvent = 32;
inline constexpr std::size_t kMaxPending = 32;
inline constexpr std::uint64_t kTicketLifeMs = 120000;
inline constexpr std::size_t kMaxOpenPathBytes = 32768;
inline constexpr std::size_t kMaxFileNameBytes = 255;
inline constexpr std::size_t kMaxOpenDocumentBytes = 2000000;

// One captured file.
struct Pending {
  std::string ticket_id;     // UUID v4, lower-case
  std::string display_name;  // the file name
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;
  std::string path;
  Monotonic captured_at{};
};

// First in, first out; at most kMaxPending tickets.
class Registry {
 public:
  enum class Capture { Added, Reused, QueueFull };

  // Purges first; a path already pending keeps its ticket (and its times).
  Capture capture(const std::string& path, const std::string& display_name, std::uint64_t wall_ms,
                  Monotonic now);
  // Drops every ticket 120 s old by either clock.
  void purge(std::uint64_t wall_ms, Monotonic now);
  // The path of the ticket `ticket_id`, removed from the queue:
  // "markdown_open_ticket_invalid" for text that is no UUID,
  // "markdown_open_ticket_expired" when no pending ticket has exactly that id.
  Result<std::string> take(std::string_view ticket_id, std::uint64_t wall_ms, Monotonic now);

  const std::deque<Pending>& pending() const { return pending_; }

 private:
  std::deque<Pending> pending_;
};

// The two clocks; replaceable in tests.
struct Clocks {
  std::function<std::uint64_t()> wall_ms;  // ms since the Unix epoch, 0 before it
  std::function<Monotonic()> monotonic;
  static Clocks system();
};

// The process's tickets, registered by the plugin's setup.
struct OpenState {
  std::mutex mutex;
  bool poisoned = false;  // guarded by mutex; set when a capture threw
  Registry registry;      // guarded by mutex
  Clocks clocks = Clocks::system();
};

// The local path a "file" URL names (host absent or "localhost"), or nullopt.
std::optional<std::string> file_url_path(std::string_view url);
// Whether `path` may be opened: absolute, at most 32,768 bytes, only plain
// names, a UTF-8 file name of at most 255 bytes without control characters,
// and the extension "md" or "markdown" (any case).
bool acceptable_path(std::string_view path);
// Whether `text` reads as a UUID in any of its usual spellings.
bool parses_as_uuid(std::string_view text);

// The run-event hook: captures opened files.
void on_run_event(shell::AppHandle& app, const shell::RunEvent& event);

Result<Json> native_markdown_open_peek(shell::AppHandle& app, const shell::Caller& caller);
Result<Json> native_markdown_open_read(shell::AppHandle& app, const shell::Caller& caller,
                                       const std::string& ticket_id);

// The default application for Markdown documents (type text/markdown;
// text/plain is never touched).
namespace default_handler {
inline constexpr char kMarkdownType[] = "text/markdown";
// {isDefault, supported: true, installed}; with `set`, first makes the
// desktop entry named `identifier` the default, which only an installed copy
// may do (`installed`: the identifier is the app's own and its desktop entry
// in the XDG data folders runs this very executable).
Result<Json> run(const std::string& identifier, bool set);
}  // namespace default_handler

// "status" or "set", from the main window, the work on the blocking pool.
Result<Json> native_markdown_default_handler(shell::AppHandle& app, const shell::Caller& caller,
                                             const std::string& action);

// The plugin "native-markdown-open": its setup registers OpenState.
shell::Plugin init();
shell::CommandTable command_table();

}  // namespace orvane::markdown_open
