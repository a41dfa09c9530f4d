// The media plugin through the real orvane-cmd on temporary data folders:
// its setup, the broken store mutex, the request records, the file-handle
// commands with the export dialog, picking files and folders, and saving
// images; drag-and-drop through the app's own start-up recipe in process
// (orvane-cmd has no window to drop on); the upload and download queue
// commands.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "../cmd_test_support.h"
#include "common/base64.h"
#include "configure.h"
#include "../markdown_store_test_support.h"
#include "transfers/native_download.h"
#include "media/native_media_requests.h"
#include "transfers/native_upload.h"
#include "shell/drop_intake.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane::markdown_test;
using orvane::cmd_test::Outcome;

// Views the string's own storage as bytes without a copy, because the encoder takes unsigned bytes
// and std::string holds char. "hello" becomes "aGVsbG8=", the text that FileHandleCommands expects
// back from a read.
std::string b64(const std::string& bytes) {
  return orvane::base64::encode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
      orvane::base64::Mode::Standard);
}

// Both samples are a real file signature followed by filler up to 32 bytes (8 + 24 and 4 + 28).
// They are not decodable pictures, so a save that accepts kPng can rest on the leading bytes but
// not on a full decode.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(24, '\x01');
const std::string kJpeg = std::string("\xff\xd8\xff\xe0", 4) + std::string(28, '\x02');

// Each run() or call() starts a separate orvane-cmd process on the same temporary folder, so state
// passes between calls through the disk alone. Tests that depend on state held in a process's
// memory, such as the broken mutex, must put their calls into one session().
class NativeMediaCmdTest : public ::testing::Test {
 protected:
  // The native-media folder is left out on purpose: whatever a test finds there was made by the
  // command it ran.
  NativeMediaCmdTest() {
    for (const char* d : {"data", "config", "cache", "home", "out"}) fs::create_directories(tmp.path() / d);
  }

  fs::path media() const { return tmp.path() / "data" / "native-media"; }
  fs::path out() const { return tmp.path() / "out"; }

  // orvane-cmd COMMAND ARGS, or with `stdin_lines` its --stdio session.
  Outcome run(const std::string& command, const Json& args, std::map<std::string, std::string> env = {},
              const std::string& window = "main", const std::string& stdin_text = "") {
    // The order matters: the profile arguments and the window come first, then the command name
    // followed by its arguments as one JSON text. For --stdio the `args` parameter is ignored and
    // the calls come from `stdin_text`.
    std::vector<std::string> argv = orvane::cmd_test::profile_args(tmp.path());
    argv.insert(argv.end(), {"--window", window});
    if (command == "--stdio") {
      argv.push_back("--stdio");
    } else {
      argv.push_back(command);
      argv.push_back(args.dump());
    }
    // emplace keeps an entry that is already there, so a test that passes its own HOME wins;
    // otherwise the program gets the home folder inside the temporary one.
    env.emplace("HOME", (tmp.path() / "home").string());
    return orvane::cmd_test::run_program(tmp.path(), argv, env, stdin_text);
  }
  // Wraps the record under the "request" key. Tests that need no request, or a deliberately
  // malformed one, use run() and build the whole argument object themselves.
  Outcome call(const std::string& command, const Json& request, std::map<std::string, std::string> env = {},
               const std::string& window = "main") {
    return run(command, Json{{"request", request}}, std::move(env), window);
  }
  // One answer line per call of a --stdio session.
  std::vector<Json> session(const std::vector<std::pair<std::string, Json>>& calls,
                            std::map<std::string, std::string> env = {}) {
    std::string input;
    // dump() without an indent puts no line breaks in its output, and breaks inside strings are
    // escaped, so one call stays exactly one input line.
    for (const auto& [command, args] : calls) input += Json{{"cmd", command}, {"args", args}}.dump() + "\n";
    Outcome o = run("--stdio", Json(), std::move(env), "main", input);
    // A session exits with 0 even when single commands in it fail; those failures are in the "ok"
    // and "error" fields of their own answer lines.
    EXPECT_EQ(o.exit_status, 0) << o.err;
    std::vector<Json> answers;
    std::istringstream in(o.out);
    for (std::string line; std::getline(in, line);) {
      // Each output line has to be JSON, or parse throws and the test fails. Lines without "ok"
      // are not answers and are dropped, so that answers[i] lines up with calls[i]; callers check
      // the size before they index.
      Json j = Json::parse(line);
      if (j.contains("ok")) answers.push_back(j);
    }
    return answers;
  }

