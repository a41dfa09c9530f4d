// The drag-and-drop intake on a headless app, with both clocks injected and
// the events read from the app's output.
#include "media/drop_ingest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "shell/drop_intake.h"
#include "shell/headless_app.h"
#include "../test_support.h"

namespace orvane::drop_ingest {
namespace {

using shell::DragEvent;
using shell::Json;

// Each test gets its own app with a managed DropState and the intake hook installed. Drops go in
// through deliver(), and results come back either as events collected by the output handler or
// through peek() and take(). Time moves only when a test changes one of the two clock members, so
// the expiry and pairing limits can be hit to the millisecond.
class DropIngestTest : public ::testing::Test {
 protected:
  DropIngestTest() : app(shell::AppPaths{}) {
    app.set_output([this](const Json& line) {
      // The handler and take_events() share this mutex, so neither may be called while a test
      // holds it.
      std::lock_guard lock(mutex);
      events.push_back(line);
    });
    state = std::make_shared<DropState>(Clocks{[this] { return monotonic.load(); },
                                               [this] { return wall.load(); }});
    app.manage(state);
    shell::set_drop_intake(app, on_drag_event);
  }

  // The source names the hook reporting the event, "window" or "webview"; one physical drop can
  // arrive from both.
  void deliver(const std::string& source, DragEvent::Kind kind,
               std::vector<std::string> paths = {}, const std::string& label = "main") {
    DragEvent e;
    e.kind = kind;
    e.paths = std::move(paths);
    shell::deliver_drag_event(app, label, source, e);
  }
  void drop(const std::string& source, std::vector<std::string> paths = {"/home/u/a.txt"}) {
    deliver(source, DragEvent::Kind::Dropped, std::move(paths));
  }
  // Events with this name, in order; the list is emptied.
  std::vector<Json> take_events(const std::string& name) {
    // Events with other names are discarded too, so a test can read only one name per step. A name
    // that matches nothing, as in take_events(""), just empties the list.
    std::lock_guard lock(mutex);
    std::vector<Json> out;
    for (const Json& e : events) {
      EXPECT_EQ(e["window"], "main");
      if (e["event"] == name) out.push_back(e["payload"]);
    }
    events.clear();
    return out;
  }
  std::vector<std::string> drop_ids() {
    std::vector<std::string> ids;
    for (const Json& p : take_events("orvane-transfer-drop")) ids.push_back(p["dropId"]);
    return ids;
  }
  // Counts through peek(), so expired tickets are left out.
  std::size_t pending() {
    auto tickets = peek(app, "main");
    EXPECT_TRUE(tickets.ok()) << tickets.code();
    return tickets ? tickets->size() : 0;
  }

  std::atomic<std::uint64_t> monotonic{5'000'000};
  std::atomic<std::uint64_t> wall{1'700'000'000'000};
  shell::HeadlessApp app;
  std::shared_ptr<DropState> state;
  std::mutex mutex;
  std::vector<Json> events;
};

TEST_F(DropIngestTest, BothHooksDeliverOneDrop) {
  deliver("window", DragEvent::Kind::Entered, {"/home/u/a.txt"});
  deliver("window", DragEvent::Kind::Over);
  // Entered and Over together give a single drag event; Over adds none.
  EXPECT_EQ(take_events("orvane-transfer-drag"), (std::vector<Json>{Json{{"active", true}}}));
  drop("window");
  monotonic += 100;
  drop("webview");
  auto ids = drop_ids();
  ASSERT_EQ(ids.size(), 2u);
  // The second hook's delivery is announced again, but with the first ticket's id, so the page can
  // tell that both are one drop.
  EXPECT_EQ(ids[0], ids[1]);
  auto tickets = peek(app, "main");
  ASSERT_TRUE(tickets.ok());
  ASSERT_EQ(tickets->size(), 1u);
  const DropTicket& t = tickets->front();
  // The times come from the wall clock, which has not moved: 1700000000000 + 120000 =
  // 1700000120000. The ticket carries only the number of items; the paths come from take().
  EXPECT_EQ(to_json(t).dump(), R"({"dropId":")" + ids[0] +
                                   R"(","createdAt":1700000000000,"expiresAt":1700000120000,"itemCount":1})");
  auto paths = take(app, "main", ids[0]);
  ASSERT_TRUE(paths.ok());
  EXPECT_EQ(*paths, std::vector<std::string>{"/home/u/a.txt"});
}

