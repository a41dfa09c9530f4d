/*
 * Turns the file URLs of a run event into short-lived tickets and lets the page list and redeem
 * them. A URL is decoded to a path, the path is checked, and the registry queues it; a later read
 * takes the ticket out and passes the path to the Markdown store. The hook and both ticket
 * commands share one OpenState, registered by the plugin's setup, and use its registry only under
 * its mutex. The default-handler command is separate: it keeps no state here and does its work on
 * the blocking pool.
 */
#include "markdown/markdown_open.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <future>
#include <limits>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "markdown/markdown_store.h"
#include "platform/desktop.h"
#include "shell/config.h"
#include "shell/task_pool.h"

namespace orvane::markdown_open {

namespace {

constexpr char kWindowNotAllowed[] = "markdown_open_window_not_allowed";
constexpr char kLockFailed[] = "markdown_open_lock_failed";
constexpr char kTicketInvalid[] = "markdown_open_ticket_invalid";
constexpr char kTicketExpired[] = "markdown_open_ticket_expired";

Status fail(std::string_view code) { return Status::Error(std::string(code)); }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii::to_lower(a[i]) != ascii::to_lower(b[i])) return false;
  }
  return true;
}

// The names of an absolute path, separators collapsed; nullopt for a path
// that is not absolute or holds "." or "..".
std::optional<std::vector<std::string_view>> plain_names(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  // The views point into `path`, whose characters must outlive the result. "/a//b/" gives "a" and
  // "b", as the empty names around the extra slashes are skipped; "/" gives an empty list, not
  // nullopt, so callers that need a file name test for both.
  std::vector<std::string_view> names;
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view name = path.substr(pos, slash - pos);
    if (name == "." || name == "..") return std::nullopt;
    if (!name.empty()) names.push_back(name);
    pos = slash + 1;
  }
  return names;
}

// Code points below U+0020 and from U+007F to U+009F.
bool has_control(std::string_view utf8_text) {
  // A byte from 80 to 9F alone proves nothing, since it also ends ordinary characters: U+00C0 is
  // C3 80. Only after C2 does it mean a control character, which relies on valid UTF-8;
  // acceptable_path checks that first.
  for (std::size_t i = 0; i < utf8_text.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8_text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F are C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < utf8_text.size()) {
      const auto next = static_cast<unsigned char>(utf8_text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

std::string last_name(std::string_view path) {
  auto names = plain_names(path);
  if (!names || names->empty()) return {};
  return std::string(names->back());
}

// Only looks the state up. Callers lock its mutex themselves, after testing for null.
std::shared_ptr<OpenState> locked_state(shell::AppHandle& app) { return app.state<OpenState>(); }

}  // namespace

// ---- Registry ---------------------------------------------------------------

void Registry::purge(std::uint64_t wall_ms, Monotonic now) {
  // Either clock can end a ticket, so setting the wall clock back does not prolong one. Both
  // limits are inclusive: a ticket created at wall time 1,000,000 expires at 1,120,000 and is
  // dropped at exactly that time.
  std::erase_if(pending_, [&](const Pending& p) {
    return now - p.captured_at >= std::chrono::milliseconds(kTicketLifeMs) || p.expires_at <= wall_ms;
  });
}

Registry::Capture Registry::capture(const std::string& path, const std::string& display_name,
                                    std::uint64_t wall_ms, Monotonic now) {
  // Without this, an expired ticket could still take up a place or be reported as Reused.
  purge(wall_ms, now);
  // Comparing names instead of text makes "/a//b.md" and "/a/b.md" the same file; links are not
  // resolved. The path must already be plain, because two paths without plain names would both
  // give nullopt and compare equal.
  const auto names = plain_names(path);
  for (const Pending& p : pending_) {
    if (plain_names(p.path) == names) return Capture::Reused;
  }
  // Tested after the search for duplicates, so a path already waiting is Reused even when the
  // queue is full.
  if (pending_.size() >= kMaxPending) return Capture::QueueFull;
  Pending added;
  added.ticket_id = uuid::new_v4();
  added.display_name = display_name;
  added.created_at = wall_ms;
  // The sum is capped, since a wrapped one would be a small number and the next purge would drop
  // the new ticket at once.
  added.expires_at = wall_ms > std::numeric_limits<std::uint64_t>::max() - kTicketLifeMs
                         ? std::numeric_limits<std::uint64_t>::max()
                         : wall_ms + kTicketLifeMs;
  added.path = path;
  added.captured_at = now;
  pending_.push_back(std::move(added));
  return Capture::Added;
}

Result<std::string> Registry::take(std::string_view ticket_id, std::uint64_t wall_ms, Monotonic now) {
  // Only the form is tested here; the search below compares exact text. An upper-case or braced
  // spelling of a pending id therefore passes this test and is then answered as expired.
  if (!parses_as_uuid(ticket_id)) return fail(kTicketInvalid);
  purge(wall_ms, now);
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&](const Pending& p) { return p.ticket_id == ticket_id; });
  if (it == pending_.end()) return fail(kTicketExpired);
  // The path is moved out first because erase destroys the entry.
  std::string path = std::move(it->path);
  pending_.erase(it);
  return path;
}