  // A complete media file holding `bytes`.
  Json stored(const std::string& name, const std::string& mime, const std::string& bytes,
              std::optional<std::string> purpose = "download") {
    // Runs the create, write and finish steps in the order the store needs, one process each. The
    // size is declared up front and a single write at offset 0 then delivers all the bytes. The
    // checks are EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
    // value.
    Json create{{"name", name}, {"mime", mime}, {"byteLength", bytes.size()}};
    // With std::nullopt the key is left out altogether rather than sent as null, which gives a
    // file that has no purpose.
    if (purpose) create["purpose"] = *purpose;
    Outcome made = call("native_file_create", create);
    EXPECT_EQ(made.exit_status, 0) << made.err;
    const std::string handle = made.value()["handle"];
    Outcome written = call("native_file_write", {{"handle", handle}, {"offset", 0},
                                                 {"dataBase64", b64(bytes)}});
    EXPECT_EQ(written.exit_status, 0) << written.err;
    Outcome finished = call("native_file_finish", {{"handle", handle}});
    EXPECT_EQ(finished.exit_status, 0) << finished.err;
    return finished.value();
  }

  std::set<std::string> media_files() {
    std::set<std::string> names;
    // Keeps just the .json and .bin names, so the lock files made by setup do not count and an
    // empty set means that no media file was left behind.
    for (const auto& n : names_in(media())) {
      if (n.ends_with(".json") || n.ends_with(".bin")) names.insert(n);
    }
    return names;
  }

  TempFolder tmp;
};

TEST_F(NativeMediaCmdTest, SetupMakesOnlyTheStoreAndItsLocks) {
  // The unknown key in the request must not matter: the list command still answers, and its raw
  // output is an empty array with a newline.
  Outcome listed = run("native_file_shared_list", Json{{"request", {{"anything", 1}}}});
  EXPECT_EQ(listed.exit_status, 0) << listed.err;
  EXPECT_EQ(listed.out, "[]\n");
  // The store's session lock and the recorder's lock, nothing else.
  EXPECT_EQ(names_in(media()), (std::set<std::string>{".cache-sessions.lock", ".mac-recording.lock"}));
  // The store folder is open to its owner alone: no group or other bits.
  EXPECT_EQ(mode_of(media()), 0700u);
}

TEST_F(NativeMediaCmdTest, ABrokenMutexRefusesAllLaterFileWork) {
  fs::create_directories(tmp.path() / "folder");
  write_file(tmp.path() / "folder" / "a.txt", "a");
  // A well-formed handle that names no file. It passes the argument checks, so the errors below
  // come from the store.
  const std::string handle = "00000000-0000-4000-8000-000000000000";
  // The test failure point makes the first store operation throw, which breaks the mutex for the
  // rest of this process. All five calls therefore share one session. The dialog answer is a real
  // folder with a file in it, so the folder pick has no other reason to fail than the lock.
  auto answers = session(
      {
          {"native_file_stat", {{"request", {{"handle", handle}}}}},
          {"native_file_stat", {{"request", {{"handle", handle}}}}},
          {"native_file_create", {{"request", {{"name", "a"}, {"mime", "b"}, {"byteLength", 1}}}}},
          {"native_folder_pick", Json::object()},
          {"native_file_shared_list", Json::object()},
      },
      {{"ORVANE_TEST_FAIL_AT", "native_media.operation_throws"},
       {"ORVANE_TEST_DIALOG", (tmp.path() / "folder").string()}});
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_EQ(answers[0]["ok"], false);
  EXPECT_TRUE(answers[0]["error"].get<std::string>().starts_with("native_command_failed")) << answers[0];
  // Stat, create and folder pick are all refused with the same lock error, whether they would read
  // or write. The shared list at index 4 still answers its empty array, so it does not depend on
  // the broken mutex.
  for (int i : {1, 2, 3}) EXPECT_EQ(answers[i]["error"], "native_file_lock_failed") << i;
  EXPECT_EQ(answers[4]["value"], Json::array());
  EXPECT_TRUE(media_files().empty());
}

