// Files opened from the desktop: the tickets of the run-event hook (on the
// headless app with set clocks), the read of a ticket's file through the
// Markdown store, and the same through the real orvane-cmd binary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <cstdio>
#include <sstream>

#include "common/sha256.h"
#include "markdown/markdown_open.h"
#include "../markdown_store_test_support.h"
#include "shell/config.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane::markdown_test;
using orvane::Result;
using orvane::markdown_open::OpenState;
using orvane::shell::RunEvent;

// Checks how file URLs handed over by the desktop become short-lived tickets that a window lists
// and then trades for the file's text. The first tests call the URL, path and id checks directly.
// The fixture tests deliver opened-files events to an in-process app, peek at the pending tickets
// and read them, with both clocks moved by hand. The later tests drive the built command program
// through pipes, one JSON line per call, and also cover asking for and setting the default
// Markdown application. In both settings a ticket id comes from a peek and works for one read, so
// a test must peek before it reads.
std::string file_url(const fs::path& p) { return "file://" + p.string(); }

// ---- Checks on URLs, paths and ticket ids -----------------------------------

TEST(MarkdownOpenChecks, FileUrls) {
  // An empty path stands for a URL that must be refused, so accepted and refused forms share one
  // table.
  struct Case {
    std::string url;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"file:///tmp/a.md", "/tmp/a.md"},
      {"FILE:///tmp/a.md", "/tmp/a.md"},
      {"file://localhost/tmp/a.md", "/tmp/a.md"},
      {"file://LocalHost/tmp/a.md", "/tmp/a.md"},
      {"file:/tmp/a.md", "/tmp/a.md"},
      {"file:///tmp/with%20space.md", "/tmp/with space.md"},
      {"file:///tmp/a.md?x=1#frag", "/tmp/a.md"},
      {"file://server/tmp/a.md", std::nullopt},
      {"file://localhost", std::nullopt},
      {"https://localhost/tmp/a.md", std::nullopt},
      {"files:///tmp/a.md", std::nullopt},
      {"/tmp/a.md", std::nullopt},
      {"file:relative.md", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(orvane::markdown_open::file_url_path(c.url), c.path) << c.url;
}

TEST(MarkdownOpenChecks, AcceptablePaths) {
  struct Case {
    std::string path;
    bool ok;
  };
  // The suffix may be in either case but needs something before it, so `/tmp/..md` passes with the
  // stem `.` while `/tmp/.md` fails. Dot segments, control characters (the two-byte U+0085
  // included), an embedded NUL and invalid UTF-8 are refused. A final name of 252 + 3 = 255 bytes
  // passes and 256 fails. That bound does not apply to folders: the 32760-byte folder passes
  // within a path of 32766 bytes, while a path of 32770 bytes fails. The NUL case needs its
  // explicit length of 10, or the string would end at the NUL.
  const Case cases[] = {
      {"/tmp/a.md", true},
      {"/tmp/a.MD", true},
      {"/tmp/a.Markdown", true},
      {"/tmp/a.b.markdown", true},
      {"/tmp/..md", true},
      {"/tmp/a.txt", false},
      {"/tmp/a.mdx", false},
      {"/tmp/.md", false},
      {"/tmp/md", false},
      {"tmp/a.md", false},
      {"/tmp/../a.md", false},
      {"/tmp/./a.md", false},
      {"/tmp/a\x01.md", false},
      {"/tmp/a\x7f.md", false},
      {"/tmp/a\xc2\x85.md", false},
      {"/tmp/a\xff.md", false},
      {std::string("/tmp/a\0.md", 10), false},
      {"/tmp/" + std::string(252, 'n') + ".md", true},
      {"/tmp/" + std::string(253, 'n') + ".md", false},
      {"/" + std::string(32760, 'd') + "/a.md", true},
      {"/" + std::string(32764, 'd') + "/a.md", false},
  };
  for (const Case& c : cases) {
    // The path is cut to 40 bytes in the failure message because the longest cases run to over
    // 32,000.
    EXPECT_EQ(orvane::markdown_open::acceptable_path(c.path), c.ok) << c.path.substr(0, 40);
  }
}

// Parsing is more lenient than ticket lookup: upper case, no hyphens, braces and the URN form all
// parse here, yet ReadConsumesTheTicket shows that an upper-case copy of a live id finds no
// ticket.
TEST(MarkdownOpenChecks, TicketIdsThatParse) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_TRUE(orvane::markdown_open::parses_as_uuid(id));
  EXPECT_TRUE(orvane::markdown_open::parses_as_uuid("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  EXPECT_TRUE(orvane::markdown_open::parses_as_uuid("0f8fad5bd9cb469fa16570867728950e"));
  EXPECT_TRUE(orvane::markdown_open::parses_as_uuid("{" + id + "}"));
  EXPECT_TRUE(orvane::markdown_open::parses_as_uuid("urn:uuid:" + id));
  // In turn: empty, a plain word, one digit short, underscores for hyphens, and a final `g` that
  // is not a hexadecimal digit.
  for (const std::string bad : {"", "ticket", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b_d9cb_469f_a165_70867728950e",
                                "0f8fad5b-d9cb-469f-a165-70867728950g"}) {
    EXPECT_FALSE(orvane::markdown_open::parses_as_uuid(bad)) << bad;
  }
}

// ---- The hook and the commands on the headless app --------------------------

class MarkdownOpenTest : public MarkdownStoreTest {
 protected:
  MarkdownOpenTest() {
    // This is the state object the app itself works with, so the clocks set on it govern the
    // tickets made by the hook and checked by the commands.
    state = app->state<OpenState>();
    // The lambdas read the fields at each call, so a test moves time by assigning `wall` or
    // `mono_ms`, with no waiting. The two are separate so that expiry can be tested by either
    // clock alone.
    state->clocks.wall_ms = [this] { return wall; };
    state->clocks.monotonic = [this] { return start + std::chrono::milliseconds(mono_ms); };
    app->set_output([this](const Json& line) {
      // The lock is shared with open_events(), which walks the same list.
      std::lock_guard lock(lines_mutex);
      lines.push_back(line);
    });
    fs::create_directories(outside());
  }

  // A sibling area for opened files, apart from the folder that bind_default() binds, so reads
  // from here are expected to be unmanaged.
  fs::path outside() const { return tmp.path() / "opened"; }
  fs::path doc(const std::string& name, std::string_view body = "# hello\n") {
    const fs::path p = outside() / name;
    write_file(p, body);
    return p;
  }
  // One call is one event however many URLs it carries. Tests rely on this to tell the limit per
  // event from the limit on pending tickets.
  void open(std::vector<std::string> urls) { app->deliver(RunEvent{RunEvent::Kind::OpenedFiles, std::move(urls)}); }
  // A failed call is recorded as a test failure and gives a null value, so callers that expect
  // success need no check of their own. Tests that expect a refusal call the command directly.
  Json peek(const std::string& window = "main") {
    auto r = app->call("native_markdown_open_peek", Json::object(), window);
    EXPECT_TRUE(r.ok()) << r.code();
    return r ? *r : Json();
  }
  // Hands back the result unchecked, since many tests are after its error code.
  Result<Json> read(const std::string& id, const std::string& window = "main") {
    return app->call("native_markdown_open_read", Json{{"request", {{"ticketId", id}}}}, window);
  }
  // Counts since the fixture was made, because `lines` is not cleared between calls, and checks
  // the window and payload of each event it counts. The payload says only that something is
  // pending; the tickets themselves have to be fetched with a peek.
  std::size_t open_events() {
    std::lock_guard lock(lines_mutex);
    std::size_t n = 0;
    for (const Json& line : lines) {
      if (line.value("event", "") == "orvane-markdown-open") {
        EXPECT_EQ(line["window"], "main");
        EXPECT_EQ(line["payload"], (Json{{"pending", true}}));
        ++n;
      }
    }
    return n;
  }

  std::shared_ptr<OpenState> state;
  std::uint64_t wall = 1'700'000'000'000;
  std::int64_t mono_ms = 0;
  // A fixed base taken once per fixture; after that, monotonic time moves only through `mono_ms`.
  orvane::markdown_open::Monotonic start = std::chrono::steady_clock::now();
  std::mutex lines_mutex;
  std::vector<Json> lines;
};

TEST_F(MarkdownOpenTest, OneTicketPerFileUntilItExpires) {
  const fs::path a = doc("a.md");
  open({file_url(a)});
  wall += 5000;
  mono_ms += 5000;
  // Two spellings of one file in a single event. Both resolve to the path that already has a
  // ticket, so the ticket count stays at one.
  open({file_url(a), "file://localhost" + a.string()});
  Json tickets = peek();
  ASSERT_EQ(tickets.size(), 1u);
  const Json t = tickets[0];
  EXPECT_TRUE(uuid_v4(t["ticketId"].get<std::string>()));
  EXPECT_EQ(t["createdAt"], 1'700'000'000'000u);  // reused with its first times
  // 120,000 ms after creation. The second open came 5,000 ms later and did not extend it.
  EXPECT_EQ(t["expiresAt"], 1'700'000'120'000u);
  EXPECT_EQ(t["displayName"], "a.md");
  // Reusing a ticket still notifies the window and brings it forward: two opens, two events,
  // although the second event named the file twice.
  EXPECT_EQ(open_events(), 2u);
  EXPECT_EQ(app->present_requests(), 2);
  // Peeking removes nothing.
  EXPECT_EQ(peek(), tickets);

  // 120 s by the monotonic clock alone: gone; a new open makes a new ticket.
  mono_ms = 120'000;
  // The wall clock stands only 5 s past creation here, so the monotonic age alone ends the ticket,
  // and it does so at exactly 120 s, not just after.
  EXPECT_EQ(peek(), Json::array());
  open({file_url(a)});
  tickets = peek();
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_NE(tickets[0]["ticketId"], t["ticketId"]);
  // An expired ticket gives the same code as an id that was never issued or was already used.
  EXPECT_EQ(read(t["ticketId"]).code(), "markdown_open_ticket_expired");

  // The wall clock reaching expiresAt is enough too.
  wall = tickets[0]["expiresAt"].get<std::uint64_t>();
  EXPECT_EQ(peek(), Json::array());
}

TEST_F(MarkdownOpenTest, ThirtyTwoPendingAtMost) {
  std::vector<std::string> urls;
  for (int i = 0; i < 33; ++i) urls.push_back(file_url(doc("n" + std::to_string(i) + ".md")));
  // One event per file, so that the limit on pending tickets is what stops the 33rd, not the limit
  // on URLs in an event.
  for (const std::string& url : urls) open({url});
  const Json tickets = peek();
  // When the list is full the newcomer is dropped and the oldest ticket stays, as the names n0 to
  // n31 show.
  ASSERT_EQ(tickets.size(), 32u);
  EXPECT_EQ(tickets[0]["displayName"], "n0.md");
  EXPECT_EQ(tickets[31]["displayName"], "n31.md");
  // The dropped 33rd file sent no event and brought nothing forward.
  EXPECT_EQ(open_events(), 32u);
  EXPECT_EQ(app->present_requests(), 32);
  // A read frees a place.
  ASSERT_TRUE(read(tickets[0]["ticketId"]).ok());
  open({urls[32]});
  // The freed place is filled at the end: tickets are listed in the order they were made.
  EXPECT_EQ(peek().back()["displayName"], "n32.md");
}

TEST_F(MarkdownOpenTest, OnlyTheFirstThirtyTwoUrlsOfAnEventCount) {
  // 31 refused URLs, then nine good ones: the 32nd URL alone is looked at.
  std::vector<std::string> urls;
  for (int i = 0; i < 31; ++i) urls.push_back("file://server/x" + std::to_string(i) + ".md");
  for (int i = 0; i < 9; ++i) urls.push_back(file_url(doc("g" + std::to_string(i) + ".md")));
  open(urls);
  const Json tickets = peek();
  // Refused URLs use up the event's allowance too. Places 1 to 31 go to the refused ones, g0 is
  // the 32nd, and g1 to g8 are not considered.
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_EQ(tickets[0]["displayName"], "g0.md");

  // 40 good URLs in one event: 32 tickets.
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back(file_url(doc("m" + std::to_string(i) + ".md")));
  open(many);
  // g0.md is still pending, so 31 of the new files are enough to fill the list to 32.
  EXPECT_EQ(peek().size(), 32u);
}

TEST_F(MarkdownOpenTest, RefusedFilesGetNoTicketNorEvent) {
  const fs::path txt = doc("notes.txt");
  fs::create_directories(outside() / "sub");
  // The first two name files that exist on disk, so it is the host and the suffix that get them
  // refused, not a missing file. The path with `..` keeps it, since joining paths does not
  // normalise them.
  const std::string refused[] = {
      "file://remote.example" + doc("r.md").string(),
      file_url(txt),
      file_url(outside() / "bad\x01name.md"),
      file_url(outside() / "sub" / ".." / "up.md"),
      "https://example.com/a.md",
      "file:relative.md",
  };
  // Delivered one by one, so that a refused URL which did raise an event could not hide behind
  // another.
  for (const std::string& url : refused) open({url});
  EXPECT_EQ(peek(), Json::array());
  EXPECT_EQ(open_events(), 0u);
  EXPECT_EQ(app->present_requests(), 0);
  // A refused file among good ones: the good one alone gets a ticket.
  open({refused[1], file_url(doc("good.md"))});
  EXPECT_EQ(peek().size(), 1u);
  EXPECT_EQ(open_events(), 1u);
}

TEST_F(MarkdownOpenTest, ReadConsumesTheTicket) {
  const fs::path a = doc("Read me.md", "# Title\n\nbody ✓\n");
  open({file_url(a)});
  const std::string id = peek()[0]["ticketId"];
  std::string upper = id;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // The upper-case id is well formed but matches no ticket, as lookup compares the text exactly. A
  // string that is no UUID at all gets the separate `invalid` code.
  EXPECT_EQ(read(upper).code(), "markdown_open_ticket_expired");
  EXPECT_EQ(read("not-a-ticket").code(), "markdown_open_ticket_invalid");
  // The ticket is live and the id correct, so the window alone causes this refusal.
  EXPECT_EQ(read(id, "other").code(), "markdown_open_window_not_allowed");
  EXPECT_EQ(app->call("native_markdown_open_peek", Json::object(), "other").code(),
            "markdown_open_window_not_allowed");
  // An unknown field fails the whole request instead of being ignored, so a caller cannot slip in
  // a path beside the ticket.
  auto extra = app->call("native_markdown_open_read", Json{{"request", {{"ticketId", id}, {"path", "/etc/passwd"}}}});
  ASSERT_FALSE(extra.ok());
  // Only the start of the message is compared; the detail after the colon is left open.
  EXPECT_EQ(extra.code().rfind("invalid args `request` for command `native_markdown_open_read`: ", 0), 0u)
      << extra.code();
  EXPECT_EQ(peek().size(), 1u);  // none of these consumed it

  auto got = read(id);
  ASSERT_TRUE(got.ok()) << got.code();
  // The source id is the hash of the canonical path, not of the URL or the path as given.
  const std::string canonical = fs::canonical(a).string();
  // Comparing whole objects also catches added or missing fields. `version` is compared with
  // itself here because its value is not predictable; the next check asks only that it is not
  // empty.
  EXPECT_EQ(*got, (Json{{"body", "# Title\n\nbody ✓\n"},
                        {"displayName", "Read me.md"},
                        {"hash", orvane::sha256_hex("# Title\n\nbody ✓\n")},
                        {"managed", nullptr},
                        {"sourceId", orvane::sha256_hex(canonical)},
                        {"ticketId", id},
                        {"version", (*got)["version"]}}));
  EXPECT_FALSE((*got)["version"].get<std::string>().empty());
  EXPECT_EQ(read(id).code(), "markdown_open_ticket_expired");
  // Reading must leave the file on disk as it was.
  EXPECT_EQ(read_file(a), "# Title\n\nbody ✓\n");
}

TEST_F(MarkdownOpenTest, ReadRefusals) {
  fs::create_directories(outside() / "real");
  write_file(outside() / "real" / "linked-parent.md", "x");
  fs::create_directory_symlink(outside() / "real", outside() / "link");
  const fs::path target = doc("target.md");
  fs::create_symlink(target, outside() / "self-link.md");
  // Gives hard.md a second name. A file with more than one hard link is refused under either name,
  // as its content could be reached from elsewhere.
  fs::create_hard_link(doc("hard.md"), outside() / "hard2.md");
  const fs::path big = doc("big.md", std::string(2'000'001, 'a'));
  // Exactly 2,000,000 bytes is the largest accepted size; the file above has one byte more.
  const fs::path limit = doc("limit.md", std::string(2'000'000, 'a'));
  // The byte 0xE9 is an accented letter in Latin-1, but in UTF-8 it opens a three-byte sequence
  // that never comes.
  const fs::path latin1 = doc("latin1.md", "caf\xe9");
  struct Case {
    fs::path path;
    std::string code;  // empty: read
  };
  // Each of these gets a ticket, even gone.md, which does not exist: opening checks the form of
  // the path, and the state of the file is judged at the read.
  const Case cases[] = {
      {outside() / "link" / "linked-parent.md", "markdown_unsafe_directory"},
      {outside() / "self-link.md", "markdown_unsafe_file"},
      {outside() / "hard.md", "markdown_unsafe_file"},
      {big, "markdown_file_too_large"},
      {limit, ""},
      {latin1, "markdown_invalid_utf8"},
      {outside() / "gone.md", "markdown_missing"},
  };
  for (const Case& c : cases) {
    open({file_url(c.path)});
    const Json tickets = peek();
    // One ticket exactly, because the read in the previous round used up its own even when it
    // failed.
    ASSERT_EQ(tickets.size(), 1u) << c.path;
    auto got = read(tickets[0]["ticketId"]);
    if (c.code.empty()) {
      EXPECT_TRUE(got.ok()) << c.path << " " << got.code();
    } else {
      EXPECT_EQ(got.code(), c.code) << c.path;
    }
    EXPECT_EQ(peek(), Json::array()) << "consumed whatever the outcome";
  }
  // The oversized file was refused whole, not cut down to the limit.
  EXPECT_EQ(fs::file_size(big), 2'000'001u);
}

TEST_F(MarkdownOpenTest, ManagedInsideTheBoundFolder) {
  const std::string root = bind_default();
  ASSERT_FALSE(root.empty());
  const fs::path folder = documents() / "Orvane";
  fs::create_directories(folder / "Sub");
  write_file(folder / "Sub" / "inside.md", "inside");
  write_file(folder / "inside.markdown", "inside");
  write_file(outside() / "inside.md", "inside");

  // Opens and reads in one go, so no ticket is left over for the next call. It uses EXPECT and a
  // returned error because ASSERT leaves with a bare return, which a lambda that returns a value
  // cannot compile.
  auto read_path = [&](const fs::path& p) {
    open({file_url(p)});
    const Json tickets = peek();
    EXPECT_EQ(tickets.size(), 1u);
    return tickets.empty() ? Result<Json>::Error("no ticket") : read(tickets[0]["ticketId"]);
  };
  auto got = read_path(folder / "Sub" / "inside.md");
  ASSERT_TRUE(got.ok()) << got.code();
  // The path is relative to the bound folder, and `rootId` is the id that bind_default() returned.
  EXPECT_EQ((*got)["managed"], (Json{{"enabled", true}, {"path", "Sub/inside.md"}, {"rootId", root}}));

  ASSERT_TRUE(config("disable").ok());
  // Disabling does not unbind: the file is still recognised as managed, with `enabled` now false.
  got = read_path(folder / "Sub" / "inside.md");
  ASSERT_TRUE(got.ok()) << got.code();
  EXPECT_EQ((*got)["managed"], (Json{{"enabled", false}, {"path", "Sub/inside.md"}, {"rootId", root}}));

  // The `.markdown` suffix is enough for a ticket, but inside the bound folder the read refuses
  // it.
  EXPECT_EQ(read_path(folder / "inside.markdown").code(), "markdown_invalid_path");
  // The same name and content as a file in the bound folder, so the location alone decides
  // `managed`.
  got = read_path(outside() / "inside.md");
  ASSERT_TRUE(got.ok()) << got.code();
  EXPECT_TRUE((*got)["managed"].is_null());
}

// ---- Through orvane-cmd --------------------------------------------------------

std::string cmd_path() {
#ifdef ORVANE_CMD_PATH
  // The path set at build time wins over the environment variable. With neither, the result is
  // empty, which the tests of opened files check for first.
  return ORVANE_CMD_PATH;
#else
  const char* env = std::getenv("ORVANE_CMD");
  return env ? env : "";
#endif
}

// One orvane-cmd --stdio process with the --open URIs; HOME points into the
// temporary folder. Calls are written one at a time and answered in turn.
class CmdSession {
 public:
  CmdSession(const TempFolder& tmp, const std::vector<std::string>& urls, const std::string& window = "main",
             const std::map<std::string, std::string>& env = {}) {
    for (const char* dir : {"data", "config", "cache", "home"}) fs::create_directories(tmp.path() / dir);
    std::vector<std::string> args = {cmd_path(), "--no-load", "--window", window,
                                     "--data", (tmp.path() / "data").string(),
                                     "--config", (tmp.path() / "config").string(),
                                     "--cache", (tmp.path() / "cache").string()};
    // Each URI gets its own `--open`, but the program handles those of one launch as a single
    // event, as LimitsOfOneLaunch shows.
    for (const std::string& url : urls) args.insert(args.end(), {"--open", url});
    args.push_back("--stdio");
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("HOME", (tmp.path() / "home").c_str(), 1);
      // Applied after HOME, so an entry of `env` can override it. This runs in the child, and the
      // test process keeps its own environment.
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::vector<char*> argv;
      // The pointers refer into `args`, which must stay unchanged until execv. If execv fails, the
      // child leaves through _exit with 127, so it does not run on as a second copy of the tests.
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The child's ends are closed by now. Were the output's write end still open here, next()
    // would not see the end of the stream when the program exits.
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  ~CmdSession() { finish(); }

  // The answer line of one call; event lines meanwhile go to events().
  Json call(const std::string& command, const Json& args = Json::object()) {
    std::fputs((Json{{"cmd", command}, {"args", args}}.dump() + "\n").c_str(), to_);
    // Without the flush the request could stay in the buffer while next() waits for an answer to
    // it.
    std::fflush(to_);
    for (;;) {
      Json line = next();
      // Null means the program ended its output without answering.
      if (line.is_null()) return line;
      if (line.contains("event")) {
        events_.push_back(line);
        continue;
      }
      return line;
    }
  }
  Json peek() { return call("native_markdown_open_peek"); }
  Json read(const std::string& id) {
    return call("native_markdown_open_read", Json{{"request", {{"ticketId", id}}}});
  }
  // Ends the input; the exit status.
  int finish() {
    // Makes a second call harmless: the destructor runs this again after a test has already asked
    // for the status, and gets the stored one.
    if (pid_ <= 0) return status_;
    // Closing the input is what tells the program to stop, so it has to come before draining the
    // output. Draining in turn comes before waitpid, since a child blocked on a full pipe would
    // not exit, and it also picks up events sent after the last answer.
    std::fclose(to_);
    for (Json line = next(); !line.is_null(); line = next()) {
      if (line.contains("event")) events_.push_back(line);
    }
    std::fclose(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
    // -1 stands for an end by signal, so it cannot be mistaken for an exit code.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
  }
  const std::vector<Json>& events() const { return events_; }

 private:
  Json next() {
    std::string line;
    // Reads byte by byte up to the newline. An empty line gives null just as the end of the stream
    // does, so the protocol must not contain blank lines.
    for (int c = std::fgetc(from_); c != EOF && c != '\n'; c = std::fgetc(from_)) line.push_back(static_cast<char>(c));
    return line.empty() ? Json() : Json::parse(line);
  }
  pid_t pid_ = 0;
  int status_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  std::vector<Json> events_;
};

// Compared as a whole, so a failed answer must hold these two fields and nothing more.
Json failure(const std::string& code) { return Json{{"ok", false}, {"error", code}}; }

TEST(MarkdownOpenCmd, OpenedFilesBecomeTicketsReadOnce) {
  ASSERT_FALSE(cmd_path().empty());
  TempFolder tmp;
  fs::create_directories(tmp.path() / "files");
  const fs::path a = tmp.path() / "files" / "a.md";
  write_file(a, "from the desktop");
  write_file(tmp.path() / "files" / "x.txt", "text");
  // Five URIs, one ticket: the first two name the same file, and the others fail on the host, the
  // suffix and the `..` segment. That last path would lead to a.md if it were resolved, so it is
  // the spelling that is refused.
  CmdSession session(tmp, {file_url(a), "file://localhost" + a.string(), "file://server" + a.string(),
                           file_url(tmp.path() / "files" / "x.txt"), file_url(tmp.path() / "files" / "../files/a.md")});
  const Json peeked = session.peek();
  ASSERT_EQ(peeked["value"].size(), 1u) << peeked;
  EXPECT_EQ(peeked["value"][0]["displayName"], "a.md");
  const std::string id = peeked["value"][0]["ticketId"];
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  EXPECT_EQ(session.read(upper), failure("markdown_open_ticket_expired"));
  EXPECT_EQ(session.read("1234"), failure("markdown_open_ticket_invalid"));
  const Json extra = session.call("native_markdown_open_read", Json{{"request", {{"ticketId", id}, {"rootId", "r"}}}});
  EXPECT_EQ(extra["ok"], false);
  EXPECT_EQ(extra["error"].get<std::string>().rfind("invalid args `request` for command `native_markdown_open_read`", 0), 0u)
      << extra;
  const Json got = session.read(id);
  ASSERT_EQ(got["ok"], true) << got;
  EXPECT_EQ(got["value"]["body"], "from the desktop");
  EXPECT_EQ(got["value"]["ticketId"], id);
  EXPECT_EQ(got["value"]["sourceId"], orvane::sha256_hex(a.string()));
  EXPECT_TRUE(got["value"]["managed"].is_null());
  EXPECT_EQ(session.read(id), failure("markdown_open_ticket_expired"));
  EXPECT_EQ(session.peek()["value"], Json::array());
  // finish() has to run before events() is examined, because it collects the lines still in the
  // pipe.
  EXPECT_EQ(session.finish(), 0);
  // One launch gives one event, though two of its URIs were accepted.
  ASSERT_EQ(session.events().size(), 1u);
  EXPECT_EQ(session.events()[0],
            (Json{{"event", "orvane-markdown-open"}, {"window", "main"}, {"payload", {{"pending", true}}}}));
  EXPECT_EQ(read_file(a), "from the desktop");
}

TEST(MarkdownOpenCmd, LimitsOfOneLaunch) {
  ASSERT_FALSE(cmd_path().empty());
  TempFolder tmp;
  fs::create_directories(tmp.path() / "files");
  std::vector<std::string> urls;
  for (int i = 0; i < 40; ++i) {
    const fs::path p = tmp.path() / "files" / ("f" + std::to_string(i) + ".md");
    write_file(p, std::to_string(i));
    urls.push_back(file_url(p));
  }
  {
    // 33 files: 32 tickets, the first 32 in order.
    CmdSession session(tmp, std::vector<std::string>(urls.begin(), urls.begin() + 33));
    const Json tickets = session.peek()["value"];
    ASSERT_EQ(tickets.size(), 32u);
    EXPECT_EQ(tickets[31]["displayName"], "f31.md");
  }
  {
    // 31 refused URIs first: of the rest, only the 32nd URI is looked at.
    std::vector<std::string> mixed(31, "file://elsewhere/a.md");
    mixed.insert(mixed.end(), urls.begin(), urls.begin() + 9);
    CmdSession session(tmp, mixed);
    const Json tickets = session.peek()["value"];
    // Had each URI been its own event, all nine good files would have a ticket.
    ASSERT_EQ(tickets.size(), 1u);
    EXPECT_EQ(tickets[0]["displayName"], "f0.md");
  }
  {
    // Nothing acceptable: no ticket, no event.
    CmdSession session(tmp, {"file://elsewhere/a.md", "https://x/y.md", file_url(tmp.path() / "files" / "f\x02.md")});
    EXPECT_EQ(session.peek()["value"], Json::array());
    EXPECT_EQ(session.finish(), 0);
    EXPECT_TRUE(session.events().empty());
  }
  {
    CmdSession session(tmp, {urls[0]}, "other");
    EXPECT_EQ(session.peek(), failure("markdown_open_window_not_allowed"));
    // A well-formed id that was never issued. The window error, not the expired one, shows that
    // the window is checked before the ticket is looked up.
    EXPECT_EQ(session.read("0f8fad5b-d9cb-469f-a165-70867728950e"), failure("markdown_open_window_not_allowed"));
  }
}

// The default application for Markdown, on temporary XDG folders (the
// system's own entries are out of sight).
class DefaultHandlerCmd : public ::testing::Test {
 protected:
  DefaultHandlerCmd() {
    for (const char* dir : {"xdg-data/applications", "xdg-config", "xdg-sys-data", "xdg-sys-config"}) {
      fs::create_directories(tmp.path() / dir);
    }
    // All four variables are needed: the two HOME ones hold what the tests write, and the two DIRS
    // ones replace the system's search folders with empty ones.
    env = {{"XDG_DATA_HOME", (tmp.path() / "xdg-data").string()},
           {"XDG_CONFIG_HOME", (tmp.path() / "xdg-config").string()},
           {"XDG_DATA_DIRS", (tmp.path() / "xdg-sys-data").string()},
           {"XDG_CONFIG_DIRS", (tmp.path() / "xdg-sys-config").string()}};
    auto config = orvane::shell::parse_config(orvane::shell::builtin_config_text());
    // Empty if the built-in configuration does not parse.
    identifier = config ? config->identifier : "";
  }
  Json handler(CmdSession& session, const std::string& action) {
    return session.call("native_markdown_default_handler", Json{{"request", {{"action", action}}}});
  }
  // The file name and the Exec program are chosen separately, so a test can give the right name to
  // the wrong program.
  void entry(const std::string& name, const std::string& program) {
    write_file(tmp.path() / "xdg-data" / "applications" / (name + ".desktop"),
               "[Desktop Entry]\nType=Application\nName=Orvane\nExec=" + program +
                   " %U\nMimeType=text/markdown;\n");
  }
  fs::path mimeapps() const { return tmp.path() / "xdg-config" / "mimeapps.list"; }
  // `installed` is about the desktop entry's program and `isDefault` about the chosen handler; the
  // tests show them varying independently.
  Json answer(bool is_default, bool installed = false) {
    return Json{{"ok", true}, {"value", {{"isDefault", is_default}, {"supported", true}, {"installed", installed}}}};
  }

  TempFolder tmp;
  std::map<std::string, std::string> env;
  std::string identifier;
};

TEST_F(DefaultHandlerCmd, StatusAndRefusals) {
  ASSERT_FALSE(identifier.empty());
  CmdSession session(tmp, {}, "main", env);
  EXPECT_EQ(handler(session, "status"), answer(false));
  // Actions are matched exactly: other capitals, an empty string and an unknown word are all
  // refused alike.
  for (const std::string action : {"Set", "STATUS", "", "get"}) {
    EXPECT_EQ(handler(session, action), failure("markdown_invalid_action")) << action;
  }
  const Json extra = session.call("native_markdown_default_handler",
                                  Json{{"request", {{"action", "status"}, {"type", "text/plain"}}}});
  EXPECT_EQ(extra["error"].get<std::string>().rfind("invalid args `request` for command `native_markdown_default_handler`", 0),
            0u) << extra;
  // The build tree is no installed app: nothing is changed.
  EXPECT_EQ(handler(session, "set"), failure("markdown_default_handler_requires_installed_app"));
  // The refusal comes before any write, so not even an empty list is left behind.
  EXPECT_FALSE(fs::exists(mimeapps()));
  EXPECT_EQ(session.finish(), 0);

  CmdSession other(tmp, {}, "other", env);
  EXPECT_EQ(handler(other, "status"), failure("markdown_open_window_not_allowed"));
}

TEST_F(DefaultHandlerCmd, AnEntryOfAnotherProgramCannotBeSet) {
  // The name is the expected one, but Exec points to another program, so the entry does not count
  // as this app being installed.
  entry(identifier, "/bin/true");
  CmdSession session(tmp, {}, "main", env);
  EXPECT_EQ(handler(session, "status"), answer(false));
  EXPECT_EQ(handler(session, "set"), failure("markdown_default_handler_requires_installed_app"));
  EXPECT_FALSE(fs::exists(mimeapps()));
}

TEST_F(DefaultHandlerCmd, TheInstalledEntryBecomesTheDefault) {
  entry(identifier, cmd_path());
  {
    CmdSession session(tmp, {}, "main", env);
    // The entry already claims text/markdown, yet that alone does not make it the default; it
    // takes the `set` that follows.
    EXPECT_EQ(handler(session, "status"), answer(false, true));
    EXPECT_EQ(handler(session, "set"), answer(true, true));
    EXPECT_EQ(handler(session, "status"), answer(true, true));
  }
  const std::string list = read_file(mimeapps());
  EXPECT_NE(list.find("text/markdown=" + identifier + ".desktop"), std::string::npos) << list;
  // Only Markdown is taken over, not plain text as well.
  EXPECT_EQ(list.find("text/plain"), std::string::npos) << list;
  // A cross-check with the desktop's own tool, skipped where gio is absent. The XDG variables are
  // put in front of the command so that it looks at the same temporary folders.
  if (std::system("command -v gio >/dev/null 2>&1") == 0) {
    std::string command;
    for (const auto& [k, v] : env) command += k + "='" + v + "' ";
    command += "gio mime text/markdown > '" + (tmp.path() / "gio.out").string() + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_NE(read_file(tmp.path() / "gio.out").find("Default application for “text/markdown”: " + identifier + ".desktop"),
              std::string::npos)
        << read_file(tmp.path() / "gio.out");
  }
}

TEST_F(DefaultHandlerCmd, AQuotedExecWithASpaceNamesTheProgram) {
  // As an installer writes it for a folder with a space in its name.
  const fs::path linked = tmp.path() / "with space" / "orvane";
  fs::create_directories(linked.parent_path());
  // The entry names the link, not the binary. It must still be recognised as the running program,
  // which takes unquoting the Exec value and following the link.
  fs::create_symlink(cmd_path(), linked);
  entry(identifier, "\"" + linked.string() + "\"");
  CmdSession session(tmp, {}, "main", env);
  EXPECT_EQ(handler(session, "set"), answer(true, true));
  EXPECT_NE(read_file(mimeapps()).find("text/markdown=" + identifier + ".desktop"), std::string::npos);
}

TEST_F(DefaultHandlerCmd, TheDefaultIsRecognisedWhateverTheCase) {
  std::string upper = identifier;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The entry runs another program on purpose: the answer is default but not installed, so
  // recognising the default rests on the entry's name and not on its Exec line.
  entry(upper, "/bin/true");
  write_file(mimeapps(), "[Default Applications]\ntext/markdown=" + upper + ".desktop\n");
  CmdSession session(tmp, {}, "main", env);
  EXPECT_EQ(handler(session, "status"), answer(true));
}

}  // namespace
