// Showing a note's file in the file manager: the note's liveness and file
// from the real client database, the file checked against the recorded
// version, and the file manager reached over the session bus (replaced
// here by a recorder, and absent for the failure case).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include <condition_variable>
#include <thread>

#include <memory>
#include <mutex>
#include <vector>

#include "markdown/markdown_store.h"
#include "../markdown_store_test_support.h"
#include "platform/desktop.h"
#include "shell/client_database.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane::markdown_test;
using orvane::Result;
using orvane::Status;

// Each test gets its own temporary home, data and config folders with an app over them. `index` is
// the test's copy of the stored record: a change to it has no effect on a reveal until save_index
// has run.
class MarkdownRevealTest : public ::testing::Test {
 protected:
  MarkdownRevealTest() {
    fs::create_directories(tmp.path() / "home" / "Documents");
    fs::create_directories(tmp.path() / "config");
    orvane::shell::AppPaths paths;
    paths.data_dir = (tmp.path() / "data").string();
    paths.config_dir = (tmp.path() / "config").string();
    paths.cache_dir = (tmp.path() / "cache").string();
    paths.home_dir = (tmp.path() / "home").string();
    paths.documents_dir = (tmp.path() / "home" / "Documents").string();
    app = make_app(paths);
    // The recorder captures `this`, so the destructor has to take it out again; left installed, it
    // would write into a destroyed fixture.
    orvane::platform::set_item_revealer([this](const std::string& path) {
      std::lock_guard lock(mutex);
      revealed.push_back(path);
      return Status::Ok();
    });
  }
  ~MarkdownRevealTest() override { orvane::platform::set_item_revealer(nullptr); }

  Result<Json> call(const std::string& command, Json request) {
    return app->call(command, Json{{"request", std::move(request)}});
  }
  Result<Json> reveal(const std::string& note_id) { return call("native_markdown_reveal_note", {{"noteId", note_id}}); }
  // ASSERT_TRUE returns from this helper alone: a failed statement fails the test, but the caller
  // runs on.
  void sql(const std::string& query, Json values) {
    auto r = app->call("plugin:sql|execute",
                       Json{{"db", orvane::shell::kClientDatabaseUrl}, {"query", query}, {"values", values}});
    ASSERT_TRUE(r.ok()) << r.code();
  }
  void load() {
    auto r = app->call("plugin:sql|load", Json{{"db", orvane::shell::kClientDatabaseUrl}});
    ASSERT_TRUE(r.ok()) << r.code();
  }
  // Binds the default folder and returns its root id. ASSERT cannot be used in a function that
  // returns a value, so a failure is recorded with EXPECT and the id comes back empty.
  std::string bind() {
    auto r = call("native_markdown_config", {{"action", "use-default"}});
    EXPECT_TRUE(r.ok()) << r.code();
    return r ? (*r)["rootId"].get<std::string>() : "";
  }
  // A note mirrored to `path` (written through the store, so the index
  // records the version the store answered).
  std::string mirrored(const std::string& root, const std::string& id, const std::string& path) {
    // A null expectedHash asks for a new file, so the same path cannot be mirrored twice.
    auto w = call("native_markdown_write",
                  {{"rootId", root}, {"path", path}, {"body", "# " + id}, {"expectedHash", nullptr}});
    EXPECT_TRUE(w.ok()) << w.code();
    // A reveal needs both parts: the row, with no deletion time, makes the note live, and the
    // index entry below leads to its file.
    sql("INSERT INTO notes (id, body, created_at, updated_at) VALUES ($1, $2, 1, 1)", {id, "# " + id});
    index["entries"][id] = {{"path", path}, {"version", w ? (*w)["version"] : Json("")}};
    save_index(root);
    return w ? (*w)["version"].get<std::string>() : "";
  }
  void save_index(const std::string& root) {
    sql("INSERT OR REPLACE INTO meta (key, value_json) VALUES ($1, $2)", {"markdownFileIndex:" + root, index.dump()});
  }
  fs::path folder() const { return tmp.path() / "home" / "Documents" / "Orvane"; }