// Each request once through the command that reads it: refused with the
// shell's argument text, or read and answered by the command.
TEST_F(NativeMediaCmdTest, RequestRecordsThroughTheCommands) {
  // Well-formed but unknown to the store, so an accepted request can still end in an error from
  // the command itself.
  const std::string h = "00000000-0000-4000-8000-000000000000";
  // `accepted` says only that the arguments were read as a valid record, not that the command
  // succeeded.
  struct Case {
    std::string command;
    Json args;
    bool accepted;
  };
  // Braces around plain values build a JSON array, so {h, 0, 1} is a read request given by
  // position: handle, offset, length. Unknown keys pass, but surplus array elements do not.
  // Offsets must be non-negative integers, and 1.0 is refused although its value is whole. In a
  // create request the purpose key may be missing or null, while the positional form must fill all
  // four places: ["a","b",1] is refused and ["a","b",1,null] is read.
  const std::vector<Case> cases = {
      {"native_file_stat", {{"request", {{"handle", h}, {"extra", 1}}}}, true},
      {"native_file_stat", {{"request", Json::object()}}, false},
      {"native_file_stat", {{"request", {{"handle", nullptr}}}}, false},
      {"native_file_stat", {{"request", nullptr}}, false},
      {"native_file_stat", Json::object(), false},
      {"native_file_stat", {{"request", {h}}}, true},
      {"native_file_stat", {{"request", {h, h}}}, false},
      {"native_file_stat", {{"request", "x"}}, false},
      {"native_file_write", {{"request", {{"handle", h}, {"offset", -1}, {"dataBase64", ""}}}}, false},
      {"native_file_write", {{"request", {{"handle", h}, {"offset", 1.5}, {"dataBase64", ""}}}}, false},
      {"native_file_write", {{"request", {{"handle", h}, {"offset", 1.0}, {"dataBase64", ""}}}}, false},
      {"native_file_write", {{"request", {{"handle", h}, {"offset", 0}, {"dataBase64", ""}}}}, true},
      {"native_file_read", {{"request", {h, 0, 1}}}, true},
      {"native_file_read", {{"request", {h, 0}}}, false},
      {"native_file_create", {{"request", {{"name", "a"}, {"mime", "b"}, {"byteLength", 1}}}}, true},
      {"native_file_create", {{"request", {{"name", "a"}, {"mime", "b"}, {"byteLength", 1}, {"purpose", nullptr}}}},
       true},
      {"native_file_create", {{"request", {{"name", "a"}, {"mime", "b"}, {"byteLength", 1}, {"purpose", "download"}}}},
       true},
      {"native_file_create", {{"request", {{"name", "a"}, {"mime", "b"}, {"byteLength", 1}, {"purpose", "Chunk"}}}},
       false},
      {"native_file_create", {{"request", {"a", "b", 1}}}, false},
      {"native_file_create", {{"request", {"a", "b", 1, nullptr}}}, true},
      {"native_file_create", {{"request", {"a", "b", 1, nullptr, nullptr}}}, false},
      {"native_file_prune_cache", {{"request", {{"referencedHandles", Json::array()}}}}, true},
      {"native_file_prune_cache", {{"request", {{"referencedHandles", {h, 1}}}}}, false},
      {"native_file_shared_consume", {{"request", {{"shareId", ""}}}}, true},
      {"native_drop_import", {{"request", {{"dropId", 5}}}}, false},
  };
  for (const Case& c : cases) {
    Outcome o = run(c.command, c.args);
    // Just the beginning of the message is compared; the detail that follows it may differ from
    // case to case.
    const std::string refusal = "invalid args `request` for command `" + c.command + "`";
    if (c.accepted) {
      // The exit status is not checked here, because a call on the unknown handle may fail after
      // its request was read. What counts is that the error is not the argument refusal.
      EXPECT_FALSE(o.err.starts_with(refusal)) << c.args << " " << o.err;
    } else {
      EXPECT_EQ(o.exit_status, 1) << c.args;
      EXPECT_TRUE(o.err.starts_with(refusal)) << c.args << " " << o.err;
    }
  }
}

// The records whose commands live elsewhere, read directly.
TEST(NativeMediaRequests, RecordingAndSourceRecords) {
  using namespace orvane::native_media;
  struct Case {
    const char* text;
    bool accepted;
  };
  // The second place is optional here, in contrast to the create request above: ["r"] and
  // ["r",null] are both read. A third element, a shortcut id that is not a string, or a missing
  // recording id is refused.
  for (const Case& c : std::vector<Case>{{R"({"recordingId":"r"})", true},
                                         {R"(["r"])", true},
                                         {R"(["r",null])", true},
                                         {R"(["r","s"])", true},
                                         {R"(["r","s","t"])", false},
                                         {R"({"recordingId":"r","shortcutRequestId":5})", false},
                                         {R"({"shortcutRequestId":"s"})", false}}) {
    Json v = Json::parse(c.text);
    auto r = read_recording_request(v);
    EXPECT_EQ(r.ok(), c.accepted) << c.text << " " << r.code();
  }
  Json one = Json::parse(R"(["r"])");
  // A place missing from the array gives an unset optional and not an empty string. Using ->
  // without a check relies on ["r"] being accepted in the loop above.
  EXPECT_FALSE(read_recording_request(one)->shortcut_request_id.has_value());
  // Both ids are required, by key or by position; null does not count as a string.
  for (const Case& c : std::vector<Case>{{R"({"sourceId":"s","itemId":"i"})", true},
                                         {R"(["s","i"])", true},
                                         {R"(["s"])", false},
                                         {R"({"sourceId":"s","itemId":null})", false}}) {
    Json v = Json::parse(c.text);
    EXPECT_EQ(read_source_import_request(v).ok(), c.accepted) << c.text;
  }
  for (const Case& c : std::vector<Case>{{R"({"kind":"x"})", true}, {R"({"kind":1})", false}, {"[]", false}}) {
    Json v = Json::parse(c.text);
    EXPECT_EQ(read_source_add_request(v).ok(), c.accepted) << c.text;
  }
  for (const Case& c : std::vector<Case>{{R"({"recordingId":"r","photoId":"p"})", true}, {R"(["r"])", false}}) {
    Json v = Json::parse(c.text);
    EXPECT_EQ(read_photo_request(v).ok(), c.accepted) << c.text;
  }
}