Clocks Clocks::system() {
  Clocks clocks;
  clocks.wall_ms = [] {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives a negative count, which the cast would turn into a huge time
    // that expires every ticket.
    return ms > 0 ? static_cast<std::uint64_t>(ms) : std::uint64_t{0};
  };
  clocks.monotonic = [] { return std::chrono::steady_clock::now(); };
  return clocks;
}

// ---- Checks ---------------------------------------------------------------

std::optional<std::string> file_url_path(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || !equals_ignoring_case(url.substr(0, colon), "file")) {
    return std::nullopt;
  }
  std::string_view rest = url.substr(colon + 1);
  // Cut before decoding, so an escaped "%3F" or "%23" stays part of the file name. When neither
  // mark occurs, both finds give npos and the whole text is kept.
  rest = rest.substr(0, std::min(rest.find('?'), rest.find('#')));
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !equals_ignoring_case(host, "localhost")) return std::nullopt;
    if (slash == std::string_view::npos) return std::nullopt;  // no path segments
    rest.remove_prefix(slash);
  }
  if (rest.empty() || rest.front() != '/') return std::nullopt;
  std::string path;
  path.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // "%20" becomes 2 * 16 + 0 = 32, a space. A "%" without two hex digits after it is kept as it
    // is. Decoding comes before acceptable_path, so that check sees an escaped "..", slash or NUL
    // in its decoded form.
    if (rest[i] == '%' && i + 2 < rest.size() && ascii::is_hex(rest[i + 1]) &&
        ascii::is_hex(rest[i + 2])) {
      path.push_back(
          static_cast<char>(ascii::hex_value(rest[i + 1]) * 16 + ascii::hex_value(rest[i + 2])));
      i += 2;
    } else {
      path.push_back(rest[i]);
    }
  }
  return path;
}

bool acceptable_path(std::string_view path) {
  if (path.size() > kMaxOpenPathBytes) return false;
  // C file calls end a path at the first NUL, so the name checked below would not be the name
  // opened.
  if (path.find('\0') != std::string_view::npos) return false;
  auto names = plain_names(path);
  if (!names || names->empty()) return false;
  const std::string_view name = names->back();
  // Only the file name must be UTF-8; the folders above it may hold other bytes.
  if (!utf8::valid(name) || name.size() > kMaxFileNameBytes || has_control(name)) return false;
  const std::size_t dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension: ".md" is refused, while "a.b.MD" is
  // accepted by its last dot.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view extension = name.substr(dot + 1);
  return equals_ignoring_case(extension, "md") || equals_ignoring_case(extension, "markdown");
}

bool parses_as_uuid(std::string_view text) {
  // The prefix has 9 characters and the hyphenated form 36, hence 45; two braces make 38. Version
  // and variant digits are not looked at.
  if (text.size() == 45 && equals_ignoring_case(text.substr(0, 9), "urn:uuid:")) text.remove_prefix(9);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() == 32) return std::all_of(text.begin(), text.end(), ascii::is_hex);
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The hyphens of the 8-4-4-4-12 grouping.
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !ascii::is_hex(text[i])) return false;
  }
  return true;
}

// ---- Hook and commands ------------------------------------------------------