  // Declared before `app` so that it outlives it: members are destroyed in reverse order, and the
  // app goes while its folders still exist.
  TempFolder tmp;
  std::unique_ptr<orvane::shell::HeadlessApp> app;
  Json index{{"version", 1}, {"entries", Json::object()}};
  std::mutex mutex;
  std::vector<std::string> revealed;
};

TEST_F(MarkdownRevealTest, RevealsTheRecordedFileOnly) {
  // Neither a folder nor the database is there yet, and the folder is what gets reported. Once
  // bound, the database becomes the reason, so bind() has to come before load() here.
  EXPECT_EQ(reveal("n1").code(), "markdown_disabled");
  const std::string root = bind();
  EXPECT_EQ(reveal("n1").code(), "markdown_note_database_not_loaded");
  load();
  mirrored(root, "n1", "Sub/One.md");
  auto r = reveal("n1");
  ASSERT_TRUE(r.ok()) << r.code();
  EXPECT_EQ(*r, (Json{{"revealed", true}}));
  ASSERT_EQ(revealed.size(), 1u);
  EXPECT_EQ(revealed[0], (folder() / "Sub" / "One.md").string());

  // A paused folder still reveals.
  ASSERT_TRUE(call("native_markdown_config", {{"action", "disable"}}).ok());
  EXPECT_TRUE(reveal("n1").ok());
  EXPECT_EQ(revealed.size(), 2u);
}

TEST_F(MarkdownRevealTest, Refusals) {
  const std::string root = bind();
  load();
  mirrored(root, "alive", "alive.md");
  mirrored(root, "trashed-note", "trashed-note.md");
  // File and index entry stay as they were; the row alone makes the note unavailable.
  sql("UPDATE notes SET deleted_at = 5 WHERE id = $1", {"trashed-note"});
  mirrored(root, "missing", "missing.md");
  index["entries"]["missing"]["missingSince"] = 12;
  mirrored(root, "in-trash", "in-trash.md");
  index["entries"]["in-trash"]["trashed"] = true;
  mirrored(root, "edited", "edited.md");
  mirrored(root, "hidden", "hidden.md");
  // The store wrote the file to a plain path, and only the recorded path is changed. The reveal
  // therefore has to check the path it finds in the index.
  index["entries"]["hidden"]["path"] = ".hidden/hidden.md";
  mirrored(root, "deep", "deep.md");
  // Thirteen folders and the file name make 14 parts, one more than a path may have.
  index["entries"]["deep"]["path"] = "a/b/c/d/e/f/g/h/i/j/k/l/m/deep.md";
  mirrored(root, "unmapped", "unmapped.md");
  index["entries"].erase("unmapped");
  // mirrored() saves the index each time, so the earlier edits are already stored; this call
  // stores the removal of `unmapped`.
  save_index(root);
  // Edited by another program after the engine's last pass.
  write_file(folder() / "edited.md", "changed elsewhere, longer than before");

  struct Case {
    std::string id;
    std::string code;
  };
  // An id may have 128 bytes, so 129 are refused. The id with the zero byte is built with its
  // length, 3, because a plain literal would end at the zero.
  const Case cases[] = {
      {"trashed-note", "markdown_note_unavailable"},
      {"no-such-note", "markdown_note_unavailable"},
      {"missing", "markdown_note_not_mapped"},
      {"in-trash", "markdown_note_not_mapped"},
      {"unmapped", "markdown_note_not_mapped"},
      {"edited", "markdown_changed"},
      {"hidden", "markdown_invalid_path"},
      {"deep", "markdown_invalid_path"},
      {std::string(129, 'n'), "markdown_invalid_note"},
      {std::string("a\0b", 3), "markdown_invalid_note"},
      {"", "markdown_invalid_note"},
  };
  for (const Case& c : cases) EXPECT_EQ(reveal(c.id).code(), c.code) << c.id;
  EXPECT_TRUE(revealed.empty());
  EXPECT_TRUE(fs::exists(folder() / "trashed-note.md"));

  // An extra field is an argument error even for a note that could be revealed. rfind from
  // position 0 compares the start of the message only.
  auto extra = call("native_markdown_reveal_note", {{"noteId", "alive"}, {"rootId", root}});
  EXPECT_EQ(extra.code().rfind("invalid args `request` for command `native_markdown_reveal_note`", 0), 0u)
      << extra.code();
  EXPECT_TRUE(reveal(std::string(128, 'n')).code() == "markdown_note_unavailable");

  // The index record itself must be well formed.
  for (const std::string bad : {"not json", "[]", R"({"version":2,"entries":{}})", R"({"version":1,"entries":[]})"}) {
    // Broken JSON, a wrong top-level type, another version and an array of entries all end as a
    // note without a mapping, not as a parse error.
    sql("INSERT OR REPLACE INTO meta (key, value_json) VALUES ($1, $2)", {"markdownFileIndex:" + root, bad});
    EXPECT_EQ(reveal("alive").code(), "markdown_note_not_mapped") << bad;
  }
}

