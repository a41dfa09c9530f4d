/*
 * Keeps dropped paths on the native side and gives the page an id, times and an item count until
 * it redeems them. on_drag_event screens a drop against the limits, recognises a second report of
 * it, and appends a ticket to the registry in DropState. peek and take read that registry; like
 * on_drag_event they lock its mutex and purge stale entries before they look. import works on
 * plain paths and touches no shared state: it plans the whole drop, then writes item by item.
 */
#include "media/drop_ingest.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "common/file_io.h"
#include "common/uuid.h"

namespace orvane::drop_ingest {

namespace {

constexpr char kMain[] = "main";
constexpr char kDragEvent[] = "orvane-transfer-drag";
constexpr char kDropEvent[] = "orvane-transfer-drop";
constexpr char kDropErrorEvent[] = "orvane-transfer-drop-error";

// Clamps to 0 when the clock reads earlier than the stored time. With now 90 and then 100, plain
// unsigned subtraction would wrap to a huge age and expire a fresh ticket at once.
std::uint64_t age(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

void emit(shell::AppHandle& app, const char* event, shell::Json payload) {
  // A page that is gone cannot be told; the drop itself stands.
  try {
    app.events().emit_to(kMain, event, payload);
  } catch (...) {
  }
}

// Drops expired tickets and a capture too old to suppress a second delivery.
void purge(Registry& registry, std::uint64_t monotonic, std::uint64_t wall) {
  // Either clock can end a ticket: the monotonic age still counts when the wall clock is set back,
  // and the wall test honours the expiry shown to the page. A ticket captured at 5,000 is gone at
  // 125,000. The caller must hold the state's mutex.
  std::erase_if(registry.pending, [&](const Pending& p) {
    return age(monotonic, p.captured_at) >= kTicketLifeMs || p.ticket.expires_at <= wall;
  });
  if (registry.last_capture &&
      age(monotonic, registry.last_capture->captured_at) >= kSecondDeliveryMs) {
    registry.last_capture.reset();
  }
}

bool within_limits(const std::vector<std::string>& paths) {
  if (paths.empty() || paths.size() > kMaxPaths) return false;
  std::size_t total = 0;
  for (const auto& p : paths) {
    if (p.empty() || p.front() != '/' || p.size() > kMaxPathBytes) return false;
    total += p.size();
  }
  // The sum needs its own cap, as the limits above alone would admit 128 times 32,768 bytes; 32
  // paths of full length just fit.
  return total <= kMaxAllPathBytes;
}

}  // namespace

Clocks Clocks::system() {
  return Clocks{
      [] {
        const auto since = std::chrono::steady_clock::now().time_since_epoch();
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
      },
      [] { return file_io::now_ms(); },
  };
}

OrderedJson to_json(const DropTicket& ticket) {
  OrderedJson j = OrderedJson::object();
  j["dropId"] = ticket.drop_id;
  j["createdAt"] = ticket.created_at;
  j["expiresAt"] = ticket.expires_at;
  j["itemCount"] = ticket.item_count;
  return j;
}

void on_drag_event(shell::AppHandle& app, const std::string& label, const std::string& source,
                   const shell::DragEvent& event) {
  using Kind = shell::DragEvent::Kind;
  if (label != kMain || event.kind == Kind::Over) return;
  emit(app, kDragEvent, shell::Json{{"active", event.kind == Kind::Entered}});
  if (event.kind != Kind::Dropped) return;
  std::shared_ptr<DropState> state = app.state<DropState>();
  if (!state) return;
  // Held to the end of the function, across the emits too; std::mutex is not recursive, so nothing
  // that emit runs on this thread may call peek or take.
  std::lock_guard lock(state->mutex);
  Registry& registry = state->registry;
  const std::uint64_t monotonic = state->clocks.monotonic_ms();
  const std::uint64_t wall = state->clocks.wall_ms();
  purge(registry, monotonic, wall);

  if (!within_limits(event.paths)) {
    emit(app, kDropErrorEvent, shell::Json{{"code", "drop_selection_limit"}});
    return;
  }
  // The window and the web view both report one drop: the second report
  // points the page at the same ticket instead of making another.
  if (auto& last = registry.last_capture; last && !last->duplicate_seen && last->source != source &&
                                          last->paths == event.paths &&
                                          age(monotonic, last->captured_at) < kSecondDeliveryMs) {
    // One capture absorbs a single report from the other hook. After a window report at 1,000, an
    // equal web view report at 1,100 lands here; a further one at 1,200, or a first one at 1,250
    // when purge has dropped the capture, goes on to make a new ticket.
    last->duplicate_seen = true;
    const bool still_pending =
        std::any_of(registry.pending.begin(), registry.pending.end(),
                    [&](const Pending& p) { return p.ticket.drop_id == last->drop_id; });
    // Otherwise drop_duplicate_event: nothing to tell the page.
    if (still_pending) emit(app, kDropEvent, shell::Json{{"dropId", last->drop_id}});
    return;
  }
  // Purging came first, so expired tickets take up no room here. The refusal records no capture,
  // and the other hook's report is judged afresh.
  if (registry.pending.size() >= kMaxPending) {
    emit(app, kDropErrorEvent, shell::Json{{"code", "drop_queue_full"}});
    return;
  }
  Pending pending;
  pending.ticket.drop_id = uuid::new_v4();
  pending.ticket.created_at = wall;
  // Saturates instead of wrapping, since a wrapped expiry would lie in the past and the next purge
  // would drop the ticket.
  pending.ticket.expires_at = wall > std::numeric_limits<std::uint64_t>::max() - kTicketLifeMs
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : wall + kTicketLifeMs;
  pending.ticket.item_count = event.paths.size();
  pending.paths = event.paths;
  pending.captured_at = monotonic;
  registry.last_capture = LastCapture{event.paths, pending.ticket.drop_id, source, monotonic, false};
  const std::string drop_id = pending.ticket.drop_id;
  registry.pending.push_back(std::move(pending));
  emit(app, kDropEvent, shell::Json{{"dropId", drop_id}});
}

Result<std::vector<DropTicket>> peek(shell::AppHandle& app, const std::string& label) {
  using R = Result<std::vector<DropTicket>>;
  if (label != kMain) return R::Error("drop_window_not_allowed");
  std::shared_ptr<DropState> state = app.state<DropState>();
  if (!state) return R::Error("drop_state_unavailable");
  std::lock_guard lock(state->mutex);
  purge(state->registry, state->clocks.monotonic_ms(), state->clocks.wall_ms());
  std::vector<DropTicket> tickets;
  for (const Pending& p : state->registry.pending) tickets.push_back(p.ticket);
  return tickets;
}

Result<std::vector<std::string>> take(shell::AppHandle& app, const std::string& label,
                                      const std::string& drop_id) {
  using R = Result<std::vector<std::string>>;
  if (label != kMain) return R::Error("drop_window_not_allowed");
  std::shared_ptr<DropState> state = app.state<DropState>();
  if (!state) return R::Error("drop_state_unavailable");
  std::lock_guard lock(state->mutex);
  if (!media_store::valid_handle(drop_id)) return R::Error("drop_ticket_invalid");
  Registry& registry = state->registry;
  purge(registry, state->clocks.monotonic_ms(), state->clocks.wall_ms());
  auto it = std::find_if(registry.pending.begin(), registry.pending.end(),
                         [&](const Pending& p) { return p.ticket.drop_id == drop_id; });
  if (it == registry.pending.end()) return R::Error("drop_ticket_expired");
  // Moved out before erase destroys the entry. The last capture stays, so a late second report of
  // this drop is still recognised.
  std::vector<std::string> paths = std::move(it->paths);
  registry.pending.erase(it);
  return paths;
}

Result<std::vector<folder_transfer::TransferSourceFile>> import(
    media_store::MediaStore store, const std::vector<std::string>& paths) {
  using R = Result<std::vector<folder_transfer::TransferSourceFile>>;
  std::vector<folder_transfer::desktop::SourcePlan> plans;
  std::uint64_t bytes = 0, entries = 0;
  // Every path is planned before anything is written.
  for (const auto& path : paths) {
    auto plan = folder_transfer::desktop::prepare(path, store.root());
    if (!plan) return plan.status();
    // Subtracting keeps the test free of overflow, as bytes never exceeds the limit: with
    // 1,500,000,000 planned, 499,999,999 remain and a plan of 500,000,000 is refused.
    if (plan->estimate > kMaxDropBytes - bytes) return R::Error("folder_size_limit");
    bytes += plan->estimate;
    entries += plan->entries.size();
    if (entries > kMaxDropEntries) return R::Error("folder_entry_limit");
    plans.push_back(std::move(*plan));
  }
  std::vector<folder_transfer::TransferSourceFile> made;
  for (const auto& plan : plans) {
    auto file = folder_transfer::desktop::import(store, plan);
    if (!file) {
      // The failing call discards its own media file, so only the finished ones are undone here; a
      // failed discard is ignored and the first error is reported.
      for (const auto& done : made) (void)store.discard(done.file.handle);
      return file.status();
    }
    made.push_back(std::move(*file));
  }
  return made;
}

}  // namespace orvane::drop_ingest