TEST_F(NativeMediaCmdTest, FileHandleCommands) {
  // The limit is decimal and exclusive: 2000000000 bytes are refused and 1999999999 are taken.
  // Create looks at the declared size alone, so the test can probe the limit without sending any
  // data.
  Outcome big = call("native_file_create", {{"name", "a"}, {"mime", "b"}, {"byteLength", 2000000000}});
  EXPECT_EQ(big.err, "file_too_large: 文件必须小于 2 GB");
  Outcome fits = call("native_file_create", {{"name", "a"}, {"mime", "b"}, {"byteLength", 1999999999}});
  EXPECT_EQ(fits.exit_status, 0) << fits.err;
  Json file = stored("a.bin", "application/octet-stream", "hello");
  const std::string handle = file["handle"];
  // Reading 5 bytes from offset 0 of a 5-byte file reaches its end, so eof is already true in this
  // answer and no further empty read is needed to learn it.
  Outcome read = call("native_file_read", {{"handle", handle}, {"offset", 0}, {"length", 5}});
  EXPECT_EQ(read.value(), (Json{{"dataBase64", "aGVsbG8="}, {"byteLength", 5}, {"eof", true}}));
  Outcome statted = call("native_file_stat", {{"handle", handle}});
  EXPECT_EQ(statted.value()["complete"], true);
  // The second id has the right shape but ends in an upper-case A: share ids are accepted in lower
  // case only.
  for (const char* share : {"abc", "00000000-0000-4000-8000-00000000000A"}) {
    EXPECT_EQ(call("native_file_shared_consume", {{"shareId", share}}).err, "invalid_share_id");
  }
  // A well-formed id gets past the format check and meets the next answer, that this build has no
  // such feature.
  EXPECT_EQ(call("native_file_shared_consume", {{"shareId", handle}}).err, "native_recording_unsupported");
  // Discard can be repeated: the second call finds nothing left to remove and gives the same
  // answer as the first.
  for (int i = 0; i < 2; ++i) {
    Outcome gone = call("native_file_discard", {{"handle", handle}});
    EXPECT_EQ(gone.value(), (Json{{"discarded", true}})) << gone.err;
  }
  EXPECT_FALSE(fs::exists(media() / (handle + ".bin")));
}

TEST_F(NativeMediaCmdTest, ExportThroughTheSaveDialog) {
  // Two bytes are declared but none are written and finish is not called, so the file stays
  // incomplete.
  Json incomplete = call("native_file_create", {{"name", "n.md"}, {"mime", "text/markdown"}, {"byteLength", 2}}).value();
  // The dialog is given a usable path, so the empty dialog list and the absent x.md show that the
  // refusal came before the user was asked anything.
  Outcome refused = call("native_file_export", {{"handle", incomplete["handle"]}},
                         {{"ORVANE_TEST_DIALOG", (out() / "x.md").string()}});
  EXPECT_EQ(refused.error(), "file_not_complete");
  EXPECT_TRUE(refused.dialogs().empty());
  EXPECT_FALSE(fs::exists(out() / "x.md"));

  Json file = stored("Note.md", "text/markdown", "# hi\n", std::nullopt);
  const std::string handle = file["handle"];
  // Cancelling is a normal answer with "saved" false, not an error. The dialog was offered the
  // stored file's own name and no starting folder.
  Outcome cancelled = call("native_file_export", {{"handle", handle}}, {{"ORVANE_TEST_DIALOG", "cancel"}});
  EXPECT_EQ(cancelled.value(), (Json{{"saved", false}}));
  ASSERT_EQ(cancelled.dialogs().size(), 1u);
  EXPECT_EQ(cancelled.dialogs()[0],
            (Json{{"title", "导出文件（请选择新文件名）"}, {"name", "Note.md"}, {"folder", nullptr}}));
  EXPECT_TRUE(names_in(out()).empty());

  // A taken name is never replaced: the dialog asks once more in that
  // folder, saying so and offering a free name; the same name again is refused.
  write_file(out() / "taken.md", "mine");
  // With taken.md and taken (2).md both present, the first free name is taken (3).md, which is
  // what the second dialog must offer.
  write_file(out() / "taken (2).md", "mine too");
  // The one scripted path answers both dialogs, so the second try picks the same taken name again
  // and the export ends in an error after exactly two dialogs.
  Outcome existing = call("native_file_export", {{"handle", handle}},
                          {{"ORVANE_TEST_DIALOG", (out() / "taken.md").string()}});
  EXPECT_EQ(existing.exit_status, 1);
  EXPECT_EQ(existing.error(), "native_file: File exists") << existing.err;
  ASSERT_EQ(existing.dialogs().size(), 2u);
  EXPECT_EQ(existing.dialogs()[1], (Json{{"title", "这个文件名已被占用，未覆盖原有文件；请换一个新文件名"},
                                         {"name", "taken (3).md"}, {"folder", out().string()}}));
  EXPECT_EQ(read_file(out() / "taken.md"), "mine");
  EXPECT_EQ(read_file(out() / "taken (2).md"), "mine too");

  Outcome saved = call("native_file_export", {{"handle", handle}},
                       {{"ORVANE_TEST_DIALOG", (out() / "new.md").string()}});
  EXPECT_EQ(saved.value(), (Json{{"saved", true}})) << saved.err;
  EXPECT_EQ(read_file(out() / "new.md"), "# hi\n");
  // The exported file is readable and writable by its owner alone.
  EXPECT_EQ(mode_of(out() / "new.md"), 0600u);
}