// A file manager owning org.freedesktop.FileManager1 on the test's session
// bus, from its own thread; it records the URIs of every ShowItems call.
class FakeFileManager {
 public:
  // Returns once the serving thread has the name or has failed, so a reveal made afterwards cannot
  // come too early.
  FakeFileManager() {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return state_ != State::Starting; });
  }
  ~FakeFileManager() {
    // The quit is handed to the loop's own context, which runs it on the serving thread. With
    // loop_ null, serve() ends by itself and the join is enough.
    if (loop_) g_main_context_invoke(context_, +[](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      }, loop_);
    thread_.join();
  }
  bool owned() {
    std::lock_guard lock(mutex_);
    return state_ == State::Owned;
  }
  std::vector<std::string> uris() {
    std::lock_guard lock(mutex_);
    return uris_;
  }

 private:
  enum class State { Starting, Owned, Failed };
  void set(State s) {
    std::lock_guard lock(mutex_);
    // The first answer is final. GLib can report the name as lost later on, and that must not turn
    // Owned into Failed.
    if (state_ == State::Starting) state_ = s;
    ready_.notify_all();
  }
  void serve() {
    context_ = g_main_context_new();
    // GDBus delivers method calls and name callbacks to the context that is the thread's default
    // at registration. Without this line they would go to the global context, which nothing here
    // runs, and the constructor would wait forever.
    g_main_context_push_thread_default(context_);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    static const char kXml[] =
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface></node>";
    GDBusNodeInfo* node = bus ? g_dbus_node_info_new_for_xml(kXml, nullptr) : nullptr;
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
            GDBusMethodInvocation* invocation, gpointer self) {
          auto* fm = static_cast<FakeFileManager*>(self);
          GVariantIter* iter = nullptr;
          const gchar* startup = nullptr;
          // `as` gives an iterator that has to be freed below; `&s` borrows the string from
          // params, so it is not freed.
          g_variant_get(params, "(as&s)", &iter, &startup);
          const gchar* uri = nullptr;
          {
            std::lock_guard lock(fm->mutex_);
            while (g_variant_iter_loop(iter, "&s", &uri)) fm->uris_.emplace_back(uri);
          }
          g_variant_iter_free(iter);
          // ShowItems has no results, so null makes an empty reply. Without it, a caller waiting
          // for the answer would run into its timeout.
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {}};
    // Registered before the name is requested, so that whoever sees the name on the bus finds the
    // method behind it.
    guint object = node ? g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1",
                                                            node->interfaces[0], &vtable, this, nullptr, nullptr)
                        : 0;
    guint name = 0;
    if (object) {
      // DO_NOT_QUEUE turns a name that is already taken into a failure instead of a wait. The
      // callbacks run from the loop started below, so loop_ is set before either of them reports a
      // state.
      name = g_bus_own_name_on_connection(
          bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
          +[](GDBusConnection*, const gchar*, gpointer self) { static_cast<FakeFileManager*>(self)->set(State::Owned); },
          +[](GDBusConnection*, const gchar*, gpointer self) { static_cast<FakeFileManager*>(self)->set(State::Failed); },
          this, nullptr);
      loop_ = g_main_loop_new(context_, FALSE);
      g_main_loop_run(loop_);
      g_main_loop_unref(loop_);
    } else {
      set(State::Failed);
    }
    // The session connection is shared in the process and can outlive this object. Name and object
    // are given back explicitly, or a later call would reach a destroyed `this`.
    if (name) g_bus_unown_name(name);
    if (object) g_dbus_connection_unregister_object(bus, object);
    if (node) g_dbus_node_info_unref(node);
    if (bus) g_object_unref(bus);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  // Guards state_ and uris_. The serving thread writes context_ and loop_ before it reports a
  // state, and the constructor has waited for that state.
  std::mutex mutex_;
  std::condition_variable ready_;
  State state_ = State::Starting;
  std::vector<std::string> uris_;
};