void on_run_event(shell::AppHandle& app, const shell::RunEvent& event) {
  if (event.kind != shell::RunEvent::Kind::OpenedFiles) return;
  std::shared_ptr<OpenState> state = locked_state(app);
  if (!state) return;
  // Carried out of the locked block, so the page is told after the mutex is released and whatever
  // that sets off can take it.
  bool ticketed = false;
  {
    std::unique_lock lock(state->mutex);
    if (state->poisoned) return;
    try {
      // The limit counts URLs, not tickets: entries skipped below use it up too.
      const std::size_t count = std::min(event.urls.size(), kMaxUrlsPerEvent);
      for (std::size_t i = 0; i < count; ++i) {
        const std::optional<std::string> path = file_url_path(event.urls[i]);
        if (!path) continue;
        const std::uint64_t wall = state->clocks.wall_ms();
        const Monotonic now = state->clocks.monotonic();
        // An unacceptable file or a full queue: the file gets no ticket,
        // and nobody is told.
        if (!acceptable_path(*path)) continue;
        // Reused counts as well, so opening a file that is still waiting brings the window forward
        // again.
        if (state->registry.capture(*path, last_name(*path), wall, now) != Registry::Capture::QueueFull) {
          ticketed = true;
        }
      }
    } catch (...) {
      // Set while the lock is still held. Nothing in this code clears the flag, so from then on
      // the hook ignores events and both ticket commands answer kLockFailed.
      state->poisoned = true;
      return;
    }
  }
  if (!ticketed) return;
  app.events().emit_to(shell::kMainWindow, kOpenEvent, Json{{"pending", true}});
  app.present_window(shell::kMainWindow);
}

Result<Json> native_markdown_open_peek(shell::AppHandle& app, const shell::Caller& caller) {
  if (caller.window_label != shell::kMainWindow) return fail(kWindowNotAllowed);
  std::shared_ptr<OpenState> state = locked_state(app);
  if (!state) return fail(kLockFailed);
  std::lock_guard lock(state->mutex);
  if (state->poisoned) return fail(kLockFailed);
  // Leaves out tickets that a read at this moment would refuse. Listing does not consume the
  // others.
  state->registry.purge(state->clocks.wall_ms(), state->clocks.monotonic());
  Json tickets = Json::array();
  for (const Pending& p : state->registry.pending()) {
    tickets.push_back(Json{{"ticketId", p.ticket_id},
                           {"createdAt", p.created_at},
                           {"expiresAt", p.expires_at},
                           {"displayName", p.display_name}});
  }
  return tickets;
}

Result<Json> native_markdown_open_read(shell::AppHandle& app, const shell::Caller& caller,
                                       const std::string& ticket_id) {
  if (caller.window_label != shell::kMainWindow) return fail(kWindowNotAllowed);
  std::shared_ptr<OpenState> state = locked_state(app);
  if (!state) return fail(kLockFailed);
  std::string path;
  {
    // Held only while the ticket is taken, so a slow read of the file does not hold up new
    // captures.
    std::lock_guard lock(state->mutex);
    if (state->poisoned) return fail(kLockFailed);
    auto taken = state->registry.take(ticket_id, state->clocks.wall_ms(), state->clocks.monotonic());
    if (!taken) return taken.status();
    path = std::move(*taken);
  }
  // The ticket is spent from here on, whatever the read answers.
  Result<Json> read = markdown_store::work(
      app, [path](markdown_store::Store& store) { return store.read_opened_document(path); });
  if (!read) return read;
  (*read)["ticketId"] = ticket_id;
  return read;
}

namespace default_handler {

namespace {

constexpr char kUnavailable[] = "markdown_default_handler_unavailable";
constexpr char kRequiresInstalled[] = "markdown_default_handler_requires_installed_app";
constexpr char kNotChanged[] = "markdown_default_handler_not_changed";

// Empty when the built-in configuration does not parse; run then reports the app as not installed.
std::string own_identifier() {
  auto config = shell::parse_config(shell::builtin_config_text());
  return config ? config->identifier : std::string();
}

}  // namespace

Result<Json> run(const std::string& identifier, bool set) {
  // With a null buffer realpath allocates the result, which must be released with free. A status
  // query goes on without it and reports installed as false.
  std::unique_ptr<char, decltype(&std::free)> exe(::realpath("/proc/self/exe", nullptr), &std::free);
  if (set && !exe) return fail(kUnavailable);
  // A build tree or a copy run from elsewhere cannot take the role: only
  // the program an installed desktop entry of this app runs.
  bool installed = false;
  if (exe && !identifier.empty() && identifier == own_identifier()) {
    const std::optional<std::string> program = platform::desktop_entry_program(identifier);
    installed = program && *program == exe.get();
  }
  if (set) {
    if (!installed) return fail(kRequiresInstalled);
    if (!platform::set_default_app(identifier, kMarkdownType)) return fail(kNotChanged);
  }
  // Read back even after a successful set, so isDefault and the success of "set" rest on what the
  // desktop now reports, not on the call's own answer.
  const std::optional<std::string> current = platform::default_app_id(kMarkdownType);
  if (current && !utf8::valid(*current)) return fail(kUnavailable);
  const bool is_default = current && equals_ignoring_case(*current, identifier);
  if (set && !is_default) return fail(kNotChanged);
  return Json{{"isDefault", is_default}, {"supported", true}, {"installed", installed}};
}

}  // namespace default_handler