TEST_F(NativeMediaCmdTest, ImageSave) {
  // The upper-case ending is deliberate: the dialog below must propose the name with ".png".
  Json png = stored("截图 1.PNG", "image/png", kPng);
  const std::string handle = png["handle"];
  Outcome cancelled = call("native_image_save", {{"handle", handle}}, {{"ORVANE_TEST_DIALOG", "cancel"}});
  EXPECT_EQ(cancelled.value(), (Json{{"destination", "file"}, {"saved", false}}));
  ASSERT_EQ(cancelled.dialogs().size(), 1u);
  EXPECT_EQ(cancelled.dialogs()[0]["name"], "截图 1.png");
  EXPECT_EQ(cancelled.dialogs()[0]["title"], "保存图片（请选择新文件名）");

  write_file(out() / "taken.png", "mine");
  // Follows the same course as the export of a taken name: a second dialog that offers the first
  // free name, here taken (2).png, then a refusal because the scripted answer repeats the taken
  // one. The error is the image command's own code and not the file error text.
  Outcome existing = call("native_image_save", {{"handle", handle}},
                          {{"ORVANE_TEST_DIALOG", (out() / "taken.png").string()}});
  EXPECT_EQ(existing.error(), "image_save_failed");
  ASSERT_EQ(existing.dialogs().size(), 2u);
  EXPECT_EQ(existing.dialogs()[1]["name"], "taken (2).png");
  EXPECT_EQ(read_file(out() / "taken.png"), "mine");

  Outcome saved = call("native_image_save", {{"handle", handle}},
                       {{"ORVANE_TEST_DIALOG", (out() / "shot.png").string()}});
  EXPECT_EQ(saved.value(), (Json{{"destination", "file"}, {"saved", true}})) << saved.err;
  EXPECT_EQ(read_file(out() / "shot.png"), kPng);

  struct Refusal {
    std::string name, mime, bytes;
    std::optional<std::string> purpose;
    std::string code;
  };
  // The first two rows hold valid PNG bytes and fail for their purpose alone: neither "chunk" nor
  // a missing purpose may be saved as an image. The third declares image/png but holds JPEG bytes,
  // so the content is checked against the declared type. The last is no image at all.
  for (const Refusal& r : std::vector<Refusal>{{"a.png", "image/png", kPng, "chunk", "image_save_invalid_source"},
                                              {"a.png", "image/png", kPng, std::nullopt, "image_save_invalid_source"},
                                              {"a.png", "image/png", kJpeg, "download", "image_save_invalid_format"},
                                              {"a.txt", "text/plain", "plain text", "download",
                                               "image_save_invalid_format"}}) {
    Json f = stored(r.name, r.mime, r.bytes, r.purpose);
    Outcome o = call("native_image_save", {{"handle", f["handle"]}},
                     {{"ORVANE_TEST_DIALOG", (out() / "never.png").string()}});
    EXPECT_EQ(o.error(), r.code) << r.name << " " << r.mime;
    // All of these are decided before a dialog opens; never.png, looked for once at the end of the
    // test, must not exist.
    EXPECT_TRUE(o.dialogs().empty());
  }
  // A name of nothing but spaces and dots leaves no usable stem, so the dialog falls back to a
  // default name with the image's ending.
  Json dots = stored(" . . ", "image/png", kPng);
  Outcome proposed = call("native_image_save", {{"handle", dots["handle"]}}, {{"ORVANE_TEST_DIALOG", "cancel"}});
  ASSERT_EQ(proposed.dialogs().size(), 1u);
  EXPECT_EQ(proposed.dialogs()[0]["name"], "Orvane图片.png");
  EXPECT_FALSE(fs::exists(out() / "never.png"));
}