// One test for both, as the tests of a run share one session bus.
TEST_F(MarkdownRevealTest, TheFileManagerOnTheBus) {
  // The sanitized pass runs without a session bus; the main pass runs under
  // dbus-run-session and covers this.
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
  const std::string root = bind();
  load();
  mirrored(root, "n1", "Sub dir/Ünïcode note.md");
  orvane::platform::set_item_revealer(nullptr);
  // No file manager on the bus.
  EXPECT_EQ(reveal("n1").code(), "markdown_reveal_failed");

  FakeFileManager manager;
  ASSERT_TRUE(manager.owned()) << "no session bus to own the name on";
  auto r = reveal("n1");
  ASSERT_TRUE(r.ok()) << r.code();
  // GIO builds the expected URI from the same path, so the escapes of the non-ASCII letters need
  // not be spelled out; the check for Sub%20dir shows that escaping took place at all.
  GFile* file = g_file_new_for_path((folder() / "Sub dir" / "Ünïcode note.md").c_str());
  char* uri = g_file_get_uri(file);
  EXPECT_EQ(manager.uris(), std::vector<std::string>{uri});
  EXPECT_NE(std::string(uri).find("Sub%20dir"), std::string::npos) << uri;
  g_free(uri);
  g_object_unref(file);
}

TEST(MappedNoteFile, AcceptanceRules) {
  auto entry = [](Json e) { return Json{{"version", 1}, {"entries", {{"n", e}}}}.dump(); };
  struct Case {
    std::string json;
    bool ok;
  };
  // A trashed value of 0 does not pass for false, nor a version of 1.0 for 1. Paths of 1,024 bytes
  // and versions of 512 are the longest accepted. The long path has no `.md`, so the path rules
  // are not applied at this stage.
  const Case cases[] = {
      {entry({{"path", "a.md"}, {"version", "v"}}), true},
      {entry({{"path", "a.md"}, {"version", "v"}, {"trashed", false}, {"missingSince", nullptr}}), true},
      {entry({{"path", "a.md"}, {"version", "v"}, {"trashed", true}}), false},
      {entry({{"path", "a.md"}, {"version", "v"}, {"trashed", 0}}), false},
      {entry({{"path", "a.md"}, {"version", "v"}, {"missingSince", 1}}), false},
      {entry({{"path", ""}, {"version", "v"}}), false},
      {entry({{"path", std::string(1025, 'a')}, {"version", "v"}}), false},
      {entry({{"path", std::string(1024, 'a')}, {"version", std::string(512, 'v')}}), true},
      {entry({{"path", "a.md"}, {"version", std::string(513, 'v')}}), false},
      {entry({{"path", "a.md"}}), false},
      {entry("string"), false},
      {R"({"version":1.0,"entries":{"n":{"path":"a.md","version":"v"}}})", false},
  };
  for (const Case& c : cases) {
    auto r = orvane::markdown_store::mapped_note_file(c.json, "n");
    EXPECT_EQ(r.ok(), c.ok) << c.json.substr(0, 80);
    if (!c.ok) {
      EXPECT_EQ(r.code(), "markdown_note_not_mapped");
    }
  }
  EXPECT_EQ(orvane::markdown_store::mapped_note_file(entry({{"path", "a.md"}, {"version", "v"}}), "").code(),
            "markdown_invalid_note");
  // Path and version are those of the first accepted case; the padding takes the text as a whole
  // over 4 MiB.
  std::string big = entry({{"path", "a.md"}, {"version", "v"}, {"pad", std::string(4194304, 'x')}});
  EXPECT_EQ(orvane::markdown_store::mapped_note_file(big, "n").code(), "markdown_note_not_mapped");
}

}  // namespace
