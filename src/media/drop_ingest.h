// Drag-and-drop intake: files and folders dropped on the main window become
// short-lived tickets that the page redeems.
//
// The shell hands every drag event of the window and of the web view to
// on_drag_event (install it with shell::set_drop_intake), on the main
// thread. It tells the page whether a drag is over the window
// (`orvane-transfer-drag`), turns each drop into a ticket holding the
// dropped paths (`orvane-transfer-drop`) or reports why it refused it
// (`orvane-transfer-drop-error`). One drop delivered by both hooks within
// 250 ms makes one ticket; the page hears of it twice. Tickets live in
// memory only: at most 8, each for 120 s on the monotonic clock and until
// its `expiresAt` on the wall clock, removed lazily.
//
// The page lists tickets (peek) and redeems one (take, once); import then
// packs every path into a media file on a copy of the store, outside every
// lock, and discards what it made when one path fails.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/status.h"
#include "media/folder_transfer.h"
#include "media/media_store.h"
#include "shell/api.h"

namespace orvane::drop_ingest {

using OrderedJson = nlohmann::ordered_json;

inline constexpr std::size_t kMaxPaths = 128;
inline constexpr std::size_t kMaxPathBytes = 32'768;
inline constexpr std::size_t kMaxAllPathBytes = 1'048'576;
inline constexpr std::size_t kMaxPending = 8;
inline constexpr std::uint64_t kTicketLifeMs = 120'000;
inline constexpr std::uint64_t kSecondDeliveryMs = 250;
inline constexpr std::uint64_t kMaxDropEntries = 10'000;
inline constexpr std::uint64_t kMaxDropBytes = 1'999'999'999;

// Both clocks in milliseconds; the wall clock since the Unix epoch (0 before
// it). Tests replace them.
struct Clocks {
  std::function<std::uint64_t()> monotonic_ms;
  std::function<std::uint64_t()> wall_ms;
  static Clocks system();
};

struct DropTicket {
  std::string drop_id;
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;
  std::uint64_t item_count = 0;
};
OrderedJson to_json(const DropTicket& ticket);

struct Pending {
  DropTicket ticket;
  std::vector<std::string> paths;
  std::uint64_t captured_at = 0;  // monotonic
};

struct LastCapture {
  std::vector<std::string> paths;
  std::string drop_id;
  std::string source;
  std::uint64_t captured_at = 0;  // monotonic
  bool duplicate_seen = false;
};

struct Registry {
  std::deque<Pending> pending;  // oldest first
  std::optional<LastCapture> last_capture;
};

// The application's managed intake state (registered by the media plugin).
struct DropState {
  explicit DropState(Clocks c = Clocks::system()) : clocks(std::move(c)) {}
  std::mutex mutex;
  Registry registry;
  Clocks clocks;
};

// The request of the drop import command.
struct DropRequest {
  std::string drop_id;
};

// Handles one drag event of window `label` from hook `source` ("window" or
// "webview"). Events of other windows and moves are ignored.
void on_drag_event(shell::AppHandle& app, const std::string& label, const std::string& source,
                   const shell::DragEvent& event);

// The pending tickets, oldest first.
Result<std::vector<DropTicket>> peek(shell::AppHandle& app, const std::string& label);

// Removes the ticket and answers its paths.
Result<std::vector<std::string>> take(shell::AppHandle& app, const std::string& label,
                                      const std::string& drop_id);

// Packs every path (all planned before anything is written) and answers the
// transfer source files in path order.
Result<std::vector<folder_transfer::TransferSourceFile>> import(
    media_store::MediaStore store, const std::vector<std::string>& paths);

}  // namespace orvane::drop_ingest