TEST_F(NativeMediaCmdTest, PickFile) {
  write_file(out() / "photo.png", kPng);
  Outcome cancelled = run("native_file_pick", Json::object(), {{"ORVANE_TEST_DIALOG", "cancel"}});
  // Cancelling a pick prints a bare null with no record, unlike the save commands, which answer an
  // object.
  EXPECT_EQ(cancelled.out, "null\n");
  ASSERT_EQ(cancelled.dialogs().size(), 1u);
  EXPECT_EQ(cancelled.dialogs()[0],
            (Json{{"title", "选择要中转的文件（小于 2 GB）"}, {"name", nullptr}, {"folder", nullptr}}));
  Outcome picked = run("native_file_pick", Json::object(), {{"ORVANE_TEST_DIALOG", (out() / "photo.png").string()}});
  ASSERT_EQ(picked.exit_status, 0) << picked.err;
  Json file = picked.value();
  EXPECT_EQ(file["name"], "photo.png");
  // The picked file gets the generic type although both its name and its bytes say PNG: a pick
  // does not derive the type.
  EXPECT_EQ(file["mime"], "application/octet-stream");
  EXPECT_EQ(file["complete"], true);
  EXPECT_FALSE(file.contains("cachePurpose"));
  // The store holds its own copy of the bytes, under the handle and not under the picked name.
  EXPECT_EQ(read_file(media() / (file["handle"].get<std::string>() + ".bin")), kPng);
}

TEST_F(NativeMediaCmdTest, PickingAFifoIsRefusedAtOnceAndLeavesNothing) {
  // Opening a FIFO for reading normally blocks until a writer appears, and nothing here ever
  // writes. A pick that simply opened the path would hang, so the test also proves that it
  // returns.
  ASSERT_EQ(::mkfifo((out() / "pipe").c_str(), 0600), 0);
  // The stat runs in the same process after the refused pick. If the pick still held the store,
  // this second call could not be answered.
  auto answers = session({{"native_file_pick", Json::object()},
                          {"native_file_stat", {{"request", {{"handle", "00000000-0000-4000-8000-000000000000"}}}}}},
                         {{"ORVANE_TEST_DIALOG", (out() / "pipe").string()}});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["ok"], false);
  EXPECT_TRUE(answers[0]["error"].get<std::string>().starts_with("native_file")) << answers[0];
  EXPECT_EQ(answers[1]["ok"], false);  // answered: no such file, the store was not held
  // A path that does not exist fails as well, and neither attempt may leave a record or data file.
  Outcome missing = run("native_file_pick", Json::object(), {{"ORVANE_TEST_DIALOG", (out() / "none").string()}});
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_TRUE(media_files().empty());
}

TEST_F(NativeMediaCmdTest, PickFolder) {
  fs::create_directories(out() / "Album" / "sub");
  write_file(out() / "Album" / "sub" / "a.txt", "a");
  write_file(out() / "file.txt", "f");
  // The dialog answer is a valid folder, so the window is the sole reason for the refusal, and no
  // dialog is shown to it.
  Outcome other = run("native_folder_pick", Json::object(), {{"ORVANE_TEST_DIALOG", (out() / "Album").string()}},
                      "settings");
  EXPECT_EQ(other.error(), "drop_window_not_allowed");
  EXPECT_TRUE(other.dialogs().empty());
  Outcome cancelled = run("native_folder_pick", Json::object(), {{"ORVANE_TEST_DIALOG", "cancel"}});
  EXPECT_EQ(cancelled.out, "null\n");
  ASSERT_EQ(cancelled.dialogs().size(), 1u);
  EXPECT_EQ(cancelled.dialogs()[0]["title"], "选择要中转的文件夹（整体小于 2 GB）");
  // A regular file chosen in the folder dialog is refused by what it is, before anything is
  // stored.
  Outcome plain_file = run("native_folder_pick", Json::object(), {{"ORVANE_TEST_DIALOG", (out() / "file.txt").string()}});
  EXPECT_EQ(plain_file.error(), "folder_required");
  EXPECT_TRUE(media_files().empty());
  Outcome picked = run("native_folder_pick", Json::object(), {{"ORVANE_TEST_DIALOG", (out() / "Album").string()}});
  ASSERT_EQ(picked.exit_status, 0) << picked.err;
  EXPECT_EQ(picked.value()["name"], "Album.zip");
  // The count covers files at any depth but not folders: Album holds one folder, sub, with one
  // file in it, which gives 1.
  EXPECT_EQ(picked.value()["folder"]["fileCount"], 1);
  // A packed folder is stored with a purpose, in contrast to a single picked file, which has none.
  EXPECT_EQ(picked.value()["cachePurpose"], "download");
}

// Drops reach the intake through the app's own start-up recipe.
class NativeMediaDropTest : public ::testing::Test {
 protected:
  NativeMediaDropTest() {
    orvane::shell::AppPaths paths;
    paths.data_dir = (tmp.path() / "data").string();
    paths.config_dir = (tmp.path() / "config").string();
    paths.cache_dir = (tmp.path() / "cache").string();
    for (const char* d : {"data", "config", "cache", "in"}) fs::create_directories(tmp.path() / d);
    auto made = orvane::headless_app(paths);
    // A constructor cannot stop a test with ASSERT, so it throws; gtest then reports the failure
    // and does not run the test body with an empty `app`.
    if (!made) throw std::runtime_error(made.code());
    app = std::move(*made);
  }
  fs::path in() const { return tmp.path() / "in"; }
  fs::path media() const { return tmp.path() / "data" / "native-media"; }
  // Delivers one drop to the main window and returns its ticket id. The ticket is read from the
  // end of the peeked list, where the newest one stands. Peeking does not use it up, so the caller
  // can still import it.
  std::string drop(std::vector<std::string> paths) {
    orvane::shell::DragEvent e;
    e.kind = orvane::shell::DragEvent::Kind::Dropped;
    e.paths = std::move(paths);
    orvane::shell::deliver_drag_event(*app, "main", "window", e);
    auto peeked = app->call("native_drop_peek");
    EXPECT_TRUE(peeked.ok()) << peeked.code();
    return peeked->back()["dropId"];
  }
  std::set<std::string> media_files() {
    std::set<std::string> names;
    for (const auto& n : names_in(media())) {
      if (n.ends_with(".json") || n.ends_with(".bin")) names.insert(n);
    }
    return names;
  }

