// Recording sources through the real orvane-cmd on temporary data folders:
// adding (dialog, kinds, the same folder twice, links, the source limit),
// the index limits, what a scan lists and skips, rescans that keep ids
// without reading, walk limits, imports proven against the scan, and a FIFO
// in a recording's place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "../cmd_test_support.h"
#include "common/file_io.h"
#include "common/sha256.h"
#include "common/uuid.h"
#include "../markdown_store_test_support.h"
#include "recording/recording_sources.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane::markdown_test;
using orvane::cmd_test::have;
using orvane::cmd_test::Outcome;

// Sets a file's modification time `seconds_ago` before now.
void age(const fs::path& p, int seconds_ago) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto then = std::chrono::duration_cast<std::chrono::nanoseconds>(now) - std::chrono::seconds(seconds_ago);
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = then.count() / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = then.count() % 1'000'000'000;
  ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

void recording(const fs::path& p, const std::string& bytes, int seconds_ago = 120) {
  fs::create_directories(p.parent_path());
  write_file(p, bytes);
  age(p, seconds_ago);
}

class RecordingSourcesTest : public ::testing::Test {
 protected:
  RecordingSourcesTest() {
    for (const char* d : {"data", "config", "cache", "home", "src"}) fs::create_directories(tmp.path() / d);
  }
  fs::path media() const { return tmp.path() / "data" / "native-media"; }
  fs::path src() const { return tmp.path() / "src"; }
  fs::path home() const { return tmp.path() / "home"; }

  Outcome run(const std::string& command, const Json& args, std::map<std::string, std::string> env = {},
              std::vector<std::string> prefix = {}) {
    std::vector<std::string> argv = prefix;
    for (auto& a : orvane::cmd_test::profile_args(tmp.path())) argv.push_back(a);
    argv.insert(argv.end(), {command, args.dump()});
    env.emplace("HOME", home().string());
    return orvane::cmd_test::run_program(tmp.path(), argv, env);
  }
  Outcome call(const std::string& command, const Json& request, std::map<std::string, std::string> env = {}) {
    return run(command, Json{{"request", request}}, std::move(env));
  }
  Outcome add(const fs::path& folder, const std::string& kind = "folder") {
    return call("native_recording_sources_add", {{"kind", kind}}, {{"ORVANE_TEST_DIALOG", folder.string()}});
  }
  std::string added(const fs::path& folder) {
    Outcome o = add(folder);
    EXPECT_EQ(o.exit_status, 0) << o.err;
    return o.value()["sourceId"];
  }
  Outcome scan(const std::string& id) { return call("native_recording_sources_scan", {{"sourceId", id}}); }
  std::set<std::string> indexes() {
    std::set<std::string> out;
    for (const auto& n : names_in(media())) {
      if (n.ends_with(".source.json")) out.insert(n);
    }
    return out;
  }
  std::set<std::string> media_files() {
    std::set<std::string> out;
    for (const auto& n : names_in(media())) {
      if (n.ends_with(".bin")) out.insert(n);
    }
    return out;
  }
  // An index file written directly: `items` entries, padded with spaces to
  // `size` bytes when given.
  std::string index_file(std::size_t items, std::optional<std::size_t> size = std::nullopt) {
    const std::string id = orvane::uuid::new_v4();
    Json item = Json::object();
    nlohmann::ordered_json stored = {
        {"source", {{"sourceId", id}, {"kind", "folder"}, {"name", "src"}, {"createdAt", 1}}},
        {"directory", src().string()},
        {"items", nlohmann::ordered_json::array()}};
    for (std::size_t i = 0; i < items; ++i) {
      stored["items"].push_back({{"item",
                                  {{"itemId", orvane::uuid::new_v4()},
                                   {"name", "a.m4a"},
                                   {"mime", "audio/mp4"},
                                   {"byteLength", 1},
                                   {"modifiedAt", 1},
                                   {"sha256", std::string(64, '0')}}},
                                 {"path", (src() / ("gone" + std::to_string(i) + ".m4a")).string()},
                                 {"version", "0:0:0:0:0:0:0"}});
    }
    std::string text = stored.dump();
    if (size) text.resize(*size, ' ');
    fs::create_directories(media());
    write_file(media() / (id + ".source.json"), text);
    return id;
  }