Result<Json> native_markdown_default_handler(shell::AppHandle& app, const shell::Caller& caller,
                                             const std::string& action) {
  if (caller.window_label != shell::kMainWindow) return fail(kWindowNotAllowed);
  if (action != "status" && action != "set") return fail("markdown_invalid_action");
  const std::string identifier = default_handler::own_identifier();
  const bool set = action == "set";
  // Shared by this call and the job: get can return while the job is still inside set_value, and
  // the promise must live until both are done.
  auto answer = std::make_shared<std::promise<Result<Json>>>();
  std::future<Result<Json>> done = answer->get_future();
  app.blocking_pool().post([answer, identifier, set] {
    try {
      answer->set_value(default_handler::run(identifier, set));
    } catch (...) {
      // An exception must become an answer too, since the caller below is waiting on this promise.
      answer->set_value(fail("markdown_default_handler_unavailable"));
    }
  });
  // Blocks the calling thread until the job answers, which is why the command table does not run
  // this command Inline.
  return done.get();
}

shell::Plugin init() {
  shell::Plugin plugin;
  plugin.name = kPluginName;
  plugin.setup = [](shell::AppHandle& app) {
    app.manage(std::make_shared<OpenState>());
    return Status::Ok();
  };
  // The hook finds its state only once setup has registered it; an event before that is dropped.
  plugin.on_run_event = on_run_event;
  return plugin;
}

namespace {

struct OpenRequest {
  std::string ticket_id;
};

struct DefaultHandlerRequest {
  std::string action;
};

// Checks the record's shape only; which actions exist is decided in
// native_markdown_default_handler.
Result<DefaultHandlerRequest> read_default_handler(Json& v) {
  DefaultHandlerRequest r;
  shell::RecordReader reader(v, "DefaultHandlerRequest", 1);
  reader.deny_unknown_fields({"action"}).field("action", r.action);
  if (!reader.ok()) return reader.status();
  return r;
}

// The id is passed on as text, and Registry::take judges its form.
Result<OpenRequest> read_open(Json& v) {
  OpenRequest r;
  shell::RecordReader reader(v, "OpenRequest", 1);
  reader.deny_unknown_fields({"ticketId"}).field("ticketId", r.ticket_id);
  if (!reader.ok()) return reader.status();
  return r;
}

}  // namespace

shell::CommandTable command_table() {
  using shell::CommandCall;
  using shell::RunOn;
  // Peek works on memory under a short lock and runs Inline; the other two wait for file or
  // desktop work and run as tasks.
  return {
      {"native_markdown_open_peek", RunOn::Inline, kWindowNotAllowed,
       shell::without_request([](const CommandCall& call) {
         return native_markdown_open_peek(call.app, call.caller);
       })},
      {"native_markdown_open_read", RunOn::Task, kWindowNotAllowed,
       shell::with_request<OpenRequest>(read_open, [](const CommandCall& call, OpenRequest r) {
         return native_markdown_open_read(call.app, call.caller, r.ticket_id);
       })},
      {"native_markdown_default_handler", RunOn::Task, kWindowNotAllowed,
       shell::with_request<DefaultHandlerRequest>(read_default_handler,
                                                  [](const CommandCall& call, DefaultHandlerRequest r) {
                                                    return native_markdown_default_handler(call.app, call.caller,
                                                                                           r.action);
                                                  })},
  };
}

}  // namespace orvane::markdown_open