  // Declared before `app` so that it is destroyed after it: the app goes away while its folders
  // still exist.
  TempFolder tmp;
  std::unique_ptr<orvane::shell::HeadlessApp> app;
};

TEST_F(NativeMediaDropTest, ImportATicketOnce) {
  auto none = app->call("native_drop_peek");
  EXPECT_EQ(*none, Json::array());
  fs::create_directories(in() / "Folder");
  write_file(in() / "Folder" / "x.txt", "x");
  write_file(in() / "a.txt", "abc");
  // The file comes before the folder, and the imported list below must keep that order.
  const std::string id = drop({(in() / "a.txt").string(), (in() / "Folder").string()});

  // Refused calls must not use up the ticket. The import from another window and the malformed id
  // both fail, yet the proper import further down still finds it.
  auto elsewhere = app->call("native_drop_import", {{"request", {{"dropId", id}}}}, "settings");
  EXPECT_EQ(elsewhere.code(), "drop_window_not_allowed");
  EXPECT_EQ(app->call("native_drop_peek", Json::object(), "settings").code(), "drop_window_not_allowed");
  EXPECT_EQ(app->call("native_drop_import", {{"request", {{"dropId", "abc"}}}}).code(), "drop_ticket_invalid");

  auto imported = app->call("native_drop_import", {{"request", {{"dropId", id}}}});
  ASSERT_TRUE(imported.ok()) << imported.code();
  EXPECT_EQ((*imported)["dropId"], id);
  ASSERT_EQ((*imported)["files"].size(), 2u);
  EXPECT_EQ((*imported)["files"][0]["name"], "a.txt");
  // Just the entry made from a folder carries "folder", which tells a packed zip from a zip that
  // was dropped as a file.
  EXPECT_FALSE((*imported)["files"][0].contains("folder"));
  EXPECT_EQ((*imported)["files"][1]["name"], "Folder.zip");
  EXPECT_TRUE((*imported)["files"][1].contains("folder"));
  // The id is still well formed, so the answer is "expired" and not "invalid": a ticket works
  // once, and it is gone from the peeked list too.
  EXPECT_EQ(app->call("native_drop_import", {{"request", {{"dropId", id}}}}).code(), "drop_ticket_expired");
  EXPECT_EQ(*app->call("native_drop_peek"), Json::array());
}

TEST_F(NativeMediaDropTest, AFailingSecondFolderLeavesNoMediaFile) {
  fs::create_directories(in() / "Good");
  write_file(in() / "Good" / "x.txt", "x");
  fs::create_directories(in() / "Bad");
  fs::create_symlink("/etc/hostname", in() / "Bad" / "link");
  // The good folder comes first, so the import reaches the bad one after work on the first could
  // have stored something. The whole drop must fail as one, and nothing of Good may stay behind.
  const std::string id = drop({(in() / "Good").string(), (in() / "Bad").string()});
  auto failed = app->call("native_drop_import", {{"request", {{"dropId", id}}}});
  EXPECT_EQ(failed.code(), "folder_symlink_rejected");
  EXPECT_TRUE(media_files().empty());
  // A failed import spends the ticket as well, so a retry needs a new drop.
  EXPECT_EQ(*app->call("native_drop_peek"), Json::array());
}

}  // namespace