  TempFolder tmp;
};

TEST_F(RecordingSourcesTest, AddingFolders) {
  fs::create_directories(src() / "Meetings");
  for (const char* kind : {"Folder", "voice_memos"}) {
    Outcome refused = add(src() / "Meetings", kind);
    EXPECT_EQ(refused.error(), "invalid_recording_source_kind") << kind;
    EXPECT_TRUE(refused.dialogs().empty());
  }
  Outcome cancelled = call("native_recording_sources_add", {{"kind", "folder"}}, {{"ORVANE_TEST_DIALOG", "cancel"}});
  EXPECT_EQ(cancelled.out, "null\n");
  ASSERT_EQ(cancelled.dialogs().size(), 1u);
  EXPECT_EQ(cancelled.dialogs()[0],
            (Json{{"title", "授权只读扫描此录音文件夹（不会删除原件）"}, {"name", nullptr}, {"folder", nullptr}}));
  EXPECT_TRUE(indexes().empty());

  Outcome first = add(src() / "Meetings");
  ASSERT_EQ(first.exit_status, 0) << first.err;
  // Keys sorted.
  EXPECT_TRUE(first.out.starts_with("{\"createdAt\":")) << first.out;
  EXPECT_NE(first.out.find("\"kind\":\"folder\",\"name\":\"Meetings\",\"sourceId\":"), std::string::npos);
  Outcome again = add(src().string() + "/Meetings/", "voiceMemos");
  EXPECT_EQ(again.value(), first.value());
  EXPECT_EQ(indexes().size(), 1u);

  fs::create_directory_symlink(src() / "Meetings", src() / "link");
  EXPECT_EQ(add(src() / "link").error(), "recording_source_symlink_rejected");
  write_file(src() / "file.m4a", "x");
  EXPECT_EQ(add(src() / "file.m4a").error(), "recording_source_not_directory");
  Outcome listed = run("native_recording_sources_list", Json::object());
  EXPECT_EQ(listed.value(), Json::array({first.value()}));
}

TEST_F(RecordingSourcesTest, TheTwentyFirstSourceIsRefused) {
  // An index that cannot be read neither counts nor is listed.
  fs::create_directories(media());
  write_file(media() / (orvane::uuid::new_v4() + ".source.json"), "{");
  for (int i = 0; i < 20; ++i) {
    fs::create_directories(src() / std::to_string(i));
    ASSERT_EQ(add(src() / std::to_string(i)).exit_status, 0) << i;
  }
  fs::create_directories(src() / "20");
  EXPECT_EQ(add(src() / "20").error(), "recording_source_limit");
  Outcome listed = run("native_recording_sources_list", Json::object());
  ASSERT_EQ(listed.value().size(), 20u);
  for (std::size_t i = 1; i < 20; ++i) {
    EXPECT_LE(listed.value()[i - 1]["createdAt"], listed.value()[i]["createdAt"]);
  }
}

TEST_F(RecordingSourcesTest, IndexLimits) {
  struct Case {
    std::size_t items;
    std::optional<std::size_t> size;
    std::string error;  // empty: the scan runs
  };
  for (const Case& c : std::vector<Case>{{0, 16'777'216, ""},
                                         {0, 16'777'217, "invalid_recording_source"},
                                         {2000, std::nullopt, ""},
                                         {2001, std::nullopt, "invalid_recording_source"}}) {
    const std::string id = index_file(c.items, c.size);
    Outcome o = scan(id);
    EXPECT_EQ(o.error(), c.error) << c.items << " " << c.size.value_or(0);
    fs::remove(media() / (id + ".source.json"));
  }
  const std::string broken = orvane::uuid::new_v4();
  write_file(media() / (broken + ".source.json"), "{\"source\":");
  EXPECT_EQ(scan(broken).error(), "recording_source_unavailable");
  EXPECT_EQ(call("native_recording_sources_remove", {{"sourceId", broken}}).error(), "recording_source_unavailable");
  EXPECT_TRUE(fs::exists(media() / (broken + ".source.json")));
  const std::string gone = orvane::uuid::new_v4();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(call("native_recording_sources_remove", {{"sourceId", gone}}).value(), (Json{{"removed", true}}));
  }
}