TEST_F(DropIngestTest, WhichDeliveriesMakeTickets) {
  struct Step {
    // Counted from the previous step, not from the start of the case.
    std::uint64_t after_ms;
    const char* source;
    bool new_ticket;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  // Two deliveries pair only when they come from different hooks less than 250 ms apart: 249
  // pairs, 250 does not. A pair is also used up by its second delivery, so in the fourth case the
  // window drop 100 ms after the first still gets a new ticket.
  const Case cases[] = {
      {"same hook twice", {{0, "window", true}, {10, "window", true}}},
      {"second delivery at 250 ms", {{0, "window", true}, {250, "webview", true}}},
      {"second delivery at 249 ms", {{0, "window", true}, {249, "webview", false}}},
      {"third within 250 ms after a suppressed second",
       {{0, "window", true}, {50, "webview", false}, {50, "window", true}}},
      {"webview first", {{0, "webview", true}, {1, "window", false}}},
  };
  for (const Case& c : cases) {
    // The clocks run on between cases, so the last capture must go. Otherwise the webview drop
    // ending the 250 ms case would pair with the window drop that opens the next one 0 ms later.
    state->registry = Registry{};
    take_events("");
    std::set<std::string> seen;
    for (const Step& s : c.steps) {
      monotonic += s.after_ms;
      drop(s.source);
      auto ids = drop_ids();
      ASSERT_EQ(ids.size(), 1u) << c.what;
      // insert() reports true only for an id not yet seen in this case.
      EXPECT_EQ(seen.insert(ids[0]).second, s.new_ticket) << c.what;
    }
    EXPECT_EQ(pending(), seen.size()) << c.what;
  }
}

TEST_F(DropIngestTest, SelectionLimits) {
  auto many = [](std::size_t n, std::size_t length = 10) {
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < n; ++i) {
      std::string p = "/" + std::to_string(i);
      // Pads with x to the wanted length, but never cuts the number off, so the paths stay
      // distinct.
      p.resize(std::max(length, p.size()), 'x');
      paths.push_back(p);
    }
    return paths;
  };
  struct Case {
    const char* what;
    std::vector<std::string> paths;
    bool accepted;
  };
  const Case cases[] = {
      {"128 items", many(128), true},
      {"129 items", many(129), false},
      {"no items", {}, false},
      {"relative path", {"home/a"}, false},
      {"empty path", {""}, false},
      {"32,768-byte path", many(1, 32'768), true},
      {"32,769-byte path", many(1, 32'769), false},
      {"1 MiB in all", many(32, 32'768), true},
      {"more than 1 MiB in all", [&] {
         // 32 paths of 32,768 bytes are exactly 1,048,576 bytes, which is accepted. The extra "/x"
         // passes the total by two bytes while 33 items stay well under the item limit, so only
         // the total can refuse it.
         auto p = many(32, 32'768);
         p.push_back("/x");
         return p;
       }(), false},
  };
  for (const Case& c : cases) {
    state->registry = Registry{};
    take_events("");
    drop("window", c.paths);
    // Locked only after drop(), since the output handler takes the same mutex during delivery and
    // would otherwise deadlock.
    std::lock_guard lock(mutex);
    std::vector<std::string> names;
    for (const Json& e : events) names.push_back(e["event"]);
    if (c.accepted) {
      EXPECT_EQ(names, (std::vector<std::string>{"orvane-transfer-drag", "orvane-transfer-drop"}))
          << c.what;
      EXPECT_EQ(state->registry.pending.size(), 1u) << c.what;
      if (!state->registry.pending.empty()) {
        EXPECT_EQ(state->registry.pending.front().ticket.item_count, c.paths.size());
      }
    } else {
      // A refused drop still sends the drag event first, so the error is the second. The assertion
      // must be fatal because events[1] is read next.
      ASSERT_EQ(names.size(), 2u) << c.what;
      EXPECT_EQ(events[1]["event"], "orvane-transfer-drop-error") << c.what;
      EXPECT_EQ(events[1]["payload"], (Json{{"code", "drop_selection_limit"}})) << c.what;
      EXPECT_TRUE(state->registry.pending.empty()) << c.what;
    }
  }
}

TEST_F(DropIngestTest, RefusedDropDoesNotReplaceTheLastCapture) {
  drop("window", {"/a"});
  drop("webview", {"relative"});
  EXPECT_EQ(take_events("orvane-transfer-drop-error").size(), 1u);
  // The clock has not moved, so this pairs with the first window drop and adds no ticket. Had the
  // refused webview drop become the last capture, this would be the same hook twice and make a
  // second one.
  drop("webview", {"/a"});
  EXPECT_EQ(pending(), 1u);
}

TEST_F(DropIngestTest, QueueOfEight) {
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    // All drops come from one hook, so none is taken for a repeat although the clock stands still.
    drop("window", {"/f" + std::to_string(i)});
    auto made = drop_ids();
    ASSERT_EQ(made.size(), 1u);
    ids.push_back(made[0]);
  }
  drop("window", {"/ninth"});
  EXPECT_EQ(take_events("orvane-transfer-drop-error"),
            (std::vector<Json>{Json{{"code", "drop_queue_full"}}}));
  // A full queue refuses the newcomer and keeps the eight tickets it has; taking one then frees a
  // place.
  EXPECT_EQ(pending(), 8u);
  ASSERT_TRUE(take(app, "main", ids[3]).ok());
  drop("window", {"/ninth"});
  EXPECT_EQ(drop_ids().size(), 1u);
  auto tickets = peek(app, "main");
  ASSERT_TRUE(tickets.ok());
  ASSERT_EQ(tickets->size(), 8u);
  EXPECT_EQ(tickets->front().drop_id, ids[0]);  // oldest first
  // With ids[3] taken, the later tickets move up one place, so index 3 now holds ids[4].
  EXPECT_EQ((*tickets)[3].drop_id, ids[4]);
}

TEST_F(DropIngestTest, TicketsExpire) {
  drop("window");
  const std::string id = drop_ids().at(0);
  // A ticket lives while its age is below 120,000 ms: at 119,999 it is still listed, and one
  // millisecond later it is gone.
  monotonic += 119'999;
  EXPECT_EQ(pending(), 1u);
  monotonic += 1;
  EXPECT_EQ(pending(), 0u);
  EXPECT_EQ(take(app, "main", id).code(), "drop_ticket_expired");
  // The wall clock alone ends a ticket too.
  drop("window", {"/b"});
  const std::string second = drop_ids().at(0);
  wall += 120'000;
  EXPECT_EQ(take(app, "main", second).code(), "drop_ticket_expired");
}

TEST_F(DropIngestTest, Take) {
  drop("window");
  const std::string id = drop_ids().at(0);
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Ids are matched in lower case only; another spelling is refused as malformed, not looked up.
  EXPECT_EQ(take(app, "main", upper).code(), "drop_ticket_invalid");
  EXPECT_EQ(take(app, "main", "").code(), "drop_ticket_invalid");
  EXPECT_EQ(take(app, "other", id).code(), "drop_window_not_allowed");
  EXPECT_EQ(peek(app, "other").code(), "drop_window_not_allowed");
  // The refused attempts above did not use the ticket up. Once taken, it reports the same code as
  // one that ran out.
  EXPECT_TRUE(take(app, "main", id).ok());
  EXPECT_EQ(take(app, "main", id).code(), "drop_ticket_expired");
  // The hook's second delivery of a taken drop tells the page nothing.
  drop("webview");
  // The capture outlives its ticket, so the webview delivery is still recognised as the same drop
  // and makes no new ticket.
  EXPECT_TRUE(drop_ids().empty());
  EXPECT_EQ(pending(), 0u);
}

TEST_F(DropIngestTest, OtherWindowsAndMovesAreIgnored) {
  deliver("window", DragEvent::Kind::Dropped, {"/a"}, "settings");
  deliver("window", DragEvent::Kind::Over, {}, "main");
  // Neither the drop on another window nor the Over on main sends anything, not even a drag event.
  EXPECT_TRUE(take_events("").empty());
  deliver("window", DragEvent::Kind::Left);
  EXPECT_EQ(take_events("orvane-transfer-drag"), (std::vector<Json>{Json{{"active", false}}}));
  EXPECT_EQ(pending(), 0u);
}

TEST(DropIngestState, MissingStateIsUnavailable) {
  // No DropState is managed here, so peek(), take() and the event handler must all cope without
  // one.
  shell::HeadlessApp app(shell::AppPaths{});
  EXPECT_EQ(peek(app, "main").code(), "drop_state_unavailable");
  EXPECT_EQ(take(app, "main", "0b7a8f7e-1c1d-4c3e-9f00-5a5a5a5a5a5a").code(),
            "drop_state_unavailable");
  std::vector<Json> seen;
  app.set_output([&](const Json& line) { seen.push_back(line); });
  DragEvent e;
  e.kind = DragEvent::Kind::Dropped;
  e.paths = {"/a"};
  // Called directly because this app has no intake installed. The drop yields neither a ticket
  // event nor an error event.
  on_drag_event(app, "main", "window", e);
  ASSERT_EQ(seen.size(), 1u);  // only the drag state
  EXPECT_EQ(seen[0]["event"], "orvane-transfer-drag");
}

}  // namespace
}  // namespace orvane::drop_ingest