// The queue commands hand their request to the queue unread and answer its
// result unchanged. A cancel of an id the upload queue has never seen leaves
// a cancelled placeholder: a real record, made without any network.
TEST_F(NativeMediaCmdTest, TransferQueueCommands) {
  const std::string id = "11111111-2222-4333-8444-555555555555";
  const Json scope{{"destination", "https://sync.example/api/transfers"},
                   {"vaultId", "ovv1.abcdefghijklmnopqrstuvwx"}};
  Json cancel = scope;
  cancel["id"] = id;
  const Json cleared{{"destination", nullptr}, {"vaultId", nullptr}};
  // The order carries the test. The two lists at 0 and 1 run before the cancel and must be empty;
  // the lists at 3 and 4 and the upload scope change at 5 run after it and must show its one
  // record. The rest check the download queue's scope change and null or missing requests to
  // pause.
  auto answers = session({
      {"native_upload_list", Json::object()},
      {"native_download_list", {{"request", 5}}},
      {"native_upload_cancel", {{"request", cancel}}},
      // Whatever the page sends to a list, the queue gets an empty object.
      {"native_upload_list", {{"request", {{"id", "x"}, {"destination", 7}}}}},
      {"native_upload_list", {{"request", nullptr}}},
      {"native_upload_set_scope", {{"request", cleared}}},
      {"native_download_set_scope", {{"request", cleared}}},
      {"native_upload_pause", {{"request", nullptr}}},
      {"native_download_pause", {{"request", nullptr}}},
      {"native_upload_pause", Json::object()},
  });
  ASSERT_EQ(answers.size(), 10u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(answers[i]["ok"], true) << i << answers[i];
  EXPECT_EQ(answers[0]["value"], Json::array());
  EXPECT_EQ(answers[1]["value"], Json::array());
  const Json snapshot = answers[2]["value"];
  EXPECT_EQ(snapshot["id"], id);
  EXPECT_EQ(snapshot["state"], "cancelled");
  EXPECT_EQ(snapshot["destination"], scope["destination"]);
  // Clearing the upload scope does not remove the cancelled record: its answer at index 5 lists
  // the same single entry as the two lists before it.
  for (int i : {3, 4, 5}) {
    ASSERT_TRUE(answers[i]["value"].is_array()) << i << answers[i];
    ASSERT_EQ(answers[i]["value"].size(), 1u) << i;
    EXPECT_EQ(answers[i]["value"][0]["id"], id) << i;
  }
  // A scope change answers a list even when nothing is queued, and the
  // cleared scope is stored as sent.
  EXPECT_EQ(answers[6]["value"], Json::array());
  EXPECT_EQ(Json::parse(read_file(media() / "upload-queue" / "scope.json")), cleared);

  // A null request reaches the queue: the answer is the queue's own.
  TempFolder other;
  // Asks both queues directly, on a folder of their own, what they answer to null. Comparing with
  // these codes shows that the command passes the queue's error on unchanged, without fixing its
  // text in this test.
  auto up = orvane::native_upload::call(fs::canonical(other.path()).string(), "pauseUpload", nullptr);
  auto down = orvane::native_download::call(fs::canonical(other.path()).string(), "pauseDownload", nullptr);
  ASSERT_FALSE(up);
  ASSERT_FALSE(down);
  EXPECT_EQ(answers[7]["ok"], false);
  EXPECT_EQ(answers[7]["error"], up.code());
  EXPECT_EQ(answers[8]["ok"], false);
  EXPECT_EQ(answers[8]["error"], down.code());
  // Without the key the shell refuses the call before the queue is asked.
  EXPECT_EQ(answers[9]["ok"], false);
  EXPECT_NE(answers[9]["error"].get<std::string>().find("request"), std::string::npos) << answers[9];
  EXPECT_NE(answers[9]["error"], up.code());
}

TEST_F(NativeMediaCmdTest, ABrokenMutexRefusesTransferCommandsButKeepsTheQueues) {
  const std::string id = "11111111-2222-4333-8444-555555555555";
  Json cancel{{"id", id},
              {"destination", "https://sync.example/api/transfers"},
              {"vaultId", "ovv1.abcdefghijklmnopqrstuvwx"}};
  // Runs in its own process without the failure point, so the record is safely on disk before the
  // mutex is broken.
  Outcome made = call("native_upload_cancel", cancel);
  ASSERT_EQ(made.exit_status, 0) << made.err;
  // The shared list comes first and still answers, since it does not touch the operation that
  // throws. The upload list at index 1 is the one that fails and breaks the mutex, and the three
  // commands after it, for both queues, get the lock error.
  auto answers = session(
      {
          {"native_file_shared_list", Json::object()},
          {"native_upload_list", Json::object()},
          {"native_upload_cancel", {{"request", cancel}}},
          {"native_download_set_scope", {{"request", {{"destination", nullptr}, {"vaultId", nullptr}}}}},
          {"native_download_list", Json::object()},
      },
      {{"ORVANE_TEST_FAIL_AT", "native_media.operation_throws"}});
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_EQ(answers[0]["value"], Json::array());
  EXPECT_EQ(answers[1]["ok"], false);
  EXPECT_TRUE(answers[1]["error"].get<std::string>().starts_with("native_command_failed")) << answers[1];
  for (int i : {2, 3, 4}) EXPECT_EQ(answers[i]["error"], "native_file_lock_failed") << i << answers[i];
  // The scope change was refused before it wrote anything.
  EXPECT_FALSE(fs::exists(media() / "download-queue" / "scope.json"));
  // The queues themselves are intact for the next process.
  Outcome listed = run("native_upload_list", Json::object());
  ASSERT_EQ(listed.exit_status, 0) << listed.err;
  ASSERT_EQ(listed.value().size(), 1u);
  EXPECT_EQ(listed.value()[0]["id"], id);
}