TEST_F(RecordingSourcesTest, IdChecks) {
  const std::string good = "00000000-0000-4000-8000-000000000000";
  struct Case {
    std::string command;
    Json request;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"native_recording_sources_import", {{"sourceId", good}, {"itemId", "x"}}, "invalid_recording_source_item"},
           {"native_recording_sources_import", {{"sourceId", "x"}, {"itemId", good}}, "invalid_recording_source_item"},
           {"native_recording_sources_import", {{"sourceId", good}, {"itemId", good}}, "recording_source_unavailable"},
           {"native_recording_sources_scan", {{"sourceId", "00000000-0000-4000-8000-00000000000A"}},
            "invalid_recording_source_id"},
           {"native_recording_sources_remove", {{"sourceId", ""}}, "invalid_recording_source_id"},
       }) {
    EXPECT_EQ(call(c.command, c.request).error(), c.error) << c.request;
  }
}

TEST_F(RecordingSourcesTest, WhatAScanListsAndSkips) {
  recording(src() / "a.M4A", "aaaa");
  recording(src() / "sub" / "b.m4a", "bbbb");
  recording(src() / ".m4a", "hidden");
  recording(src() / "notes.txt", "text");
  recording(src() / "empty.wav", "");
  recording(src() / "recent.mp3", "recent", 20);
  recording(src() / "settled.mp3", "settled", 30);
  ASSERT_EQ(::mkfifo((src() / "pipe.ogg").c_str(), 0600), 0);
  fs::create_symlink(src() / "a.M4A", src() / "link.m4a");
  const std::string id = added(src());
  Outcome first = scan(id);
  ASSERT_EQ(first.exit_status, 0) << first.err;
  const Json result = first.value();
  std::map<std::string, Json> by_name;
  for (const Json& item : result["items"]) by_name[item["name"]] = item;
  EXPECT_EQ(by_name.size(), 3u) << result;
  ASSERT_TRUE(by_name.count("a.M4A"));
  EXPECT_EQ(by_name["a.M4A"]["mime"], "audio/mp4");
  EXPECT_EQ(by_name["a.M4A"]["sha256"], orvane::sha256_hex("aaaa"));
  EXPECT_EQ(by_name["a.M4A"]["byteLength"], 4);
  EXPECT_TRUE(by_name.count("b.m4a"));
  EXPECT_EQ(by_name["settled.mp3"]["mime"], "audio/mpeg");
  // empty.wav, recent.mp3, the FIFO and the link.
  EXPECT_EQ(result["skipped"], 4);
  EXPECT_EQ(result["truncated"], false);
  EXPECT_EQ(result["sourceId"], id);
  EXPECT_TRUE(first.out.starts_with("{\"items\":[{\"byteLength\":")) << first.out;

  // Unchanged files keep their ids and are not opened again (recent.mp3 is
  // made new again: the traced run may come long after the first).
  age(src() / "recent.mp3", 0);
  std::vector<std::string> prefix;
  const fs::path trace = tmp.path() / "trace";
  if (have("strace")) prefix = {"strace", "-f", "-qq", "-e", "trace=open,openat", "-o", trace.string()};
  Outcome second = run("native_recording_sources_scan", Json{{"request", {{"sourceId", id}}}},
                       {{"LSAN_OPTIONS", "detect_leaks=0"}}, prefix);
  ASSERT_EQ(second.exit_status, 0) << second.err;
  EXPECT_EQ(second.value()["items"], result["items"]);
  if (!prefix.empty()) {
    const std::string calls = read_file(trace);
    EXPECT_EQ(calls.find("a.M4A"), std::string::npos);
    EXPECT_EQ(calls.find("b.m4a"), std::string::npos);
  }
  // A touched file gets a new id.
  age(src() / "a.M4A", 60);
  Json third = scan(id).value();
  for (const Json& item : third["items"]) {
    if (item["name"] == "a.M4A") {
      EXPECT_NE(item["itemId"], by_name["a.M4A"]["itemId"]);
    }
    if (item["name"] == "b.m4a") {
      EXPECT_EQ(item["itemId"], by_name["b.m4a"]["itemId"]);
    }
  }
  // Nothing in the source folder was changed.
  EXPECT_EQ(read_file(src() / "a.M4A"), "aaaa");
}

