// The recorder through the real orvane-cmd on temporary data folders: the
// manifest store's checks, start-up recovery and the recording lock, the
// recording commands' checks, recordings of a live test tone (pause and
// resume, a kill in the middle), and meeting photos converted by libvips.
// Refused requests must leave every stored file as it was.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "../cmd_test_support.h"
#include "../photo_fixtures.h"
#include "common/uuid.h"
#include "configure.h"
#include "recording/recorder.h"
#include "../markdown_store_test_support.h"
#include "platform/audio_recorder.h"
#include "platform/main_loop.h"
#include "recording/recording_bridge.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane::markdown_test;
using orvane::cmd_test::have;
using orvane::cmd_test::Outcome;
using OJson = nlohmann::ordered_json;
using orvane::photo_fixtures::bmp_halves;
using orvane::photo_fixtures::literal_gif;
using orvane::photo_fixtures::one_colour_gif;

constexpr char kStartupText[] = "录音在退出或系统中断前未完成；本地文件已保留，可导出检查";
constexpr char kPhotoTitle[] = "选择会议图片（仅使用这张图片，不读取整个相册）";

// Output of a program run to its end.
std::string capture(const std::string& command_line) {
  std::string out;
  if (FILE* p = ::popen(command_line.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// An orvane-cmd --stdio process fed one call at a time.
class Session {
 public:
  Session(const std::vector<std::string>& argv_text, const std::map<std::string, std::string>& env) {
    int in_pipe[2], out_pipe[2];
    EXPECT_EQ(::pipe(in_pipe), 0);
    EXPECT_EQ(::pipe(out_pipe), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      ::dup2(in_pipe[0], 0);
      ::dup2(out_pipe[1], 1);
      ::close(in_pipe[1]);
      ::close(out_pipe[0]);
      const int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 2);
      std::vector<std::string> args = argv_text;
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    to_ = in_pipe[1];
    from_ = ::fdopen(out_pipe[0], "r");
  }
  ~Session() {
    if (to_ >= 0) ::close(to_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    if (from_) std::fclose(from_);
  }
  Json call(const std::string& command, const Json& args = Json::object()) {
    const std::string line = Json{{"cmd", command}, {"args", args}}.dump() + "\n";
    EXPECT_EQ(::write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    char* text = nullptr;
    std::size_t cap = 0;
    for (;;) {
      const ssize_t n = ::getline(&text, &cap, from_);
      if (n <= 0) {
        std::free(text);
        return Json{{"ok", false}, {"error", "session ended"}};
      }
      Json j = Json::parse(std::string(text, static_cast<std::size_t>(n)));
      if (j.contains("ok")) {
        std::free(text);
        return j;
      }
    }
  }
  void kill_hard() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  FILE* from_ = nullptr;
};

// What a folder holds: every name with its bytes.
std::map<std::string, std::string> contents(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    out[name] = fs::is_symlink(e.symlink_status()) ? "link:" + fs::read_symlink(e.path()).string()
                : fs::is_regular_file(e.symlink_status()) ? read_file(e.path())
                                                          : "other";
  }
  return out;
}

OJson manifest(const std::string& id, const std::string& status, std::uint64_t duration_ms = 1234,
               std::uint64_t byte_length = 0, const std::string& started = "2026-01-02T03:04:05.678Z") {
  OJson m = OJson::object();
  m["recordingId"] = id;
  m["handle"] = id;
  m["name"] = "录音 2026-01-02T03-04-05.678Z.m4a";
  m["mime"] = "audio/mp4";
  m["status"] = status;
  m["startedAt"] = started;
  m["endedAt"] = status == "completed" || status == "interrupted" ? OJson("2026-01-02T03:05:00.000Z") : OJson();
  m["durationMs"] = duration_ms;
  m["byteLength"] = byte_length;
  m["error"] = nullptr;
  m["capturePending"] = 0;
  m["checkpointAt"] = started;
  return m;
}

class RecorderTest : public ::testing::Test {
 protected:
  RecorderTest() {
    for (const char* d : {"data", "config", "cache", "home", "pics"}) fs::create_directories(tmp.path() / d);
    fs::create_directories(media());
    ::chmod(media().c_str(), 0700);
  }
  fs::path media() const { return tmp.path() / "data" / "native-media"; }
  fs::path pics() const { return tmp.path() / "pics"; }

  std::vector<std::string> argv_for(const std::vector<std::string>& rest) const {
    std::vector<std::string> argv = orvane::cmd_test::profile_args(tmp.path());
    argv.insert(argv.end(), rest.begin(), rest.end());
    return argv;
  }
  std::map<std::string, std::string> env_with(std::map<std::string, std::string> env) const {
    env.emplace("HOME", (tmp.path() / "home").string());
    env.emplace("ORVANE_TEST_AUDIO_SOURCE", "tone");
    return env;
  }

  Outcome run(const std::string& command, const Json& args, std::map<std::string, std::string> env = {}) {
    return orvane::cmd_test::run_program(tmp.path(), argv_for({command, args.dump()}), env_with(std::move(env)));
  }
  Outcome call(const std::string& command, const Json& request, std::map<std::string, std::string> env = {}) {
    return run(command, Json{{"request", request}}, std::move(env));
  }
  Outcome bare(const std::string& command, std::map<std::string, std::string> env = {}) {
    return run(command, Json::object(), std::move(env));
  }
  std::unique_ptr<Session> session(std::map<std::string, std::string> env = {}) {
    return std::make_unique<Session>(argv_for({"--stdio"}), env_with(std::move(env)));
  }

  // A recording written directly, as an earlier run left it.
  void put(const std::string& id, const OJson& m, const std::string& audio) {
    write_file(media() / (id + ".recording.json"), m.dump());
    write_file(media() / (id + ".bin"), audio);
    OJson record = OJson::object();
    record["handle"] = id;
    record["name"] = m.value("name", "");
    record["mime"] = "audio/mp4";
    record["byteLength"] = audio.size();
    record["owned"] = true;
    record["complete"] = true;
    write_file(media() / (id + ".json"), record.dump());
  }

  // What gst-discoverer finds in `file`: container, codec, rate, channels.
  static std::string discovered(const fs::path& file) {
    return capture("gst-discoverer-1.0 '" + file.string() + "' 2>&1");
  }
  // The seconds of audio that decode from `file`.
  static double decoded_seconds(const fs::path& file) {
    return static_cast<double>(orvane::platform::audio::decoded_ms(file.string())) / 1000.0;
  }
  // The length that `file`'s header gives (what players show), or -1.
  static double header_seconds(const fs::path& file) {
    const std::string description = discovered(file);
    const auto at = description.find("Duration: ");
    int hours = 0, minutes = 0;
    double seconds = 0;
    if (at == std::string::npos ||
        std::sscanf(description.c_str() + at, "Duration: %d:%d:%lf", &hours, &minutes, &seconds) != 3) {
      return -1;
    }
    return seconds + hours * 3600 + minutes * 60;
  }

  // The media folder on a file system of its own, `size` big (tmpfs), for
  // as long as it lives; mounting needs root.
  struct SmallDisk {
    fs::path at;
    bool mounted = false;
    SmallDisk(const fs::path& folder, const char* size)
        : at(folder), mounted(::mount("tmpfs", folder.c_str(), "tmpfs", 0,
                                      (std::string("size=") + size + ",mode=0700").c_str()) == 0) {}
    ~SmallDisk() {
      if (mounted) ::umount2(at.c_str(), MNT_DETACH);
    }
  };
  // Fills the media folder's file system to its last block with `filler`.
  void fill(const fs::path& filler) {
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }

  TempFolder tmp;
};

std::string new_id() { return orvane::uuid::new_v4(); }

// --- the store's checks -----------------------------------------------------------

TEST_F(RecorderTest, IdsThatAreNotCanonicalAreRefusedBeforeAnyFileIsTouched) {
  const std::string id = new_id();
  put(id, manifest(id, "completed", 1, 3), "abc");
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string bare_hex = id;
  std::erase(bare_hex, '-');
  const auto before = contents(media());
  for (const std::string& bad : {upper, "{" + id + "}", bare_hex, std::string(""), std::string("../x")}) {
    for (const char* command : {"native_recording_cancel", "native_recording_discard", "native_recording_photos",
                                "native_recording_photo_capture", "native_recording_photo_pick",
                                "native_recording_start"}) {
      Outcome o = call(command, {{"recordingId", bad}}, {{"ORVANE_TEST_DIALOG", "cancel"}});
      EXPECT_EQ(o.error(), "invalid_recording_id") << command << " " << bad;
      EXPECT_TRUE(o.dialogs().empty()) << command;
    }
    Outcome photo = call("native_recording_photo_discard", {{"recordingId", bad}, {"photoId", id}});
    EXPECT_EQ(photo.error(), "invalid_recording_photo") << bad;
  }
  auto after = contents(media());
  after.erase(".mac-recording.lock");
  after.erase(".cache-sessions.lock");
  EXPECT_EQ(after, before);
}

TEST_F(RecorderTest, ManifestChecksAsTheRecorderReadsThem) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string& id)> text;  // the manifest file's content
    std::string discard_answer;                                // of native_recording_discard
    bool listed;
  };
  auto with = [](const std::string& id, const std::function<void(OJson&)>& change) {
    OJson m = manifest(id, "completed", 10, 3);
    change(m);
    return m.dump();
  };
  auto padded = [&](const std::string& id, std::size_t size) {
    std::string text = manifest(id, "completed", 10, 3).dump();
    text.insert(text.size() - 1, std::string(size - text.size(), ' '));
    return text;
  };
  const std::vector<Case> cases = {
      {"exactly 16384 bytes", [&](auto& id) { return padded(id, 16384); }, "", true},
      {"16385 bytes", [&](auto& id) { return padded(id, 16385); }, "invalid_recording_manifest", false},
      {"no capturePending and checkpointAt",
       [&](auto& id) { return with(id, [](OJson& m) { m.erase("capturePending"); m.erase("checkpointAt"); }); }, "",
       true},
      {"no durationMs", [&](auto& id) { return with(id, [](OJson& m) { m.erase("durationMs"); }); },
       "invalid_recording_manifest", false},
      {"a fractional durationMs", [&](auto& id) { return with(id, [](OJson& m) { m["durationMs"] = 1.5; }); },
       "invalid_recording_manifest", false},
      {"a repeated key",
       [&](auto& id) {
         std::string t = manifest(id, "completed", 10, 3).dump();
         return t.substr(0, t.size() - 1) + ",\"status\":\"completed\"}";
       },
       "invalid_recording_manifest", false},
      {"text after the object", [&](auto& id) { return manifest(id, "completed", 10, 3).dump() + "x"; },
       "invalid_recording_manifest", false},
      {"status cancelled", [&](auto& id) { return with(id, [](OJson& m) { m["status"] = "cancelled"; }); },
       "recording_target_not_owned", false},
      {"mime audio/mpeg", [&](auto& id) { return with(id, [](OJson& m) { m["mime"] = "audio/mpeg"; }); },
       "recording_target_not_owned", false},
      {"another handle", [&](auto& id) { return with(id, [](OJson& m) { m["handle"] = new_id(); }); },
       "recording_target_not_owned", false},
  };
  for (const Case& c : cases) {
    const std::string id = new_id();
    put(id, manifest(id, "completed", 10, 3), "abc");
    write_file(media() / (id + ".recording.json"), c.text(id));
    const std::string stored = read_file(media() / (id + ".recording.json"));
    Outcome listed = bare("native_recording_list");
    ASSERT_EQ(listed.exit_status, 0) << listed.err;
    bool found = false;
    for (const Json& r : listed.value()) found = found || r["recordingId"] == id;
    EXPECT_EQ(found, c.listed) << c.what;
    if (c.listed) {
      for (const Json& r : listed.value()) {
        if (r["recordingId"] != id) continue;
        EXPECT_EQ(r["capturePending"], 0) << c.what;
      }
    }
    Outcome discarded = call("native_recording_discard", {{"recordingId", id}});
    if (c.discard_answer.empty()) {
      EXPECT_EQ(discarded.out, "{\"discarded\":true}\n") << c.what << discarded.err;
      EXPECT_FALSE(fs::exists(media() / (id + ".bin"))) << c.what;
    } else {
      EXPECT_EQ(discarded.error(), c.discard_answer) << c.what;
      EXPECT_EQ(read_file(media() / (id + ".recording.json")), stored) << c.what;
      EXPECT_TRUE(fs::exists(media() / (id + ".bin"))) << c.what;
    }
  }
}

TEST_F(RecorderTest, LinksAndStrayFilesAreNeverActedUpon) {
  // A link named like a manifest, even one pointing at a valid manifest.
  const std::string id = new_id(), target = new_id();
  write_file(tmp.path() / "real.json", manifest(id, "completed", 1, 3).dump());
  fs::create_symlink(tmp.path() / "real.json", media() / (id + ".recording.json"));
  for (const char* command : {"native_recording_cancel", "native_recording_discard"}) {
    EXPECT_EQ(call(command, {{"recordingId", id}}).error(), "invalid_recording_file") << command;
  }
  EXPECT_TRUE(fs::is_symlink(media() / (id + ".recording.json")));
  EXPECT_EQ(read_file(tmp.path() / "real.json"), manifest(id, "completed", 1, 3).dump());
  // A start on that id does not write through the link either.
  EXPECT_EQ(call("native_recording_start", {{"recordingId", id}}).error(), "invalid_recording_file");
  EXPECT_EQ(read_file(tmp.path() / "real.json"), manifest(id, "completed", 1, 3).dump());

  // Only the audio file of an id, no manifest: not the recorder's.
  write_file(media() / (target + ".bin"), "x");
  EXPECT_EQ(call("native_recording_cancel", {{"recordingId", target}}).error(), "recording_target_not_owned");
  EXPECT_EQ(call("native_recording_start", {{"recordingId", target}}).error(), "recording_id_already_exists");
  EXPECT_FALSE(fs::exists(media() / (target + ".cancelled.json")));
  EXPECT_EQ(read_file(media() / (target + ".bin")), "x");
  // A free id may be cancelled: the tombstone is all that is written.
  const std::string free_id = new_id();
  Outcome tomb = call("native_recording_cancel", {{"recordingId", free_id}});
  ASSERT_EQ(tomb.exit_status, 0) << tomb.err;
  EXPECT_EQ(keys_of(tomb.out), (std::vector<std::string>{"cancelledAt", "recordingId", "status"}));
  EXPECT_EQ(tomb.value()["status"], "cancelled");
  Outcome again = call("native_recording_cancel", {{"recordingId", free_id}});
  EXPECT_EQ(again.out, tomb.out);
  EXPECT_EQ(call("native_recording_start", {{"recordingId", free_id}}).error(), "recording_cancelled");
  EXPECT_EQ(call("native_recording_photos", {{"recordingId", free_id}}).out, "[]\n");
}

TEST_F(RecorderTest, TheDispatcherKnowsItsMethodsByTheirExactNames) {
  auto state = orvane::recorder::init(media().string());
  ASSERT_TRUE(state) << state.code();
  std::lock_guard lock((*state)->mutex);
  orvane::recorder::Recorder& r = (*state)->recorder;
  EXPECT_EQ(r.dispatch("recordingStatus", Json::object()).value(), nullptr);
  for (const char* method : {"RecordingStatus", "recordingstatus", "startRecording", "peekRecordingShortcut", ""}) {
    EXPECT_EQ(r.dispatch(method, Json::object()).code(), "native_recording_unsupported") << method;
  }
  // A recording id that is not a string reads as the empty text.
  EXPECT_EQ(r.dispatch("cancelRecording", Json{{"recordingId", 7}}).code(), "invalid_recording_id");
  EXPECT_EQ(r.dispatch("discardRecordingPhoto", Json{{"recordingId", new_id()}, {"photoId", 7}}).code(),
            "invalid_recording_photo");
  // A second recorder on the same folder, even in this process, is refused.
  EXPECT_EQ(orvane::recorder::init(media().string()).code(), "native_recording_store_busy");
}

// --- start-up recovery and the lock ------------------------------------------------

TEST_F(RecorderTest, StartUpMarksUnfinishedRecordingsInterruptedAndLeavesFinishedOnes) {
  const std::string paused = new_id(), recording = new_id(), completed = new_id(), cancelled = new_id();
  put(paused, manifest(paused, "paused", 61'234, 100, "2026-01-02T03:04:05.000Z"), std::string(4096, 'a'));
  put(recording, manifest(recording, "recording", 5, 0, "2026-01-03T03:04:05.000Z"), "");
  put(completed, manifest(completed, "completed", 9, 3, "2026-01-01T03:04:05.000Z"), "abc");
  put(cancelled, manifest(cancelled, "completed", 9, 3), "abc");
  write_file(media() / (cancelled + ".cancelled.json"),
             R"({"cancelledAt":"2026-01-01T00:00:00.000Z","recordingId":")" + cancelled + R"(","status":"cancelled"})");
  const auto completed_before = read_file(media() / (completed + ".recording.json"));
  const auto completed_record = read_file(media() / (completed + ".json"));
  // A photo capture that a crash left between publishing steps.
  const std::string photo = new_id();
  write_file(media() / (photo + ".capture.json"),
             OJson{{"capturedAt", "x"}, {"offsetMs", 0}, {"paused", false}, {"photoId", photo},
                   {"recordingId", completed}, {"session", new_id()}, {"source", "album"}}
                 .dump());
  write_file(media() / (photo + ".bin"), "jpeg");
  write_file(media() / (photo + ".json"),
             R"({"handle":")" + photo + R"(","name":"p","mime":"image/jpeg","byteLength":4,"owned":true,"complete":true})");
  write_file(media() / (photo + ".photo-jpeg.tmp"), "");
  // A marker that does not match its file name stays.
  const std::string odd = new_id();
  const std::string odd_marker = OJson{{"photoId", new_id()}, {"recordingId", completed}, {"source", "album"}}.dump();
  write_file(media() / (odd + ".capture.json"), odd_marker);

  // The recovery runs in the setup, before the command.
  Outcome status = bare("native_recording_status");
  ASSERT_EQ(status.exit_status, 0) << status.err;
  EXPECT_EQ(status.out, "null\n");

  auto stored = Json::parse(read_file(media() / (paused + ".recording.json")));
  EXPECT_EQ(stored["status"], "interrupted");
  EXPECT_EQ(stored["error"], kStartupText);
  EXPECT_EQ(stored["byteLength"], 4096);
  // Its duration is that of the audio in the file: nothing plays from these bytes.
  EXPECT_EQ(stored["durationMs"], 0);
  EXPECT_TRUE(stored["endedAt"].is_string());
  // The file keeps the declared key order.
  EXPECT_EQ(keys_of(read_file(media() / (paused + ".recording.json"))),
            (std::vector<std::string>{"recordingId", "handle", "name", "mime", "status", "startedAt", "endedAt",
                                      "durationMs", "byteLength", "error", "capturePending", "checkpointAt"}));
  auto record = Json::parse(read_file(media() / (paused + ".json")));
  EXPECT_EQ(record["complete"], true);
  EXPECT_EQ(record["byteLength"], 4096);
  // An interrupted recording with an empty audio file is not complete.
  auto empty_record = Json::parse(read_file(media() / (recording + ".json")));
  EXPECT_EQ(empty_record["complete"], false);
  EXPECT_EQ(Json::parse(read_file(media() / (recording + ".recording.json")))["status"], "interrupted");

  EXPECT_EQ(read_file(media() / (completed + ".recording.json")), completed_before);
  EXPECT_EQ(read_file(media() / (completed + ".json")), completed_record);
  // The cancelled one: only its tombstone is left.
  for (const char* ext : {".recording.json", ".bin", ".json"}) {
    EXPECT_FALSE(fs::exists(media() / (cancelled + ext))) << ext;
  }
  EXPECT_TRUE(fs::exists(media() / (cancelled + ".cancelled.json")));
  // The unpublished photo is gone, the odd marker stays.
  for (const char* ext : {".capture.json", ".bin", ".json", ".photo-jpeg.tmp"}) {
    EXPECT_FALSE(fs::exists(media() / (photo + ext))) << ext;
  }
  EXPECT_EQ(read_file(media() / (odd + ".capture.json")), odd_marker);

  // Listed newest first, with keys sorted; an interrupted recording cannot be discarded.
  Outcome listed = bare("native_recording_list");
  ASSERT_EQ(listed.exit_status, 0);
  std::vector<std::string> order;
  for (const Json& r : listed.value()) order.push_back(r["recordingId"]);
  EXPECT_EQ(order, (std::vector<std::string>{recording, paused, completed}));
  EXPECT_EQ(call("native_recording_discard", {{"recordingId", paused}}).error(), "recording_not_completed");
}

TEST_F(RecorderTest, TheRecordingLockKeepsASecondProcessOut) {
  // Held by another process: the start ends before any command runs.
  const fs::path lock = media() / ".mac-recording.lock";
  write_file(lock, "kept");
  const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const std::string id = new_id();
  put(id, manifest(id, "paused"), "abc");
  const std::string before = read_file(media() / (id + ".recording.json"));
  Outcome busy = bare("native_recording_status");
  EXPECT_EQ(busy.exit_status, 101);
  EXPECT_EQ(busy.error(), "error while running Orvane: native_recording_store_busy");
  EXPECT_EQ(read_file(media() / (id + ".recording.json")), before);
  ::close(fd);
  // Free again: opened without truncation.
  EXPECT_EQ(bare("native_recording_status").exit_status, 0);
  EXPECT_EQ(read_file(lock), "kept");

  for (const char* kind : {"folder", "link"}) {
    fs::remove(lock);
    if (std::string(kind) == "folder") {
      fs::create_directory(lock);
    } else {
      write_file(tmp.path() / "elsewhere", "");
      fs::create_symlink(tmp.path() / "elsewhere", lock);
    }
    Outcome refused = bare("native_recording_status");
    EXPECT_EQ(refused.exit_status, 101) << kind;
    EXPECT_EQ(refused.error(), "error while running Orvane: invalid_recording_file") << kind;
    fs::remove(lock);
  }
}

// --- the commands' checks -------------------------------------------------------------

TEST_F(RecorderTest, CommandChecks) {
  const std::string id = new_id();
  struct Case {
    const char* command;
    Json args;
    std::string answer;  // an error, or the JSON text of the value
    bool error;
  };
  const std::vector<Case> cases = {
      {"native_recording_start", {{"request", {{"recordingId", id}, {"shortcutRequestId", new_id()}}}},
       "native_recording_unsupported", true},
      {"native_recording_start", {{"request", {{"recordingId", id}, {"shortcutRequestId", ""}}}},
       "recording_shortcut_expired", true},
      {"native_recording_start", {{"request", {{"recordingId", "x"}, {"shortcutRequestId", new_id()}}}},
       "invalid_recording_id", true},
      {"native_recording_status", Json::object(), "null", false},
      {"native_recording_pause", Json::object(), "no_active_recording", true},
      {"native_recording_resume", Json::object(), "no_active_recording", true},
      {"native_recording_stop", Json::object(), "no_active_recording", true},
      {"native_recording_list", Json::object(), "[]", false},
      {"native_recording_photo_capture", {{"request", {{"recordingId", id}}}}, "recording_photo_unavailable", true},
      {"native_recording_photo_discard", {{"request", {{"recordingId", id}, {"photoId", "X"}}}},
       "invalid_recording_photo", true},
      {"native_recording_shortcut_peek", Json::object(), "native_recording_unsupported", true},
      {"native_recording_shortcut_ack", {{"request", {{"anything", {1, 2}}}}}, "native_recording_unsupported", true},
      {"native_recording_shortcut_ack", {{"request", nullptr}}, "native_recording_unsupported", true},
      // Nothing under that id: its manifest cannot be looked at.
      {"native_recording_discard", {{"request", {{"recordingId", id}}}}, "native_recording_storage_failed", true},
      {"native_recording_photos", {{"request", {{"recordingId", id}, {"shortcutRequestId", 5}}}}, "", true},
  };
  const auto before = contents(media());
  for (const Case& c : cases) {
    Outcome o = run(c.command, c.args);
    if (c.error) {
      if (c.answer.empty()) {
        EXPECT_EQ(o.exit_status, 1) << c.command;
        EXPECT_NE(o.error().find("invalid args `request`"), std::string::npos) << c.command << o.error();
      } else {
        EXPECT_EQ(o.error(), c.answer) << c.command << " " << c.args;
      }
    } else {
      EXPECT_EQ(o.out, c.answer + "\n") << c.command << o.err;
    }
  }
  auto after = contents(media());
  for (const auto& lockname : {".mac-recording.lock", ".cache-sessions.lock"}) {
    after.erase(lockname);
  }
  EXPECT_EQ(after, before);
  // A method name in another letter case is not a method.
  EXPECT_EQ(run("native_recording_Status", Json::object()).exit_status, 1);
}

TEST_F(RecorderTest, MicrophonePermissionAnswers) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {{{"ORVANE_TEST_MICROPHONE", "denied"}}, "microphone_permission_required"},
      {{{"ORVANE_TEST_MICROPHONE", "undeclared"}}, "microphone_usage_description_required"},
      {{{"ORVANE_TEST_MICROPHONE", "unanswered"}, {"ORVANE_TEST_PERMISSION_WAIT_MS", "200"}},
       "microphone_permission_timeout"},
  };
  for (const Case& c : cases) {
    const std::string id = new_id();
    Outcome o = call("native_recording_start", {{"recordingId", id}}, c.env);
    EXPECT_EQ(o.error(), c.answer);
    // Cancelled: a tombstone, and nothing else of that id.
    EXPECT_TRUE(fs::exists(media() / (id + ".cancelled.json"))) << c.answer;
    for (const char* ext : {".recording.json", ".bin", ".json"}) {
      EXPECT_FALSE(fs::exists(media() / (id + ext))) << c.answer << ext;
    }
    EXPECT_EQ(call("native_recording_start", {{"recordingId", id}}).error(), "recording_cancelled");
  }
}

// While the permission is asked for, the recorder's mutex is free: the
// reserved recording can be stopped or cancelled, and the start then answers
// "recording_cancelled". Calls run side by side here, in one process.
TEST_F(RecorderTest, StopOrCancelWhileThePermissionIsAskedFor) {
  orvane::platform::audio::TestHooks hooks;
  hooks.microphone = "unanswered";  // answered (0) only by shutdown()
  hooks.permission_wait_ms = 600'000;
  orvane::platform::audio::enable_test_hooks(hooks);
  orvane::shell::AppPaths paths;
  paths.data_dir = (tmp.path() / "data").string();
  paths.config_dir = (tmp.path() / "config").string();
  paths.cache_dir = (tmp.path() / "cache").string();
  auto made = orvane::headless_app(paths);
  ASSERT_TRUE(made) << made.code();
  auto app = std::move(*made);
  auto reserved = [&] {
    for (int i = 0; i < 600; ++i) {
      auto status = app->call("native_recording_status");
      if (status && status->is_object()) return *status;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Json();
  };
  for (const char* end : {"native_recording_stop", "native_recording_cancel"}) {
    const std::string id = new_id();
    orvane::Result<Json> started = orvane::Result<Json>::Error("not answered");
    std::thread start([&] { started = app->call("native_recording_start", {{"request", {{"recordingId", id}}}}); });
    const Json shown = reserved();
    EXPECT_EQ(shown["status"], "recording") << end;
    EXPECT_EQ(shown["byteLength"], 0) << end;
    EXPECT_EQ(app->call("native_recording_start").code(), "recording_already_active");
    if (std::string(end) == "native_recording_stop") {
      auto stopped = app->call(end);
      ASSERT_TRUE(stopped) << stopped.code();
      EXPECT_EQ((*stopped)["status"], "interrupted");
      EXPECT_EQ((*stopped)["error"], "录音文件为空或超过限制；已保留本地草稿");
      EXPECT_EQ((*stopped)["byteLength"], 0);
    } else {
      auto tomb = app->call(end, {{"request", {{"recordingId", id}}}});
      ASSERT_TRUE(tomb) << tomb.code();
      EXPECT_EQ((*tomb)["status"], "cancelled");
    }
    orvane::platform::audio::shutdown();  // the permission answers now
    start.join();
    EXPECT_EQ(started.code(), "recording_cancelled") << end;
  }
  // The stopped one stays as an interrupted draft; the cancelled one is only a tombstone.
  auto listed = app->call("native_recording_list");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["status"], "interrupted");
  app.reset();
  orvane::platform::audio::enable_test_hooks({});
}

// --- recordings of a live tone ---------------------------------------------------------

TEST_F(RecorderTest, ToneWithPauseAndResumeCompletesAsAudioOfItsDuration) {
  if (!have("gst-discoverer-1.0")) GTEST_SKIP() << "gst-discoverer-1.0 missing";
  auto s = session();
  Json started = s->call("native_recording_start");
  ASSERT_EQ(started["ok"], true) << started;
  const std::string id = started["value"]["recordingId"];
  EXPECT_TRUE(orvane::uuid::is_canonical_v4(id));
  EXPECT_EQ(started["value"]["status"], "recording");
  EXPECT_EQ(s->call("native_recording_start")["error"], "recording_already_active");
  EXPECT_EQ(s->call("native_recording_resume")["value"]["status"], "recording");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  Json paused = s->call("native_recording_pause");
  ASSERT_EQ(paused["ok"], true) << paused;
  EXPECT_EQ(paused["value"]["status"], "paused");
  EXPECT_EQ(s->call("native_recording_pause")["value"]["status"], "paused");
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // Paused: no audio time passes.
  const auto paused_ms = s->call("native_recording_status")["value"]["durationMs"].get<std::uint64_t>();
  EXPECT_EQ(paused_ms, paused["value"]["durationMs"].get<std::uint64_t>());
  EXPECT_EQ(Json::parse(read_file(media() / (id + ".recording.json")))["status"], "paused");

  Json resumed = s->call("native_recording_resume");
  EXPECT_EQ(resumed["value"]["status"], "recording");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  Json stopped = s->call("native_recording_stop");
  ASSERT_EQ(stopped["ok"], true) << stopped;
  const Json r = stopped["value"];
  EXPECT_EQ(r["status"], "completed") << r;
  EXPECT_EQ(r["error"], nullptr);
  const auto duration_ms = r["durationMs"].get<std::uint64_t>();
  EXPECT_GT(duration_ms, paused_ms);
  EXPECT_EQ(r["byteLength"], fs::file_size(media() / (id + ".bin")));
  EXPECT_EQ(mode_of(media() / (id + ".bin")), 0600u);
  EXPECT_EQ(Json::parse(read_file(media() / (id + ".json")))["complete"], true);
  EXPECT_EQ(s->call("native_recording_status")["value"], nullptr);
  EXPECT_EQ(s->call("native_recording_discard", {{"request", {{"recordingId", new_id()}}}})["ok"], false);
  s.reset();

  const std::string description = discovered(media() / (id + ".bin"));
  const double seconds = decoded_seconds(media() / (id + ".bin"));
  EXPECT_NE(description.find("MPEG-4 AAC"), std::string::npos) << description;
  EXPECT_NE(description.find("Sample rate: 16000"), std::string::npos) << description;
  EXPECT_NE(description.find("Channels: 1"), std::string::npos) << description;
  // The recorded time the manifest gives is the time the file plays.
  EXPECT_NEAR(seconds * 1000.0, static_cast<double>(duration_ms), 300.0) << description;

  Outcome discarded = call("native_recording_discard", {{"recordingId", id}});
  EXPECT_EQ(discarded.out, "{\"discarded\":true}\n") << discarded.err;
  for (const char* ext : {".recording.json", ".bin", ".json", ".cancelled.json"}) {
    EXPECT_FALSE(fs::exists(media() / (id + ext))) << ext;
  }
}

TEST_F(RecorderTest, AKilledRecordingIsInterruptedAtTheNextStartAndStillPlays) {
  if (!have("gst-discoverer-1.0")) GTEST_SKIP() << "gst-discoverer-1.0 missing";
  auto s = session();
  Json started = s->call("native_recording_start");
  ASSERT_EQ(started["ok"], true) << started;
  const std::string id = started["value"]["recordingId"];
  // Waits for four seconds of audio and, as the encoder may lag behind the
  // clock on a busy machine, for the fragments of more than three seconds
  // (32 kbit/s: 4,000 bytes a second) on disk; a generous cap only against a hang.
  std::uint64_t recorded = 0;
  for (int i = 0; i < 1200 && (recorded < 4000 || fs::file_size(media() / (id + ".bin")) < 16'000); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    recorded = s->call("native_recording_status")["value"].value("durationMs", 0);
  }
  ASSERT_GE(recorded, 4000u);
  ASSERT_GE(fs::file_size(media() / (id + ".bin")), 16'000u);
  s->kill_hard();
  const auto size = fs::file_size(media() / (id + ".bin"));
  ASSERT_GT(size, 0u);
  const std::string killed = read_file(media() / (id + ".bin"));
  // The manifest as the check right after the start wrote it, the 5-second
  // one not come yet.
  {
    auto stale = OJson::parse(read_file(media() / (id + ".recording.json")));
    stale["durationMs"] = 130;
    write_file(media() / (id + ".recording.json"), stale.dump());
  }

  Outcome listed = bare("native_recording_list");
  ASSERT_EQ(listed.exit_status, 0) << listed.err;
  ASSERT_EQ(listed.value().size(), 1u);
  const Json r = listed.value()[0];
  EXPECT_EQ(r["status"], "interrupted");
  EXPECT_EQ(r["error"], kStartupText);
  EXPECT_EQ(r["byteLength"], size);
  const double seconds = decoded_seconds(media() / (id + ".bin"));
  EXPECT_GE(seconds, 3.0);
  // Shown and stored: the length of the audio in the file.
  EXPECT_NEAR(r["durationMs"].get<double>(), seconds * 1000.0, 100.0);
  EXPECT_EQ(Json::parse(read_file(media() / (id + ".recording.json")))["durationMs"], r["durationMs"]);
  // Its header gives the length players show: the audio that decodes. Only
  // the header changed; every recorded fragment is as the recorder wrote it.
  EXPECT_NEAR(header_seconds(media() / (id + ".bin")), seconds, 0.1) << discovered(media() / (id + ".bin"));
  const std::string recovered = read_file(media() / (id + ".bin"));
  ASSERT_EQ(recovered.size(), killed.size());
  const auto fragments = killed.find("moof");
  ASSERT_NE(fragments, std::string::npos);
  EXPECT_TRUE(recovered.compare(fragments, std::string::npos, killed, fragments) == 0);
  EXPECT_EQ(recovered.substr(0, 8), killed.substr(0, 8));
}

TEST_F(RecorderTest, TheStopChecksTheFileOffTheLoop) {
  // The loop is the window's: a check of a long recording there would
  // freeze it for seconds.
  namespace audio = orvane::platform::audio;
  orvane::platform::main_loop::LoopThread loop;
  std::atomic<int> on_loop{-1};
  audio::TestHooks hooks;
  hooks.source = "tone";
  hooks.checking_file = [&] {
    on_loop = g_main_context_is_owner(g_main_context_default()) ? 1 : 0;
  };
  audio::enable_test_hooks(hooks);
  const fs::path file = tmp.path() / "audio.bin";
  write_file(file, "");
  ASSERT_EQ(ov_recording_start(file.c_str()), 0);
  for (int i = 0; i < 600 && ov_recording_snapshot().elapsed_ms < 1500; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::int32_t stopped = -1;
  std::thread stopper([&] { stopped = ov_recording_stop(); });
  stopper.join();
  audio::enable_test_hooks({});
  EXPECT_EQ(stopped, 0);
  EXPECT_EQ(on_loop, 0);
  EXPECT_GE(decoded_seconds(file), 1.0);
}

TEST_F(RecorderTest, AudioFilesAtTheSizeLimitEndTheRecording) {
  auto s = session();
  // At the end: 2,000,000,000 bytes is one too many.
  Json started = s->call("native_recording_start");
  ASSERT_EQ(started["ok"], true) << started;
  std::string id = started["value"]["recordingId"];
  fs::resize_file(media() / (id + ".bin"), 2'000'000'000);
  Json stopped = s->call("native_recording_stop");
  ASSERT_EQ(stopped["ok"], true) << stopped;
  EXPECT_EQ(stopped["value"]["status"], "interrupted");
  EXPECT_EQ(stopped["value"]["error"], "录音文件为空或超过限制；已保留本地草稿");
  EXPECT_EQ(stopped["value"]["byteLength"], 2'000'000'000u);
  EXPECT_EQ(Json::parse(read_file(media() / (id + ".json")))["complete"], true);
  fs::resize_file(media() / (id + ".bin"), 0);

  // At a checkpoint: within 65,536 bytes of the limit ends it at once.
  started = s->call("native_recording_start");
  ASSERT_EQ(started["ok"], true) << started;
  id = started["value"]["recordingId"];
  fs::resize_file(media() / (id + ".bin"), 1'999'934'464);
  Json listed = s->call("native_recording_list");
  ASSERT_EQ(listed["ok"], true) << listed;
  EXPECT_EQ(s->call("native_recording_status")["value"], nullptr);
  const auto stored = Json::parse(read_file(media() / (id + ".recording.json")));
  EXPECT_EQ(stored["status"], "interrupted");
  EXPECT_EQ(stored["byteLength"], 1'999'934'464u);
  // The size limit is the reason; the stop's own check of the padded file
  // (it does not decode to its end) has the last word.
  EXPECT_TRUE(stored["error"] == "录音达到文件大小上限；已保留本地文件" ||
              stored["error"] == "录音封装未确认成功；本地文件已保留，可导出检查")
      << stored;
  EXPECT_EQ(s->call("native_recording_stop")["error"], "no_active_recording");
  fs::resize_file(media() / (id + ".bin"), 0);
}

TEST_F(RecorderTest, AFullDiskEndsTheRecordingSaysSoAndKeepsTheAudioAndTheList) {
  // The media folder on a file system of its own, 2 MiB, filled while recording.
  SmallDisk disk(media(), "2m");
  if (!disk.mounted) GTEST_SKIP() << "mounting a small file system needs root";
  const fs::path filler = media() / "filler";
  auto s = session();
  Json started = s->call("native_recording_start");
  ASSERT_EQ(started["ok"], true) << started;
  const std::string id = started["value"]["recordingId"];
  const fs::path audio = media() / (id + ".bin");
  // Two seconds of audio on disk (32 kbit/s); a generous cap only against a hang.
  for (int i = 0; i < 1200 && fs::file_size(audio) < 8000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GE(fs::file_size(audio), 8000u);
  fill(filler);
  // The recording ends; the status says why, once.
  Json answer;
  for (int i = 0; i < 1200; ++i) {
    answer = s->call("native_recording_status");
    if (answer["ok"] != true || answer["value"].is_null()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(answer["error"], "native_recording_storage_failed") << answer;
  EXPECT_EQ(s->call("native_recording_status")["value"], nullptr);
  EXPECT_EQ(s->call("native_recording_stop")["error"], "no_active_recording");
  // The list still answers while nothing can be written, the audio is kept.
  Json listed = s->call("native_recording_list");
  ASSERT_EQ(listed["ok"], true) << listed;
  ASSERT_EQ(listed["value"].size(), 1u) << listed;
  EXPECT_EQ(listed["value"][0]["status"], "interrupted");
  EXPECT_GE(listed["value"][0]["byteLength"].get<std::uint64_t>(), 8000u);
  EXPECT_GE(decoded_seconds(audio), 1.5);
  // With room again, the list writes what it showed: the length is that of
  // the audio in the file, which its header gives too (the last fragment
  // cut short by the full disk included).
  fs::remove(filler);
  listed = s->call("native_recording_list");
  ASSERT_EQ(listed["ok"], true) << listed;
  const auto stored = Json::parse(read_file(media() / (id + ".recording.json")));
  EXPECT_EQ(stored["status"], "interrupted");
  s.reset();
  const double plays = decoded_seconds(audio);
  EXPECT_NEAR(stored["durationMs"].get<double>(), plays * 1000.0, 100.0) << stored;
  EXPECT_NEAR(header_seconds(audio), plays, 0.1) << discovered(audio);
}

TEST_F(RecorderTest, AFullDiskAtStartUpLeavesTheAppStartingAndTheRecordingToALaterStart) {
  SmallDisk disk(media(), "2m");
  if (!disk.mounted) GTEST_SKIP() << "mounting a small file system needs root";
  // A recording that a full disk ended: its manifest still says "recording"
  // with the length of its last check, and its audio is on disk.
  std::string id;
  {
    auto s = session();
    Json started = s->call("native_recording_start");
    ASSERT_EQ(started["ok"], true) << started;
    id = started["value"]["recordingId"];
    // Three seconds of audio on disk (32 kbit/s); a generous cap only against a hang.
    for (int i = 0; i < 1200 && fs::file_size(media() / (id + ".bin")) < 12'000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    s->kill_hard();
  }
  const fs::path manifest_file = media() / (id + ".recording.json");
  {
    auto left = OJson::parse(read_file(manifest_file));
    left["durationMs"] = 130;
    write_file(manifest_file, left.dump());
  }
  const std::string left = read_file(manifest_file);
  const std::string audio = read_file(media() / (id + ".bin"));
  ASSERT_GE(audio.size(), 12'000u);
  const fs::path filler = media() / "filler";
  fill(filler);

  // Started on the full disk: the app runs; the recorder says what is wrong
  // once, and lists the recording as it stands.
  {
    auto s = session();
    EXPECT_EQ(s->call("native_recording_status")["error"], "native_recording_storage_failed");
    EXPECT_EQ(s->call("native_recording_status"), (Json{{"ok", true}, {"value", nullptr}}));
    Json listed = s->call("native_recording_list");
    ASSERT_EQ(listed["ok"], true) << listed;
    ASSERT_EQ(listed["value"].size(), 1u) << listed;
    EXPECT_EQ(listed["value"][0]["status"], "interrupted");
    EXPECT_EQ(listed["value"][0]["byteLength"], audio.size());
    EXPECT_EQ(s->call("native_recording_start")["error"], "native_recording_storage_failed");
    // The other commands answer too.
    EXPECT_EQ(s->call("native_recording_sources_list"), (Json{{"ok", true}, {"value", Json::array()}}));
  }
  EXPECT_EQ(read_file(manifest_file), left);
  // Nothing recorded is lost: every recorded fragment is as it was written.
  const std::string kept = read_file(media() / (id + ".bin"));
  ASSERT_EQ(kept.size(), audio.size());
  const auto fragments = audio.find("moof");
  ASSERT_NE(fragments, std::string::npos);
  EXPECT_TRUE(kept.compare(fragments, std::string::npos, audio, fragments) == 0);

  // Room again: the next start recovers it.
  fs::remove(filler);
  Outcome later = bare("native_recording_status");
  ASSERT_EQ(later.exit_status, 0) << later.err;
  EXPECT_EQ(later.out, "null\n");
  const auto recovered = Json::parse(read_file(manifest_file));
  EXPECT_EQ(recovered["status"], "interrupted");
  EXPECT_EQ(recovered["error"], kStartupText);
  EXPECT_EQ(recovered["byteLength"], audio.size());
  EXPECT_NEAR(recovered["durationMs"].get<double>(), decoded_seconds(media() / (id + ".bin")) * 1000.0, 100.0);
  EXPECT_EQ(Json::parse(read_file(media() / (id + ".json")))["complete"], true);
}

TEST_F(RecorderTest, AFullDiskAtStartUpIsRecoveredByTheListOnceThereIsRoom) {
  SmallDisk disk(media(), "1m");
  if (!disk.mounted) GTEST_SKIP() << "mounting a small file system needs root";
  const std::string id = new_id();
  put(id, manifest(id, "paused", 5000, 0), "");
  const fs::path filler = media() / "filler";
  fill(filler);
  auto s = session();
  Json listed = s->call("native_recording_list");
  ASSERT_EQ(listed["ok"], true) << listed;
  EXPECT_EQ(Json::parse(read_file(media() / (id + ".recording.json")))["status"], "paused");
  fs::remove(filler);
  listed = s->call("native_recording_list");
  ASSERT_EQ(listed["ok"], true) << listed;
  // Recovered as the start would have: it ended before this run.
  const auto stored = Json::parse(read_file(media() / (id + ".recording.json")));
  EXPECT_EQ(stored["status"], "interrupted");
  EXPECT_EQ(stored["error"], kStartupText);
  EXPECT_EQ(stored["durationMs"], 0);
  // Recovered before it was told: nothing left to say.
  EXPECT_EQ(s->call("native_recording_status"), (Json{{"ok", true}, {"value", nullptr}}));
}

// --- capture from a sound server ---------------------------------------------------------

// A PulseAudio server of the test's own: one null output, optionally a
// microphone made from that output's monitor. Ended by its pid.
class SoundServer {
 public:
  explicit SoundServer(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir / "runtime");
    socket_ = (dir / "native").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
      ::setenv("HOME", dir.c_str(), 1);
      // Off the session bus: a second server on one bus cannot take its name
      // there and exits, and the tests that start one may run side by side.
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      ::unsetenv("DISPLAY");
      const int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      const std::string unix_module = "module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1";
      ::execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
               "-L", unix_module.c_str(), "-L", "module-null-sink sink_name=out", nullptr);
      ::_exit(127);
    }
    // Waits until it answers (a generous cap only against a hang).
    for (int i = 0; i < 300 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ~SoundServer() { stop(); }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  std::string address() const { return "unix:" + socket_; }
  bool ready() const { return std::system(("PULSE_SERVER=" + address() + " pactl info >/dev/null 2>&1").c_str()) == 0; }
  bool pactl(const std::string& args) const {
    return std::system(("PULSE_SERVER=" + address() + " pactl " + args + " >/dev/null 2>&1").c_str()) == 0;
  }
  // The name of the source that the one recording stream of a client takes
  // from (not a module's, such as a remapped source's own), or "".
  std::string recorded_source() const {
    const std::string prefix = "PULSE_SERVER=" + address() + " pactl list short ";
    std::istringstream outputs(capture(prefix + "source-outputs 2>/dev/null"));
    std::string source;
    for (std::string line; std::getline(outputs, line) && source.empty();) {
      std::istringstream fields(line);
      std::string index, at, client, driver;
      if (fields >> index >> at >> client >> driver && driver == "protocol-native.c") source = at;
    }
    if (source.empty()) return "";
    std::istringstream sources(capture(prefix + "sources 2>/dev/null"));
    for (std::string line; std::getline(sources, line);) {
      std::istringstream fields(line);
      std::string at, name;
      if (fields >> at >> name && at == source) return name;
    }
    return "";
  }

 private:
  fs::path dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

// `seconds` of a 440 Hz tone, 16 kHz mono s16le, for pacat.
void write_tone(const fs::path& file, int seconds) {
  std::string samples;
  for (int i = 0; i < 16000 * seconds; ++i) {
    const auto v = static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * 440 * i / 16000.0));
    samples.append(reinterpret_cast<const char*>(&v), 2);
  }
  write_file(file, samples);
}

// Plays `tone` into the server's output "out"; ended by its pid.
pid_t play(const SoundServer& server, const fs::path& tone) {
  const pid_t player = ::fork();
  if (player == 0) {
    ::setenv("PULSE_SERVER", server.address().c_str(), 1);
    ::execlp("pacat", "pacat", "--raw", "--format=s16le", "--rate=16000", "--channels=1", "--device=out",
             tone.c_str(), nullptr);
    ::_exit(127);
  }
  return player;
}

// A recording decoded to 16-bit samples, 16 kHz mono.
std::vector<std::int16_t> samples_of(const fs::path& recording, const fs::path& scratch) {
  const fs::path raw = scratch / "decoded.raw";
  if (std::system(("gst-launch-1.0 -q filesrc location='" + recording.string() +
                   "' ! qtdemux ! aacparse ! avdec_aac ! audioconvert ! audioresample"
                   " ! audio/x-raw,format=S16LE,channels=1,rate=16000 ! filesink location='" + raw.string() + "'")
                      .c_str()) != 0) {
    return {};
  }
  const std::string pcm = read_file(raw);
  std::vector<std::int16_t> out(pcm.size() / 2);
  std::memcpy(out.data(), pcm.data(), out.size() * 2);
  return out;
}

// The RMS of samples [from, to): a silent input gives one near 0, the tone
// above thousands; -1 for none.
double rms(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t to) {
  to = std::min(to, samples.size());
  if (from >= to) return -1;
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

// The RMS of a recording past its first half second (which may hold the
// start of the stream before the sound).
double loudness(const fs::path& recording, const fs::path& scratch) {
  const auto samples = samples_of(recording, scratch);
  return rms(samples, std::min<std::size_t>(8000, samples.size() / 2), samples.size());
}

TEST_F(RecorderTest, RecordsTheMicrophoneOfTheSoundServerNeverAnOutputMonitor) {
  if (!have("pulseaudio") || !have("pacat") || !have("pactl") || !have("gst-launch-1.0")) {
    GTEST_SKIP() << "pulseaudio, pulseaudio-utils or gstreamer1.0-tools missing";
  }
  SoundServer server(tmp.path() / "pulse");
  ASSERT_TRUE(server.ready());
  const std::map<std::string, std::string> env = {{"PULSE_SERVER", server.address()},
                                                  {"ORVANE_TEST_AUDIO_SOURCE", ""}};
  // Only the output's monitor: no microphone.
  const std::string refused_id = new_id();
  Outcome refused = call("native_recording_start", {{"recordingId", refused_id}}, env);
  EXPECT_EQ(refused.error(), "microphone_unavailable");
  auto refused_manifest = Json::parse(read_file(media() / (refused_id + ".recording.json")));
  EXPECT_EQ(refused_manifest["status"], "interrupted");

  // A microphone fed by what the output plays: a 440 Hz tone.
  ASSERT_TRUE(server.pactl("load-module module-remap-source source_name=mic master=out.monitor"));
  ASSERT_TRUE(server.pactl("set-default-source mic"));
  write_tone(tmp.path() / "tone.raw", 30);
  const pid_t player = play(server, tmp.path() / "tone.raw");
  auto s = session(env);
  Json started = s->call("native_recording_start");
  ASSERT_EQ(started["ok"], true) << started;
  const std::string id = started["value"]["recordingId"];
  std::uint64_t recorded = 0;
  for (int i = 0; i < 600 && recorded < 2500; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    recorded = s->call("native_recording_status")["value"].value("durationMs", 0);
  }
  Json stopped = s->call("native_recording_stop");
  ::kill(player, SIGTERM);
  ::waitpid(player, nullptr, 0);
  ASSERT_EQ(stopped["ok"], true) << stopped;
  EXPECT_EQ(stopped["value"]["status"], "completed") << stopped;

  // Decoded, the recording is loud.
  EXPECT_GT(loudness(media() / (id + ".bin"), tmp.path()), 2000.0);

  // A monitor chosen as the default input is passed over for the microphone.
  ASSERT_TRUE(server.pactl("set-default-source out.monitor"));
  Json beside = s->call("native_recording_start");
  ASSERT_EQ(beside["ok"], true) << beside;
  EXPECT_EQ(server.recorded_source(), "mic");
  EXPECT_EQ(s->call("native_recording_stop")["value"]["status"], "completed");
  ASSERT_TRUE(server.pactl("set-default-source mic"));

  // The sound server goes away mid-recording: the next look ends the
  // recording as interrupted by the device and finds nothing active.
  Json again = s->call("native_recording_start");
  ASSERT_EQ(again["ok"], true) << again;
  const std::string cut_id = again["value"]["recordingId"];
  server.stop();
  Json status = s->call("native_recording_status");
  for (int i = 0; i < 600 && status["value"].is_object(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = s->call("native_recording_status");
  }
  EXPECT_EQ(status, (Json{{"ok", true}, {"value", nullptr}}));
  const auto cut = Json::parse(read_file(media() / (cut_id + ".recording.json")));
  EXPECT_EQ(cut["status"], "interrupted");
  // The device's failure is the reason; a check of the end may have the last word.
  EXPECT_TRUE(cut["error"] == "录音设备或系统中断；本地文件已保留，可导出检查" ||
              cut["error"] == "录音封装未确认成功；本地文件已保留，可导出检查" ||
              cut["error"] == "录音文件为空或超过限制；已保留本地草稿")
      << cut;
}

TEST_F(RecorderTest, RecordsTheDefaultInputWhateverOtherInputsTheServerHas) {
  if (!have("pulseaudio") || !have("pacat") || !have("pactl") || !have("gst-launch-1.0")) {
    GTEST_SKIP() << "pulseaudio, pulseaudio-utils or gstreamer1.0-tools missing";
  }
  write_tone(tmp.path() / "tone.raw", 60);
  // The default input ("mic") carries the tone; beside it a headset or
  // webcam that is silent, or one that delivers nothing at all, made before
  // or after the default one.
  struct Case {
    const char* other;
    bool other_first;
  };
  for (const Case c : {Case{"silent", false}, Case{"silent", true}, Case{"nothing", false}, Case{"nothing", true}}) {
    const std::string name = std::string(c.other) + (c.other_first ? "-first" : "-last");
    SCOPED_TRACE(name);
    SoundServer server(tmp.path() / ("pulse-" + name));
    ASSERT_TRUE(server.ready());
    // A pipe nobody writes to: a source that never delivers a sample.
    const std::string other = std::string(c.other) == "silent"
                                  ? "module-null-source source_name=other"
                                  : "module-pipe-source source_name=other format=s16le rate=16000 channels=1 file=" +
                                        (tmp.path() / (name + ".fifo")).string();
    const std::string mic = "module-remap-source source_name=mic master=out.monitor";
    for (const std::string& module :
         c.other_first ? std::vector<std::string>{other, mic} : std::vector<std::string>{mic, other}) {
      ASSERT_TRUE(server.pactl("load-module " + module));
    }
    ASSERT_TRUE(server.pactl("set-default-source mic"));
    const pid_t player = play(server, tmp.path() / "tone.raw");
    auto s = session({{"PULSE_SERVER", server.address()}, {"ORVANE_TEST_AUDIO_SOURCE", ""}});
    Json started = s->call("native_recording_start");
    if (started["ok"] == true) {
      const std::string id = started["value"]["recordingId"];
      std::uint64_t recorded = 0;
      for (int i = 0; i < 600 && recorded < 2500; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        recorded = s->call("native_recording_status")["value"].value("durationMs", 0);
      }
      Json stopped = s->call("native_recording_stop");
      EXPECT_EQ(stopped["value"]["status"], "completed") << stopped;
      EXPECT_GT(loudness(media() / (id + ".bin"), tmp.path()), 2000.0);
    } else {
      ADD_FAILURE() << started;
    }
    s.reset();
    ::kill(player, SIGTERM);
    ::waitpid(player, nullptr, 0);
  }
}

TEST_F(RecorderTest, EachStartTakesTheDefaultInputOfTheMomentAndARecordingFollowsIt) {
  if (!have("pulseaudio") || !have("pacat") || !have("pactl") || !have("gst-launch-1.0")) {
    GTEST_SKIP() << "pulseaudio, pulseaudio-utils or gstreamer1.0-tools missing";
  }
  SoundServer server(tmp.path() / "pulse");
  ASSERT_TRUE(server.ready());
  // The tone's microphone first, a silent input made last.
  ASSERT_TRUE(server.pactl("load-module module-remap-source source_name=mic master=out.monitor"));
  ASSERT_TRUE(server.pactl("load-module module-null-source source_name=other"));
  write_tone(tmp.path() / "tone.raw", 120);
  const pid_t player = play(server, tmp.path() / "tone.raw");
  auto s = session({{"PULSE_SERVER", server.address()}, {"ORVANE_TEST_AUDIO_SOURCE", ""}});
  // Records until the recording has `ms` more of audio than `from`.
  auto record_until = [&](std::uint64_t from, std::uint64_t ms) {
    std::uint64_t recorded = from;
    for (int i = 0; i < 600 && recorded < from + ms; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      recorded = s->call("native_recording_status")["value"].value("durationMs", 0);
    }
    return recorded;
  };
  std::vector<std::string> ids;
  // The user picks one input, then the other, in the sound settings
  // between two recordings of one run of the app.
  for (const char* input : {"other", "mic"}) {
    ASSERT_TRUE(server.pactl(std::string("set-default-source ") + input));
    Json started = s->call("native_recording_start");
    ASSERT_EQ(started["ok"], true) << started;
    ids.push_back(started["value"]["recordingId"]);
    record_until(0, 2500);
    ASSERT_EQ(s->call("native_recording_stop")["value"]["status"], "completed");
  }
  EXPECT_LT(loudness(media() / (ids[0] + ".bin"), tmp.path()), 200.0);
  EXPECT_GT(loudness(media() / (ids[1] + ".bin"), tmp.path()), 2000.0);

  // And while recording: the recording moves to the new default input.
  ASSERT_TRUE(server.pactl("set-default-source other"));
  Json started = s->call("native_recording_start");
  ASSERT_EQ(started["ok"], true) << started;
  const std::string id = started["value"]["recordingId"];
  const std::uint64_t switched = record_until(0, 2000);
  ASSERT_TRUE(server.pactl("set-default-source mic"));
  record_until(switched, 3000);
  ASSERT_EQ(s->call("native_recording_stop")["value"]["status"], "completed");
  s.reset();
  ::kill(player, SIGTERM);
  ::waitpid(player, nullptr, 0);
  const auto samples = samples_of(media() / (id + ".bin"), tmp.path());
  ASSERT_GE(samples.size(), 16'000u * 4);
  EXPECT_LT(rms(samples, 8000, 24'000), 200.0) << "the first second, from the silent input";
  EXPECT_GT(rms(samples, samples.size() - 16'000, samples.size()), 2000.0) << "the last second, from the microphone";
}

TEST_F(RecorderTest, EverySecondFromTheAnswerOfTheStartIsInTheFile) {
  if (!have("pulseaudio") || !have("pacat") || !have("pactl")) {
    GTEST_SKIP() << "pulseaudio or pulseaudio-utils missing";
  }
  SoundServer server(tmp.path() / "pulse");
  ASSERT_TRUE(server.ready());
  ASSERT_TRUE(server.pactl("load-module module-remap-source source_name=mic master=out.monitor"));
  ASSERT_TRUE(server.pactl("set-default-source mic"));
  write_tone(tmp.path() / "tone.raw", 60);
  const pid_t player = play(server, tmp.path() / "tone.raw");
  auto s = session({{"PULSE_SERVER", server.address()}, {"ORVANE_TEST_AUDIO_SOURCE", ""}});
  // A sound server starts delivering a second or two after it is asked: the
  // start answers once the sound reaches the file, and the duration shown
  // is what the file holds.
  for (int run = 0; run < 3; ++run) {
    Json started = s->call("native_recording_start");
    ASSERT_EQ(started["ok"], true) << started;
    const std::string id = started["value"]["recordingId"];
    std::this_thread::sleep_for(std::chrono::seconds(5));
    Json stopped = s->call("native_recording_stop");
    ASSERT_EQ(stopped["ok"], true) << stopped;
    EXPECT_EQ(stopped["value"]["status"], "completed") << stopped;
    const double kept = decoded_seconds(media() / (id + ".bin"));
    EXPECT_GE(kept, 4.8) << "run " << run;
    const double shown = stopped["value"]["durationMs"].get<double>() / 1000.0;
    EXPECT_NEAR(shown, kept, 0.25) << "run " << run;
  }
  ::kill(player, SIGTERM);
  ::waitpid(player, nullptr, 0);
}

// --- meeting photos ---------------------------------------------------------------------

class PhotoTest : public RecorderTest {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("recorder-test"), 0); }

  // A completed recording to attach photos to.
  std::string draft(const std::string& status = "completed") {
    const std::string id = new_id();
    put(id, manifest(id, status, 42'000, 3), "abc");
    return id;
  }
  Outcome pick(const std::string& id, const fs::path& picked) {
    return call("native_recording_photo_pick", {{"recordingId", id}}, {{"ORVANE_TEST_DIALOG", picked.string()}});
  }
  // A pick with its peak memory read by time(1), which starts it from a
  // small process of its own: a child forked from this test would count the
  // test's own memory in its peak.
  Outcome measured_pick(const std::string& id, const fs::path& picked) {
    const fs::path report = tmp.path() / "peak";
    std::vector<std::string> argv = {"/usr/bin/time", "-f", "%M", "-o", report.string()};
    for (const std::string& a :
         argv_for({"native_recording_photo_pick", Json{{"request", {{"recordingId", id}}}}.dump()})) {
      argv.push_back(a);
    }
    Outcome o = orvane::cmd_test::run_program(tmp.path(), argv, env_with({{"ORVANE_TEST_DIALOG", picked.string()}}));
    std::istringstream lines(read_file(report));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) o.peak_kb = std::stol(line);
    }
    return o;
  }
  // Names in the media folder that belong to photos in progress.
  std::set<std::string> leftovers() {
    std::set<std::string> out;
    for (const auto& n : names_in(media())) {
      if (n.ends_with(".capture.json") || n.ends_with(".tmp")) out.insert(n);
    }
    return out;
  }
  // Saves `image` to `path` with the options given (vips option syntax).
  static void save(VipsImage* image, const fs::path& path, const std::string& options = "") {
    ASSERT_EQ(vips_image_write_to_file(image, (path.string() + options).c_str(), nullptr), 0) << vips_error_buffer();
  }
  // Two halves side by side: red on the left, blue on the right.
  static VipsImage* halves(int width, int height) {
    VipsImage *black = nullptr, *left = nullptr, *right = nullptr, *joined = nullptr;
    vips_black(&black, width / 2, height, "bands", 3, nullptr);
    const double red[] = {255, 0, 0}, blue[] = {0, 0, 255}, zero[] = {0, 0, 0}, one[] = {1, 1, 1};
    (void)zero;
    vips_linear(black, &left, one, red, 3, "uchar", TRUE, nullptr);
    vips_linear(black, &right, one, blue, 3, "uchar", TRUE, nullptr);
    vips_join(left, right, &joined, VIPS_DIRECTION_HORIZONTAL, nullptr);
    g_object_unref(black);
    g_object_unref(left);
    g_object_unref(right);
    return joined;
  }
  static std::vector<double> pixel(VipsImage* image, int x, int y) {
    double* values = nullptr;
    int n = 0;
    EXPECT_EQ(vips_getpoint(image, &values, &n, x, y, nullptr), 0);
    std::vector<double> out(values, values + n);
    g_free(values);
    return out;
  }
};

TEST_F(PhotoTest, APickedPhotoIsRotatedScaledStrippedAndPublished) {
  const std::string id = draft();
  // 3000 x 1500 with EXIF orientation 6 (shown turned a quarter clockwise)
  // and a comment in its metadata.
  VipsImage* image = halves(3000, 1500);
  VipsImage* tagged = nullptr;
  vips_copy(image, &tagged, nullptr);
  vips_image_set_int(tagged, "orientation", 6);
  vips_image_set_string(tagged, "exif-ifd0-ImageDescription", "secret place");
  save(tagged, pics() / "turned.jpg", "[Q=95]");
  g_object_unref(image);
  g_object_unref(tagged);

  Outcome picked = pick(id, pics() / "turned.jpg");
  ASSERT_EQ(picked.exit_status, 0) << picked.err;
  ASSERT_EQ(picked.dialogs().size(), 1u);
  EXPECT_EQ(picked.dialogs()[0],
            (Json{{"title", kPhotoTitle},
                  {"name", nullptr},
                  {"folder", nullptr},
                  {"filter",
                   {{"name", "图片"},
                    {"extensions", {"jpg", "jpeg", "png", "heic", "heif", "webp", "tif", "tiff", "gif", "bmp"}}}}}));
  const Json photo = picked.value();
  EXPECT_EQ(keys_of(picked.out),
            (std::vector<std::string>{"byteLength", "capturedAt", "complete", "handle", "mime", "name", "offsetMs",
                                      "owned", "paused", "photoId", "recordingId", "source"}));
  const std::string photo_id = photo["photoId"];
  EXPECT_EQ(photo["handle"], photo_id);
  EXPECT_EQ(photo["recordingId"], id);
  EXPECT_EQ(photo["offsetMs"], 42'000);
  EXPECT_EQ(photo["paused"], false);
  EXPECT_EQ(photo["source"], "album");
  EXPECT_EQ(photo["mime"], "image/jpeg");
  EXPECT_TRUE(photo["name"].get<std::string>().starts_with("会议图片 ")) << photo["name"];
  EXPECT_EQ(photo["name"].get<std::string>().find(':'), std::string::npos);
  EXPECT_TRUE(leftovers().empty());

  const fs::path jpeg = media() / (photo_id + ".bin");
  EXPECT_EQ(photo["byteLength"], fs::file_size(jpeg));
  EXPECT_LE(fs::file_size(jpeg), 2'097'152u);
  EXPECT_EQ(mode_of(jpeg), 0600u);
  VipsImage* out = vips_image_new_from_file(jpeg.c_str(), nullptr);
  ASSERT_NE(out, nullptr);
  // Turned upright: 1000 x 2000, red now on top.
  EXPECT_EQ(vips_image_get_width(out), 1000);
  EXPECT_EQ(vips_image_get_height(out), 2000);
  auto top = pixel(out, 500, 200), bottom = pixel(out, 500, 1800);
  EXPECT_GT(top[0], 200);
  EXPECT_LT(top[2], 60);
  EXPECT_GT(bottom[2], 200);
  EXPECT_LT(bottom[0], 60);
  // No metadata left: no EXIF, XMP or ICC block.
  for (const char* field : {"exif-data", "xmp-data", "icc-profile-data", "iptc-data"}) {
    EXPECT_EQ(vips_image_get_typeof(out, field), 0u) << field;
  }
  g_object_unref(out);

  // Listed, then discarded on its own.
  Outcome listed = call("native_recording_photos", {{"recordingId", id}});
  ASSERT_EQ(listed.exit_status, 0);
  ASSERT_EQ(listed.value().size(), 1u);
  EXPECT_EQ(listed.value()[0], photo);
  Outcome discarded = call("native_recording_photo_discard", {{"recordingId", id}, {"photoId", photo_id}});
  EXPECT_EQ(discarded.out, "{\"discarded\":true}\n");
  for (const char* ext : {".bin", ".json", ".photo.json"}) EXPECT_FALSE(fs::exists(media() / (photo_id + ext)));
}

TEST_F(PhotoTest, TransparencyIsFlattenedOnWhite) {
  const std::string id = draft();
  VipsImage *black = nullptr, *with_alpha = nullptr;
  vips_black(&black, 64, 64, "bands", 4, nullptr);  // fully transparent
  vips_cast(black, &with_alpha, VIPS_FORMAT_UCHAR, nullptr);
  with_alpha->Type = VIPS_INTERPRETATION_sRGB;
  save(with_alpha, pics() / "clear.png");
  g_object_unref(black);
  g_object_unref(with_alpha);
  Outcome picked = pick(id, pics() / "clear.png");
  ASSERT_EQ(picked.exit_status, 0) << picked.err;
  VipsImage* out = vips_image_new_from_file((media() / (picked.value()["photoId"].get<std::string>() + ".bin")).c_str(), nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(vips_image_get_bands(out), 3);
  for (double v : pixel(out, 32, 32)) EXPECT_GT(v, 245);
  g_object_unref(out);
}

TEST_F(PhotoTest, AnIncompressibleImageIsCappedAtTwoMebibytes) {
  const std::string id = draft();
  VipsImage *noise = nullptr, *scaled = nullptr, *pixels = nullptr;
  vips_gaussnoise(&noise, 2000, 2000, "sigma", 100.0, "mean", 128.0, nullptr);
  VipsImage* bands[3] = {noise, noise, noise};
  VipsImage* colour = nullptr;
  vips_bandjoin(bands, &colour, 3, nullptr);
  vips_cast(colour, &pixels, VIPS_FORMAT_UCHAR, "shift", FALSE, nullptr);
  pixels->Type = VIPS_INTERPRETATION_sRGB;
  save(pixels, pics() / "noise.png");
  // The same noise at quality 88 is well above the cap.
  void* buffer = nullptr;
  size_t length = 0;
  ASSERT_EQ(vips_jpegsave_buffer(pixels, &buffer, &length, "Q", 88, nullptr), 0);
  g_free(buffer);
  g_object_unref(noise);
  g_object_unref(colour);
  g_object_unref(pixels);
  (void)scaled;
  ASSERT_GT(length, 2'097'152u);

  Outcome picked = pick(id, pics() / "noise.png");
  if (picked.exit_status == 0) {
    EXPECT_LE(picked.value()["byteLength"].get<std::uint64_t>(), 2'097'152u);
    EXPECT_LE(fs::file_size(media() / (picked.value()["photoId"].get<std::string>() + ".bin")), 2'097'152u);
  } else {
    // Not even quality 50 fits: refused, nothing kept.
    EXPECT_EQ(picked.error(), "recording_photo_too_large");
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(PhotoTest, BadPicksAnswerTheirCodesAndLeaveNothingBehind) {
  const std::string id = draft();
  write_file(pics() / "text.jpg", "this is not an image at all");
  write_file(pics() / "empty.png", "");
  write_file(pics() / "svg.svg", "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'/>");
  write_file(pics() / "big.bin", "");
  fs::resize_file(pics() / "big.bin", 25'165'825);
  fs::create_directory(pics() / "folder");
  fs::create_symlink(pics() / "text.jpg", pics() / "link.jpg");
  ASSERT_EQ(::mkfifo((pics() / "fifo.jpg").c_str(), 0600), 0);
  // A truncated JPEG: a valid start, then nothing.
  {
    VipsImage* image = halves(400, 200);
    save(image, pics() / "whole.jpg");
    g_object_unref(image);
    const std::string whole = read_file(pics() / "whole.jpg");
    write_file(pics() / "cut.jpg", whole.substr(0, 40));
  }
  struct Case {
    const char* file;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"text.jpg", "invalid_recording_photo"},      {"cut.jpg", "invalid_recording_photo"},
      {"empty.png", "recording_photo_too_large"},   {"big.bin", "recording_photo_too_large"},
      {"folder", "invalid_recording_file"},         {"link.jpg", "invalid_recording_file"},
      {"fifo.jpg", "invalid_recording_file"},       {"missing.jpg", "recording_photo_source_changed"},
  };
  const auto before = contents(media());
  for (const Case& c : cases) {
    Outcome o = pick(id, pics() / c.file);
    EXPECT_EQ(o.error(), c.answer) << c.file;
    EXPECT_TRUE(leftovers().empty()) << c.file;
  }
  // The scalable vector image needs an outside library: refused or converted,
  // never an unknown answer.
  Outcome svg = pick(id, pics() / "svg.svg");
  EXPECT_TRUE(svg.exit_status == 0 || svg.error() == "invalid_recording_photo") << svg.err;
  if (svg.exit_status == 0) {
    const std::string photo_id = svg.value()["photoId"];
    for (const char* ext : {".bin", ".json", ".photo.json"}) fs::remove(media() / (photo_id + ext));
  }
  auto after = contents(media());
  for (const auto& lockname : {".mac-recording.lock", ".cache-sessions.lock"}) after.erase(lockname);
  EXPECT_EQ(after, before);

  // A cancelled dialog: null, nothing left.
  Outcome cancelled = call("native_recording_photo_pick", {{"recordingId", id}}, {{"ORVANE_TEST_DIALOG", "cancel"}});
  EXPECT_EQ(cancelled.out, "null\n");
  EXPECT_TRUE(leftovers().empty());
}

// Colour of `image` at (x, y), each of red, green and blue within 40 of `rgb`.
::testing::AssertionResult colour_near(VipsImage* image, int x, int y, std::array<int, 3> rgb) {
  double* values = nullptr;
  int n = 0;
  if (vips_getpoint(image, &values, &n, x, y, nullptr) != 0 || n < 3) {
    return ::testing::AssertionFailure() << "no pixel at " << x << "," << y;
  }
  std::array<double, 3> got{values[0], values[1], values[2]};
  g_free(values);
  for (int c = 0; c < 3; ++c) {
    if (std::abs(got[c] - rgb[c]) > 40) {
      return ::testing::AssertionFailure() << "at " << x << "," << y << ": " << got[0] << " " << got[1] << " "
                                           << got[2] << ", not " << rgb[0] << " " << rgb[1] << " " << rgb[2];
    }
  }
  return ::testing::AssertionSuccess();
}

constexpr std::array<int, 3> kRed{255, 0, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255}, kBlack{0, 0, 0};

// Photos as phones and cameras make them and images crafted to be small on
// disk and huge decoded, in every format the picker offers: each converted,
// at most 2000 pixels a side, and none taking 300 MB more than a small one.
TEST_F(PhotoTest, EveryPickerFormatIsConvertedInBoundedMemory) {
  const std::string id = draft();
  // What a pick of a small photo takes: the measure of idle.
  VipsImage* small = halves(40, 20);
  save(small, pics() / "small.jpg");
  g_object_unref(small);
  ASSERT_TRUE(have("/usr/bin/time"));
  Outcome idle = measured_pick(id, pics() / "small.jpg");
  ASSERT_EQ(idle.exit_status, 0) << idle.err;
  ASSERT_GT(idle.peak_kb, 0);

  // What a phone takes: 24 megapixels, progressive, turned by its EXIF tag.
  {
    VipsImage* image = halves(6000, 4000);
    VipsImage* tagged = nullptr;
    vips_copy(image, &tagged, nullptr);
    vips_image_set_int(tagged, "orientation", 6);
    save(tagged, pics() / "phone.jpg", "[Q=92,interlace]");
    g_object_unref(image);
    g_object_unref(tagged);
  }
  // 16-bit samples with alpha, 10,000 pixels a row: read in rows, the
  // transparency flattened on white as they pass.
  {
    VipsImage *black = nullptr, *deep = nullptr;
    vips_black(&black, 10000, 4000, "bands", 4, nullptr);
    vips_cast(black, &deep, VIPS_FORMAT_USHORT, nullptr);
    deep->Type = VIPS_INTERPRETATION_RGB16;
    save(deep, pics() / "deep.png", "[compression=1]");
    g_object_unref(black);
    g_object_unref(deep);
  }
  // An interlaced 16-bit PNG: small on disk, 294 MB of samples whole.
  {
    VipsImage *image = halves(7000, 7000), *deep = nullptr, *wide = nullptr;
    vips_cast(image, &deep, VIPS_FORMAT_USHORT, nullptr);
    vips_linear1(deep, &wide, 257, 0, "uchar", FALSE, nullptr);
    VipsImage* cast = nullptr;
    vips_cast(wide, &cast, VIPS_FORMAT_USHORT, nullptr);
    cast->Type = VIPS_INTERPRETATION_RGB16;
    save(cast, pics() / "interlaced.png", "[interlace,bitdepth=16,compression=9]");
    for (VipsImage* i : {image, deep, wide, cast}) g_object_unref(i);
  }
  // Float samples, in strips.
  {
    VipsImage *image = halves(10000, 3000), *scaled = nullptr;
    vips_linear1(image, &scaled, 1 / 255.0, 0, nullptr);
    scaled->Type = VIPS_INTERPRETATION_scRGB;
    save(scaled, pics() / "float.tif", "[compression=deflate]");
    g_object_unref(image);
    g_object_unref(scaled);
  }
  // A GIF of 68 KB: one frame of 10,000 x 10,000 pixels of one colour.
  write_file(pics() / "canvas.gif", one_colour_gif(10000, 10000));
  // A run-length coded bitmap of 10,000 x 10,000 in under a megabyte.
  write_file(pics() / "runs.bmp", bmp_halves(10000, 10000, 8, 1, 40, false));
  // WebP and HEIF as they come.
  {
    VipsImage* image = halves(10000, 10000);
    save(image, pics() / "large.webp", "[Q=40]");
    g_object_unref(image);
    image = halves(4000, 3000);
    save(image, pics() / "phone.heic", "[Q=40]");
    g_object_unref(image);
  }
  struct Case {
    const char* file;
    int width, height;
    std::array<int, 3> left, right;  // colours a quarter in from each side (top and bottom when turned)
  };
  const std::vector<Case> cases = {
      {"phone.jpg", 1333, 2000, kRed, kBlue},   {"deep.png", 2000, 800, kWhite, kWhite},
      {"interlaced.png", 2000, 2000, kRed, kBlue}, {"float.tif", 2000, 600, kRed, kBlue},
      {"canvas.gif", 2000, 2000, kBlack, kBlack}, {"runs.bmp", 2000, 2000, kRed, kBlue},
      {"large.webp", 2000, 2000, kRed, kBlue},  {"phone.heic", 2000, 1500, kRed, kBlue},
  };
  for (const Case& c : cases) {
    Outcome o = measured_pick(id, pics() / c.file);
    EXPECT_LT(o.peak_kb - idle.peak_kb, 300 * 1024)
        << c.file << ": " << o.peak_kb << " KiB at most, " << idle.peak_kb << " KiB idle";
    EXPECT_TRUE(leftovers().empty()) << c.file;
    EXPECT_EQ(o.exit_status, 0) << c.file << " " << o.error();
    if (o.exit_status != 0) continue;
    const std::string photo_id = o.value()["photoId"];
    VipsImage* out = vips_image_new_from_file((media() / (photo_id + ".bin")).c_str(), nullptr);
    ASSERT_NE(out, nullptr) << c.file;
    EXPECT_EQ(vips_image_get_width(out), c.width) << c.file;
    EXPECT_EQ(vips_image_get_height(out), c.height) << c.file;
    const bool turned = c.height > c.width && std::string(c.file) == "phone.jpg";
    const int w = vips_image_get_width(out), h = vips_image_get_height(out);
    EXPECT_TRUE(colour_near(out, turned ? w / 2 : w / 4, turned ? h / 4 : h / 2, c.left)) << c.file;
    EXPECT_TRUE(colour_near(out, turned ? w / 2 : w * 3 / 4, turned ? h * 3 / 4 : h / 2, c.right)) << c.file;
    g_object_unref(out);
    for (const char* ext : {".bin", ".json", ".photo.json"}) fs::remove(media() / (photo_id + ext));
  }
}

// The formats read without libvips's loaders, in each of their encodings:
// the picture that comes out is the one the file holds.
TEST_F(PhotoTest, EveryEncodingOfGifBitmapAndInterlacedPngDrawsItsPicture) {
  const std::string id = draft();
  struct Case {
    std::string file;
    std::array<int, 3> left, right;  // a quarter in from each side
  };
  std::vector<Case> cases;
  auto add_bmp = [&](const std::string& name, int bits, int compression, int header, bool top_down,
                     std::array<int, 3> left = kRed) {
    write_file(pics() / name, bmp_halves(300, 200, bits, compression, header, top_down));
    cases.push_back({name, left, kBlue});
  };
  add_bmp("one-bit.bmp", 1, 0, 40, false);
  add_bmp("four-bit.bmp", 4, 0, 40, false);
  add_bmp("eight-bit-top-down.bmp", 8, 0, 40, true);
  add_bmp("rle8.bmp", 8, 1, 40, false);
  add_bmp("rle4.bmp", 4, 2, 40, false);
  add_bmp("565.bmp", 16, 3, 40, false);
  add_bmp("core.bmp", 24, 0, 12, false);
  add_bmp("core-palette.bmp", 8, 0, 12, false);
  add_bmp("alpha.bmp", 32, 3, 108, false, kWhite);
  // A GIF stored in interlaced row order, the left half see-through, and an
  // upper band of green over it so that rows out of place would show.
  const std::vector<int> colours = {255, 0, 0, 0, 0, 255, 0, 255, 0};
  write_file(pics() / "interlaced.gif", literal_gif(300, 200, true, colours, 0, [](int x, int y) {
               return y < 50 ? 2 : x < 150 ? 0 : 1;
             }));
  cases.push_back({"interlaced.gif", kWhite, kBlue});
  // Interlaced PNGs: 8-bit, palette, 16-bit with the left half clear.
  {
    VipsImage* image = halves(300, 200);
    save(image, pics() / "interlaced8.png", "[interlace]");
    save(image, pics() / "interlaced-palette.png", "[interlace,palette]");
    cases.push_back({"interlaced8.png", kRed, kBlue});
    cases.push_back({"interlaced-palette.png", kRed, kBlue});
    VipsImage *alpha = nullptr, *left = nullptr, *right = nullptr, *a = nullptr, *rgba = nullptr, *deep = nullptr;
    vips_black(&left, 150, 200, nullptr);
    vips_black(&right, 150, 200, nullptr);
    VipsImage* opaque = nullptr;
    vips_linear1(right, &opaque, 1, 255, nullptr);
    vips_join(left, opaque, &a, VIPS_DIRECTION_HORIZONTAL, nullptr);
    vips_cast(a, &alpha, VIPS_FORMAT_UCHAR, nullptr);
    vips_bandjoin2(image, alpha, &rgba, nullptr);
    vips_colourspace(rgba, &deep, VIPS_INTERPRETATION_RGB16, nullptr);
    save(deep, pics() / "interlaced16.png", "[interlace]");
    cases.push_back({"interlaced16.png", kWhite, kBlue});
    for (VipsImage* i : {image, alpha, left, right, a, rgba, deep, opaque}) g_object_unref(i);
  }
  for (const Case& c : cases) {
    Outcome o = pick(id, pics() / c.file);
    EXPECT_EQ(o.exit_status, 0) << c.file << " " << o.error();
    if (o.exit_status != 0) continue;
    const std::string photo_id = o.value()["photoId"];
    VipsImage* out = vips_image_new_from_file((media() / (photo_id + ".bin")).c_str(), nullptr);
    ASSERT_NE(out, nullptr) << c.file;
    EXPECT_EQ(vips_image_get_width(out), 300) << c.file;
    EXPECT_EQ(vips_image_get_height(out), 200) << c.file;
    EXPECT_TRUE(colour_near(out, 75, 150, c.left)) << c.file;
    EXPECT_TRUE(colour_near(out, 225, 150, c.right)) << c.file;
    if (c.file == "interlaced.gif") {
      EXPECT_TRUE(colour_near(out, 225, 20, {0, 255, 0})) << c.file;
    }
    g_object_unref(out);
    for (const char* ext : {".bin", ".json", ".photo.json"}) fs::remove(media() / (photo_id + ext));
  }
  // Damaged or out of bounds: refused with the codes of the Part's table.
  std::string cut = bmp_halves(300, 200, 24, 0, 40, false);
  write_file(pics() / "cut.bmp", cut.substr(0, cut.size() / 2));
  std::string huge = bmp_halves(4, 4, 24, 0, 40, false);
  huge.replace(18, 8, std::string("\x11\x27\x00\x00\x10\x27\x00\x00", 8));  // 10,001 x 10,000
  write_file(pics() / "huge.bmp", huge);
  std::string packed = bmp_halves(4, 4, 24, 0, 40, false);
  packed[30] = 4;  // a JPEG inside
  write_file(pics() / "packed.bmp", packed);
  for (const auto& [file, code] : std::vector<std::pair<std::string, std::string>>{
           {"cut.bmp", "invalid_recording_photo"},
           {"huge.bmp", "recording_photo_too_large"},
           {"packed.bmp", "invalid_recording_photo"}}) {
    EXPECT_EQ(pick(id, pics() / file).error(), code) << file;
    EXPECT_TRUE(leftovers().empty()) << file;
  }
  // A GIF cut short shows the rows it has, the rest white, as libvips and
  // browsers show it; one cut before its first row is refused.
  const std::string gif = literal_gif(300, 200, false, colours, -1, [](int, int) { return 1; });
  write_file(pics() / "cut.gif", gif.substr(0, gif.size() / 2));
  Outcome cut_gif = pick(id, pics() / "cut.gif");
  ASSERT_EQ(cut_gif.exit_status, 0) << cut_gif.err;
  VipsImage* shown = vips_image_new_from_file(
      (media() / (cut_gif.value()["photoId"].get<std::string>() + ".bin")).c_str(), nullptr);
  ASSERT_NE(shown, nullptr);
  EXPECT_TRUE(colour_near(shown, 150, 20, kBlue));
  EXPECT_TRUE(colour_near(shown, 150, 180, kWhite));
  g_object_unref(shown);
  write_file(pics() / "headless.gif", gif.substr(0, 0x320));
  EXPECT_EQ(pick(id, pics() / "headless.gif").error(), "invalid_recording_photo");
}

TEST_F(PhotoTest, DraftsOnlyAndAtMostTwentyPhotos) {
  VipsImage* image = halves(40, 20);
  save(image, pics() / "p.jpg");
  g_object_unref(image);
  EXPECT_EQ(pick(draft("interrupted"), pics() / "p.jpg").error(), "recording_not_a_draft");
  const std::string id = draft();
  // Nineteen photos accept one more; twenty refuse before the dialog.
  for (int i = 0; i < 19; ++i) {
    const std::string photo_id = new_id();
    write_file(media() / (photo_id + ".photo.json"),
               OJson{{"capturedAt", "2026-01-01T00:00:" + std::to_string(10 + i) + ".000Z"}, {"handle", photo_id},
                     {"photoId", photo_id}, {"recordingId", id}}
                   .dump());
  }
  Outcome twentieth = pick(id, pics() / "p.jpg");
  ASSERT_EQ(twentieth.exit_status, 0) << twentieth.err;
  Outcome refused = pick(id, pics() / "p.jpg");
  EXPECT_EQ(refused.error(), "recording_photo_limit");
  EXPECT_TRUE(refused.dialogs().empty());
  // Ordered by capture time: the one picked now is last.
  Outcome listed = call("native_recording_photos", {{"recordingId", id}});
  ASSERT_EQ(listed.value().size(), 20u);
  EXPECT_EQ(listed.value()[19]["photoId"], twentieth.value()["photoId"]);
  // A pending capture of an earlier run blocks a pick until the next start clears it.
  // A cancelled recording takes its photos with it.
  Outcome tomb = call("native_recording_cancel", {{"recordingId", id}});
  ASSERT_EQ(tomb.exit_status, 0) << tomb.err;
  EXPECT_EQ(call("native_recording_photos", {{"recordingId", id}}).out, "[]\n");
  for (const auto& n : names_in(media())) EXPECT_FALSE(n.ends_with(".photo.json")) << n;
}

TEST_F(PhotoTest, APhotoPickedWhilePausedRecordsTheLiveOffset) {
  VipsImage* image = halves(40, 20);
  save(image, pics() / "p.jpg");
  g_object_unref(image);
  auto s = session({{"ORVANE_TEST_DIALOG", (pics() / "p.jpg").string()}});
  Json started = s->call("native_recording_start");
  ASSERT_EQ(started["ok"], true) << started;
  const std::string id = started["value"]["recordingId"];
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  Json paused = s->call("native_recording_pause");
  ASSERT_EQ(paused["ok"], true) << paused;
  Json photo = s->call("native_recording_photo_pick", {{"request", {{"recordingId", id}}}});
  ASSERT_EQ(photo["ok"], true) << photo;
  EXPECT_EQ(photo["value"]["paused"], true);
  EXPECT_EQ(photo["value"]["offsetMs"], paused["value"]["durationMs"]);
  EXPECT_GT(photo["value"]["offsetMs"].get<std::uint64_t>(), 0u);
  // The recording cannot be discarded while active; stopped, it takes its photo along.
  EXPECT_EQ(s->call("native_recording_discard", {{"request", {{"recordingId", id}}}})["error"], "recording_is_active");
  EXPECT_EQ(s->call("native_recording_stop")["value"]["status"], "completed");
  EXPECT_EQ(s->call("native_recording_discard", {{"request", {{"recordingId", id}}}})["ok"], true);
  const std::string photo_id = photo["value"]["photoId"];
  EXPECT_FALSE(fs::exists(media() / (photo_id + ".bin")));
}

TEST_F(PhotoTest, APhotoPickedWhileRecordingTakesTheLiveDurationNotTheLastCheckpoint) {
  VipsImage* image = halves(40, 20);
  save(image, pics() / "p.jpg");
  g_object_unref(image);
  auto s = session({{"ORVANE_TEST_DIALOG", (pics() / "p.jpg").string()}});
  Json started = s->call("native_recording_start");
  ASSERT_EQ(started["ok"], true) << started;
  const std::string id = started["value"]["recordingId"];
  // The start's checkpoint stored 0; the next one is 5 seconds away.
  std::uint64_t recorded = 0;
  for (int i = 0; i < 600 && recorded < 2000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    recorded = s->call("native_recording_status")["value"].value("durationMs", 0);
  }
  ASSERT_GE(recorded, 2000u);
  Json photo = s->call("native_recording_photo_pick", {{"request", {{"recordingId", id}}}});
  ASSERT_EQ(photo["ok"], true) << photo;
  EXPECT_EQ(photo["value"]["paused"], false);
  EXPECT_GE(photo["value"]["offsetMs"].get<std::uint64_t>(), recorded);
  EXPECT_EQ(s->call("native_recording_stop")["value"]["capturePending"], 0);
}

}  // namespace