TEST_F(RecordingSourcesTest, WalkLimits) {
  fs::path deep = src() / "deep";
  for (int level = 1; level <= 8; ++level) deep /= "d" + std::to_string(level);
  recording(deep / "eight.m4a", "8");
  fs::create_directories(deep / "d9");
  recording(deep / "d9" / "nine.m4a", "9");
  const std::string id = added(src() / "deep");
  Json result = scan(id).value();
  ASSERT_EQ(result["items"].size(), 1u) << result;
  EXPECT_EQ(result["items"][0]["name"], "eight.m4a");
  EXPECT_EQ(result["skipped"], 1);
  EXPECT_EQ(result["truncated"], true);

  fs::create_directories(src() / "wide");
  for (int i = 0; i < 5001; ++i) write_file(src() / "wide" / (std::to_string(i) + ".txt"), "");
  Json wide = scan(added(src() / "wide")).value();
  EXPECT_EQ(wide["truncated"], true);
  fs::remove(src() / "wide" / "0.txt");
  Json fits = scan(call("native_recording_sources_add", {{"kind", "folder"}},
                        {{"ORVANE_TEST_DIALOG", (src() / "wide").string()}})
                       .value()["sourceId"])
                  .value();
  EXPECT_EQ(fits["truncated"], false);
}

TEST_F(RecordingSourcesTest, OneOddEntryIsSkippedAndNamedAndTheScanGoesOn) {
  recording(src() / "odd" / "kept.m4a", "kept");
  recording(src() / "odd" / "\xff\xfe talk.m4a", "not utf-8");
  fs::create_directories(src() / "odd" / "\xfe folder");
  recording(src() / "odd" / "\xfe folder" / "inside.m4a", "inside");
  recording(src() / "odd" / "locked" / "hidden.m4a", "hidden");
  ::chmod((src() / "odd" / "locked").c_str(), 0);
  // Dated before 1970 (a camera whose clock was never set, a copy that lost its date).
  recording(src() / "odd" / "old.m4a", "old");
  {
    struct timespec times[2] = {{-86'400 * 200, 0}, {-86'400 * 200, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (src() / "odd" / "old.m4a").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    struct stat st {};
    ASSERT_EQ(::stat((src() / "odd" / "old.m4a").c_str(), &st), 0);
    ASSERT_LT(st.st_mtim.tv_sec, 0);
  }
  const std::string id = added(src() / "odd");
  // Root reads any folder: the scan runs without that power.
  std::vector<std::string> prefix;
  if (::geteuid() == 0) {
    ASSERT_TRUE(have("setpriv"));
    prefix = {"setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"};
  }
  Outcome o =
      run("native_recording_sources_scan", Json{{"request", {{"sourceId", id}}}}, {}, prefix);
  ::chmod((src() / "odd" / "locked").c_str(), 0700);
  ASSERT_EQ(o.exit_status, 0) << o.err;
  const Json result = o.value();
  ASSERT_EQ(result["items"].size(), 1u) << result;
  EXPECT_EQ(result["items"][0]["name"], "kept.m4a");
  EXPECT_EQ(result["skipped"], 4);
  std::set<std::string> named;
  for (const Json& n : result["skippedNames"]) named.insert(n);
  EXPECT_EQ(named, (std::set<std::string>{"locked", "\uFFFD folder", "\uFFFD\uFFFD talk.m4a", "old.m4a"}))
      << result;
  EXPECT_EQ(result["truncated"], false);
  // The index was written, and the next scan keeps the item's id.
  Json again = scan(id).value();
  ASSERT_EQ(again["items"].size(), 2u) << again;
  EXPECT_EQ(again["skipped"], 3) << again;
}

TEST_F(RecordingSourcesTest, ImportIsProvenAgainstTheScan) {
  recording(src() / "talk.m4a", "spoken words");
  recording(src() / "edited.m4a", "first take");
  const std::string id = added(src());
  std::map<std::string, std::string> ids;
  const Json scanned = scan(id).value();
  for (const Json& item : scanned["items"]) ids[item["name"]] = item["itemId"];
  Outcome imported = call("native_recording_sources_import", {{"sourceId", id}, {"itemId", ids["talk.m4a"]}});
  ASSERT_EQ(imported.exit_status, 0) << imported.err;
  EXPECT_EQ(imported.value()["name"], "talk.m4a");
  EXPECT_EQ(imported.value()["mime"], "audio/mp4");
  EXPECT_EQ(read_file(media() / (imported.value()["handle"].get<std::string>() + ".bin")), "spoken words");

  recording(src() / "edited.m4a", "second take");
  const auto before = media_files();
  Outcome changed = call("native_recording_sources_import", {{"sourceId", id}, {"itemId", ids["edited.m4a"]}});
  EXPECT_EQ(changed.error(), "recording_source_changed");
  EXPECT_EQ(media_files(), before);
  EXPECT_EQ(call("native_recording_sources_import", {{"sourceId", id}, {"itemId", orvane::uuid::new_v4()}}).error(),
            "recording_source_item_not_found");
}

TEST_F(RecordingSourcesTest, VoiceMemosStartFolder) {
  const auto locations = orvane::recording_sources::voice_memos_locations(home().string());
  auto start = [&] {
    Outcome o = call("native_recording_sources_add", {{"kind", "voiceMemos"}}, {{"ORVANE_TEST_DIALOG", "cancel"}});
    EXPECT_EQ(o.out, "null\n");
    EXPECT_EQ(o.dialogs().size(), 1u);
    EXPECT_EQ(o.dialogs()[0]["title"], "授权语音备忘录录音目录；也可选择导出的录音文件夹");
    return o.dialogs()[0]["folder"];
  };
  EXPECT_EQ(start(), locations[0]);
  fs::create_directories(locations[1]);
  EXPECT_EQ(start(), locations[1]);
  fs::create_directories(locations[0]);
  EXPECT_EQ(start(), locations[0]);
  Outcome no_home = call("native_recording_sources_add", {{"kind", "voiceMemos"}},
                         {{"ORVANE_TEST_DIALOG", "cancel"}, {"HOME", ""}});
  EXPECT_EQ(no_home.error(), "recording_source_home_unavailable");
  EXPECT_TRUE(no_home.dialogs().empty());
}

// A FIFO where a scanned file was is refused at once rather than waited on.
TEST(RecordingSourceHash, AFifoIsRefusedWithoutBlocking) {
  TempFolder tmp;
  const fs::path fifo = tmp.path() / "rec.m4a";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct stat st {};
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  auto digest = orvane::recording_sources::hash(fifo.string(), orvane::file_io::version_string(st));
  EXPECT_EQ(digest.code(), "recording_source_unavailable");
  write_file(tmp.path() / "a.wav", "abc");
  ASSERT_EQ(::stat((tmp.path() / "a.wav").c_str(), &st), 0);
  EXPECT_EQ(*orvane::recording_sources::hash((tmp.path() / "a.wav").string(), orvane::file_io::version_string(st)),
            orvane::sha256_hex("abc"));
  EXPECT_EQ(orvane::recording_sources::hash((tmp.path() / "a.wav").string(), "1:2:3:4:5:6:7").code(),
            "recording_source_changed");
}

}  // namespace
