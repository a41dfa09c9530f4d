// The shared store of the transfer queues on real folders.
#include "transfers/transfer_queue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "common/uuid.h"
#include "../test_support.h"

namespace fs = std::filesystem;
using namespace orvane::transfer_queue;
using orvane::test_support::TempDir;

namespace {

// Keeps tokens in memory; `fail` makes every put fail.
class MemoryTokens : public TokenStorage {
 public:
  // The kind is ignored and the map is keyed by id alone, so an id used in both queues would share
  // one token here.
  orvane::Status put(Kind, std::string_view id, std::string_view token) override {
    if (fail) return orvane::Status::Error("refused");
    tokens[std::string(id)] = std::string(token);
    return orvane::Status::Ok();
  }
  orvane::Result<std::string> get(Kind, std::string_view id) override {
    auto it = tokens.find(std::string(id));
    if (it == tokens.end()) return orvane::Status::Error(kInvalidToken);
    return it->second;
  }
  // Removing an absent id is also Ok, since erase by key does nothing then.
  orvane::Status remove(Kind, std::string_view id) override {
    tokens.erase(std::string(id));
    return orvane::Status::Ok();
  }
  std::map<std::string, std::string> tokens;
  bool fail = false;
};

// The mode is set again with fchmod because open applies the umask and ignores the mode for an
// existing file: 0640 under umask 077 would become 0600. A failed ASSERT in here ends only this
// helper, not the calling test.
void write_file(const fs::path& path, const std::string& bytes, mode_t mode = 0600) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::fchmod(fd, mode);
  ::close(fd);
}

// A file that can't be opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TransferQueueTest : public ::testing::Test {
 protected:
  // The temporary path is made canonical first, because Queue::open refuses a media root reached
  // through a link. The root gets mode 0700 whatever the umask.
  void SetUp() override {
    root = fs::canonical(tmp.path()) / "native-media";
    fs::create_directory(root);
    fs::permissions(root, fs::perms::owner_all);
    auto opened = Queue::open(root.string(), Kind::Upload, &tokens);
    ASSERT_TRUE(opened.ok()) << opened.code();
    queue = std::make_unique<Queue>(std::move(*opened));
  }

  // A record written straight to disk (no flush): fast fixtures.
  Json put_record(const std::string& id, Json extra = Json::object()) {
    // The fields in extra overwrite these defaults, the id included, while the file name keeps the
    // id argument. That is how a test makes a record whose id and file name disagree. Nothing here
    // goes through save, so no token is stored and no updatedAt is added.
    Json record = {{"id", id}, {"state", "queued"}, {"epoch", 1}};
    record.update(extra);
    write_file(fs::path(queue->dir()) / (id + ".json"), record.dump());
    return record;
  }

  // The order of these members matters: the queue is given a pointer to tokens and works inside
  // tmp, so it is declared last and destroyed first.
  TempDir tmp;
  fs::path root;
  MemoryTokens tokens;
  std::unique_ptr<Queue> queue;
};

TEST_F(TransferQueueTest, QueueFolderOpenToOthersIsRefusedWithEachQueuesCode) {
  fs::permissions(queue->dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  EXPECT_EQ(Queue::open(root.string(), Kind::Upload, &tokens).code(), "native_upload_unsafe_path");
  fs::create_directory(root / "download-queue");
  // Read permission for others alone, mode 0704, is already enough for a refusal.
  fs::permissions(root / "download-queue", fs::perms::owner_all | fs::perms::others_read);
  EXPECT_EQ(Queue::open(root.string(), Kind::Download, &tokens).code(), "native_download_unsafe_path");
  // With the open folder gone, the next open creates the queue folder itself and must give it mode
  // 0700.
  fs::remove(root / "download-queue");
  auto download = Queue::open(root.string(), Kind::Download, &tokens);
  ASSERT_TRUE(download.ok()) << download.code();
  EXPECT_EQ(fs::status(root / "download-queue").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(TransferQueueTest, MediaRootMustBeItsOwnCanonicalFolder) {
  // The link leads to the valid root, and its parent path is canonical, so the link is the only
  // reason for the refusal.
  fs::create_directory_symlink(root, tmp.path() / "link");
  EXPECT_EQ(Queue::open((fs::canonical(tmp.path()) / "link").string(), Kind::Upload, &tokens).code(),
            "native_upload_unsafe_path");
  // This path also ends at the valid root; the ".." component alone makes it refused.
  EXPECT_EQ(Queue::open(root.string() + "/../native-media", Kind::Upload, &tokens).code(),
            "native_upload_unsafe_path");
  // A missing media root is an error and is not created, unlike the queue folder inside it.
  EXPECT_EQ(Queue::open((root / "missing").string(), Kind::Download, &tokens).code(),
            "native_download_unsafe_path");
  // Repeated separators name the same components.
  EXPECT_TRUE(Queue::open(fs::canonical(tmp.path()).string() + "//native-media", Kind::Upload, &tokens).ok());
}

// Opening a FIFO for reading normally blocks until a writer comes, so a reader that trusts the
// file name could hang for good. Both ways of reading are tried: the listing of records and the
// scope file.
TEST_F(TransferQueueTest, AFifoInPlaceOfARecordIsRefusedAtOnce) {
  const std::string id = orvane::uuid::new_v4();
  struct Case {
    std::string name;
    std::function<std::string()> call;
  };
  const std::vector<Case> cases = {
      {id + ".json", [&] { return queue->all().code(); }},
      {"scope.json", [&] { return queue->scope().code(); }},
  };
  for (const Case& c : cases) {
    const fs::path path = fs::path(queue->dir()) / c.name;
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    std::string code;
    // The code is stored from inside the callback, so both the return and the error can be
    // checked.
    EXPECT_TRUE(orvane::test_support::returns_despite_fifo(path, [&] { code = c.call(); }))
        << c.name;
    EXPECT_EQ(code, kStorageError) << c.name;
    fs::remove(path);
  }
}

TEST_F(TransferQueueTest, ListingIgnoresOtherFilesAndSortsByNextAttempt) {
  std::string a = orvane::uuid::new_v4(), b = orvane::uuid::new_v4(), c = orvane::uuid::new_v4();
  // The records are made out of order: with attempts at 50, 10 and 0, the listing has to give c,
  // b, a.
  put_record(a, {{"nextAttemptAt", 50}});
  put_record(b, {{"nextAttemptAt", 10}});
  put_record(c, {{"nextAttemptAt", -5}});  // reads as 0
  fs::path dir = queue->dir();
  write_file(dir / "scope.json", R"({"destination":null,"vaultId":null})");
  write_file(dir / "queue.lock", "");
  // Looks like the leftover of an interrupted write; it begins with a record's id but doesn't end
  // in .json.
  write_file(dir / (a + ".0b5c.tmp"), "partial");
  // Only lower-case ids count as record names. The content is not JSON, so the listing would fail
  // if it read this file or notes.json.
  std::string upper = orvane::uuid::new_v4();
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  write_file(dir / (upper + ".json"), "not json");
  write_file(dir / "notes.json", "not json");
  auto all = queue->all();
  ASSERT_TRUE(all.ok()) << all.code();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0]["id"], c);
  EXPECT_EQ((*all)[1]["id"], b);
  EXPECT_EQ((*all)[2]["id"], a);

  // One such record makes the whole listing fail; it is not skipped. The file name is a fresh id
  // and the content says a.
  put_record(orvane::uuid::new_v4(), {{"id", a}});  // id differs from the file name
  EXPECT_EQ(queue->all().code(), "native_upload_invalid_state");
}

// The limit is inclusive: 2000 records list, and the 2001st turns the whole listing into an error.
// The download queue has the same limit with its own code.
TEST_F(TransferQueueTest, TwoThousandRecordsListAndOneMoreIsQueueFull) {
  for (int i = 0; i < 2000; ++i) put_record(orvane::uuid::new_v4());
  auto all = queue->all();
  ASSERT_TRUE(all.ok()) << all.code();
  EXPECT_EQ(all->size(), 2000u);
  put_record(orvane::uuid::new_v4());
  EXPECT_EQ(queue->all().code(), "native_upload_queue_full");
  auto download = Queue::open(root.string(), Kind::Download, &tokens);
  ASSERT_TRUE(download.ok());
  for (int i = 0; i < 2001; ++i) {
    std::string id = orvane::uuid::new_v4();
    // Written directly because put_record writes only into the upload queue's folder.
    write_file(fs::path(download->dir()) / (id + ".json"), Json{{"id", id}}.dump());
  }
  EXPECT_EQ(download->all().code(), "native_download_queue_full");
}

TEST_F(TransferQueueTest, RecordSizeLimitOnReadAndWrite) {
  std::string id = orvane::uuid::new_v4();
  // Builds a record whose dump is exactly total bytes. The base is measured with an empty pad and
  // each x adds one byte: with a 36 character id the base is 54, so 300,000 takes 299,946 of them.
  // A total below the base would wrap around.
  auto sized = [&](std::size_t total) {
    Json record = {{"id", id}, {"pad", ""}};
    std::size_t base = record.dump().size();
    record["pad"] = std::string(total - base, 'x');
    return record;
  };
  fs::path path = fs::path(queue->dir()) / (id + ".json");
  write_file(path, sized(300'000).dump());
  EXPECT_TRUE(read_json(path.string()).ok());
  write_file(path, sized(300'001).dump());
  EXPECT_EQ(read_json(path.string()).code(), "native_upload_invalid_state");
  // A repeated key is refused too; neither value is chosen over the other.
  write_file(path, R"({"id":")" + id + R"(","a":1,"a":2})");
  EXPECT_EQ(read_json(path.string()).code(), "native_upload_invalid_state");

  // A small known record goes in first, so that the refused write can be shown to leave the old
  // content untouched.
  write_file(path, Json{{"id", id}, {"old", true}}.dump());
  EXPECT_EQ(atomic_json(path.string(), sized(300'001)).code(), "native_upload_invalid_state");
  EXPECT_EQ(read_file(path), Json({{"id", id}, {"old", true}}).dump());
  ASSERT_TRUE(atomic_json(path.string(), sized(300'000)).ok());
  EXPECT_EQ(read_file(path).size(), 300'000u);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // No temporary file stays behind.
  std::size_t files = 0;
  // The folder must hold the record and nothing else, after one refused and one successful write.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(queue->dir())) ++files;
  EXPECT_EQ(files, 1u);
  // An absent file is a storage error, kept apart from the invalid state of a file that is there
  // but breaks the rules.
  EXPECT_EQ(read_json((fs::path(queue->dir()) / "absent.json").string()).code(), "native_upload_storage_error");
}

TEST_F(TransferQueueTest, LinksAndOpenPermissionsAreRefused) {
  std::string id = orvane::uuid::new_v4();
  fs::path path = fs::path(queue->dir()) / (id + ".json");
  // The target is a good record with the matching id and mode 0600, so the refusals below are due
  // to the link alone.
  write_file(tmp.path() / "outside.json", Json{{"id", id}}.dump());
  fs::create_symlink(tmp.path() / "outside.json", path);
  EXPECT_EQ(queue->load(id).code(), "native_upload_unsafe_path");
  // A link under a record's name is not passed over by the listing; it makes the whole call fail.
  EXPECT_EQ(queue->all().code(), "native_upload_unsafe_path");
  fs::remove(path);
  // A hard link is an ordinary file to open and can't be told by not following links. Its link
  // count of 2 is what sets it apart.
  fs::create_hard_link(tmp.path() / "outside.json", path);
  EXPECT_EQ(queue->load(id).code(), "native_upload_unsafe_path");
  // The name has to go before the next write, which would otherwise write through it into
  // outside.json and keep the two links.
  fs::remove(path);
  // Group read permission is enough for a refusal. The same content with mode 0600 then loads,
  // which shows that the mode was the cause.
  write_file(path, Json{{"id", id}}.dump(), 0640);
  EXPECT_EQ(queue->load(id).code(), "native_upload_unsafe_path");
  fs::remove(path);
  write_file(path, Json{{"id", id}}.dump());
  EXPECT_TRUE(queue->load(id).ok());
  EXPECT_EQ(queue->load("not-an-id").code(), "invalid_transfer_id");
  EXPECT_EQ(queue->pin_path("x").code(), "invalid_file_handle");
}

TEST_F(TransferQueueTest, SaveKeepsTokensOutOfRecordFiles) {
  std::string id = orvane::uuid::new_v4();
  Json record = {{"id", id}, {"serverToken", "secret-token"}};
  ASSERT_TRUE(queue->save(record).ok());
  // Saving moves the token into the token storage and leaves only the value true in the record, as
  // a sign that one exists.
  EXPECT_EQ(tokens.tokens[id], "secret-token");
  std::string text = read_file(fs::path(queue->dir()) / (id + ".json"));
  EXPECT_EQ(text.find("secret-token"), std::string::npos);
  auto loaded = queue->load(id);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ((*loaded)["serverToken"], true);
  // The record had no updatedAt, so save must have added it.
  EXPECT_GT(num(*loaded, "updatedAt"), 0u);
  // Keys are written sorted.
  EXPECT_LT(text.find("\"id\""), text.find("\"serverToken\""));
  EXPECT_LT(text.find("\"serverToken\""), text.find("\"updatedAt\""));

  // If the token can't be stored, no record may be written either, or it would claim a token that
  // doesn't exist. The storage's own "refused" is replaced by the queue's code.
  tokens.fail = true;
  std::string other = orvane::uuid::new_v4();
  Json refused = {{"id", other}, {"serverToken", "t2"}};
  EXPECT_EQ(queue->save(refused).code(), "native_upload_storage_error");
  EXPECT_FALSE(fs::exists(fs::path(queue->dir()) / (other + ".json")));
}

TEST_F(TransferQueueTest, ScopeFileAndScopeMatch) {
  auto scope = queue->scope();
  ASSERT_TRUE(scope.ok());
  // A missing scope file is no error: it reads as an empty object, which matches no record that
  // names a destination.
  EXPECT_EQ(*scope, Json::object());
  Json record = {{"destination", "https://x.example/api/transfers"}, {"vaultId", "ovv1.AAAAAAAAAAAAAAAAAAAAAAAA"}};
  EXPECT_FALSE(scope_matches(record, *scope));
  ASSERT_TRUE(atomic_json(queue->dir() + "/scope.json", Json{{"destination", nullptr}, {"vaultId", nullptr}}).ok());
  EXPECT_EQ(read_file(fs::path(queue->dir()) / "scope.json"), R"({"destination":null,"vaultId":null})");
  // Null against null is not a match, so records without a destination never belong to a cleared
  // scope.
  EXPECT_FALSE(scope_matches(Json{{"destination", nullptr}}, *queue->scope()));
  EXPECT_TRUE(scope_matches(record, record));
  // Equal destinations are not enough; the vault has to match as well.
  EXPECT_FALSE(scope_matches(record, Json{{"destination", record["destination"]}}));
}

TEST(TransferScope, DestinationVaultAndTokenRules) {
  const std::string vault = "ovv1.AAAAAAAAAAAAAAAAAAAAAAAA";
  // Returns the code of the check, which is empty on success. The second argument of
  // validate_scope is false here, so a destination and a vault are required; with true, as used
  // further down, null or missing values pass.
  auto server = [&](const std::string& destination) {
    return validate_scope(Json{{"destination", destination}, {"vaultId", vault}}, false).code();
  };
  // Plain http is accepted for the loopback hosts only. A port and a path before the fixed ending
  // are allowed.
  for (const char* good : {"https://sync.example/api/transfers", "http://localhost:8080/api/transfers",
                           "http://127.0.0.1:1/base/api/transfers", "http://[::1]:9/api/transfers"}) {
    EXPECT_EQ(server(good), "") << good;
  }
  // Each address breaks one rule: a trailing slash, user data, a query, a fragment, a percent
  // escape, a parent step, a backslash, a control character (the two bytes c2 85 are U+0085), http
  // to another host, another scheme, or no address at all.
  for (const char* bad :
       {"https://sync.example/api/transfers/", "https://u:p@sync.example/api/transfers",
        "https://u@sync.example/api/transfers", "https://sync.example/api/transfers?x=1",
        "https://sync.example/api/transfers#f", "https://sync.example/a%20b/api/transfers",
        "https://sync.example/a/../api/transfers", "https://sync.example/a\\b/api/transfers",
        "https://sync.example/a\tb/api/transfers", "https://sync.example/a\xc2\x85/api/transfers",
        "http://sync.example/api/transfers", "http://10.0.0.1/api/transfers", "ftp://localhost/api/transfers",
        "not a url", ""}) {
    EXPECT_EQ(server(bad), "invalid_transfer_server") << bad;
  }
  // Well formed apart from its length of 18 + 2048 + 14 = 2080 characters.
  EXPECT_EQ(server("https://h.example/" + std::string(2048, 'a') + "/api/transfers"), "invalid_transfer_server");
  EXPECT_EQ(validate_scope(Json{{"vaultId", vault}}, false).code(), "invalid_transfer_server");
  EXPECT_TRUE(validate_scope(Json{{"destination", nullptr}, {"vaultId", nullptr}}, true).ok());
  EXPECT_TRUE(validate_scope(Json::object(), true).ok());
  EXPECT_EQ(validate_scope(Json::object(), false).code(), "invalid_transfer_server");

  auto vault_code = [](Json v) {
    return validate_scope(Json{{"destination", "https://s.example/api/transfers"}, {"vaultId", v}}, false).code();
  };
  // A vault id has 29 characters: the five of the prefix and 24 more. The hyphen is allowed among
  // them and the plus sign is not.
  EXPECT_EQ(vault_code("ovv1.AAAAAAAAAAAAAAAAAAAAAAA-"), "");
  EXPECT_EQ(vault_code("ovv1.AAAAAAAAAAAAAAAAAAAAAAA"), "invalid_transfer_vault");    // 28
  EXPECT_EQ(vault_code("ovv1.AAAAAAAAAAAAAAAAAAAAAAAAA"), "invalid_transfer_vault");  // 30
  EXPECT_EQ(vault_code("ovv1.AAAAAAAAAAAAAAAAAAAAAAA+"), "invalid_transfer_vault");
  EXPECT_EQ(vault_code("ovv2.AAAAAAAAAAAAAAAAAAAAAAAA"), "invalid_transfer_vault");
  EXPECT_EQ(vault_code(nullptr), "invalid_transfer_vault");

  // A token is 1 to 4096 characters of printable ASCII. Spaces at the ends are accepted, while
  // tabs, bytes above ASCII and values that are not strings are refused.
  auto token = [](Json t) { return validate_token(Json{{"serverToken", t}}).code(); };
  EXPECT_EQ(token(std::string(4096, '~')), "");
  EXPECT_EQ(token(" a "), "");
  EXPECT_EQ(token(""), "invalid_transfer_token");
  EXPECT_EQ(token(std::string(4097, 'a')), "invalid_transfer_token");
  EXPECT_EQ(token("a\tb"), "invalid_transfer_token");
  EXPECT_EQ(token("caf\xc3\xa9"), "invalid_transfer_token");
  EXPECT_EQ(token(5), "invalid_transfer_token");
}

TEST(TransferProgress, FreshnessAndEpoch) {
  std::uint64_t clock = 1'000'000;
  // The clock is a local variable read through a reference, so the test moves time by adding to it
  // and never sleeps.
  set_progress_clock_for_testing([&] { return clock; });
  std::string id = orvane::uuid::new_v4();
  Json record = {{"id", id}, {"destination", "d"}, {"vaultId", "v"}, {"epoch", 3}, {"total", 100},
                 {"state", "uploading"}};
  report_progress(record, 250);  // capped at total
  // An entry is still fresh at an age of exactly 1500 and is left out at 1501.
  clock += 1500;
  Json answer = Json::object();
  merge_progress(record, answer);
  EXPECT_EQ(answer["transferredLoaded"], 100);
  EXPECT_EQ(answer["progressUpdatedAt"], 1'000'000);
  clock += 1;
  Json late = Json::object();
  merge_progress(record, late);
  EXPECT_FALSE(late.contains("transferredLoaded"));
  // Reported again so that the entry is fresh; the misses that follow then come from the epoch or
  // the kind, not from age.
  report_progress(record, 40);
  Json next_epoch = record;
  next_epoch["epoch"] = 4;
  Json other = Json::object();
  merge_progress(next_epoch, other);
  EXPECT_FALSE(other.contains("transferredLoaded"));
  // A download record (downloadedChunks) has its own entry.
  Json download = record;
  download["downloadedChunks"] = Json::array();
  download["state"] = "downloading";
  Json none = Json::object();
  merge_progress(download, none);
  EXPECT_FALSE(none.contains("transferredLoaded"));
  // A record that left the transferring state drops its entry.
  Json done = record;
  // Merging the completed record is what removes the entry. The original record is asked for next,
  // because its entry would still be fresh if it had stayed.
  done["state"] = "completed";
  merge_progress(done, none);
  Json after = Json::object();
  merge_progress(record, after);
  EXPECT_FALSE(after.contains("transferredLoaded"));
  // The installed function refers to a local variable, so it must not outlive this test.
  set_progress_clock_for_testing(nullptr);
}

TEST_F(TransferQueueTest, PruningKeepsAThousandAcknowledgedTerminalRecords) {
  // The caller decides which states are terminal. Failed records don't count here, although they
  // are acknowledged.
  auto terminal = [](const Json& r) { return r["state"] == "completed"; };
  std::vector<std::string> removed;
  // Notes the order of the removals and deletes the file, so that the later listing shows the real
  // count.
  auto remove = [&](const Json& r) {
    removed.push_back(r["id"]);
    fs::remove(fs::path(queue->dir()) / (r["id"].get<std::string>() + ".json"));
    return orvane::Status::Ok();
  };
  // 1899 records: nothing pruned.
  for (int i = 0; i < 1899; ++i) {
    put_record(orvane::uuid::new_v4(), {{"acknowledged", true}, {"state", "completed"}, {"updatedAt", 5}});
  }
  ASSERT_TRUE(queue->reserve_slot(terminal, remove).ok());
  EXPECT_TRUE(removed.empty());
  // 1900 with 1200 prunable: the 200 oldest go; equal times keep listing order.
  for (const auto& e : fs::directory_iterator(queue->dir())) fs::remove(e.path());
  std::vector<Json> prunable;
  // The first 150 share the time 1, the others get distinct times from 152 to 1201. Keeping 1000
  // of 1200 means that 200 go: the 150 with time 1 and the 50 with times 152 to 201.
  for (int i = 0; i < 1200; ++i) {
    prunable.push_back(put_record(orvane::uuid::new_v4(),
                                  {{"acknowledged", true}, {"state", "completed"}, {"updatedAt", i < 150 ? 1 : 2 + i}}));
  }
  // These bring the total to 1900, the count at which pruning starts, and must all survive it.
  for (int i = 0; i < 700; ++i) put_record(orvane::uuid::new_v4(), {{"acknowledged", true}, {"state", "failed"}});
  auto listed = queue->all();
  ASSERT_TRUE(listed.ok());
  std::vector<std::string> expected;
  // The ids are random, so the order among equal times is taken from the listing itself.
  for (const auto& r : *listed) {
    if (r["state"] == "completed" && num(r, "updatedAt") == 1) expected.push_back(r["id"]);
  }
  std::vector<std::pair<std::uint64_t, std::string>> rest;
  for (const auto& r : prunable) {
    if (num(r, "updatedAt") != 1) rest.push_back({num(r, "updatedAt"), r["id"]});
  }
  // The times are distinct here, so the ids never decide the order.
  std::sort(rest.begin(), rest.end());
  for (int i = 0; i < 50; ++i) expected.push_back(rest[i].second);
  ASSERT_TRUE(queue->reserve_slot(terminal, remove).ok());
  EXPECT_EQ(removed, expected);
  // 1900 records less the 200 removed.
  EXPECT_EQ(queue->all()->size(), 1700u);
}

TEST_F(TransferQueueTest, AHundredUnacknowledgedRecordsFillTheQueue) {
  // With no terminal records nothing can be pruned, so only the count of unacknowledged records
  // decides.
  auto never = [](const Json&) { return false; };
  auto remove = [](const Json&) { return orvane::Status::Ok(); };
  // A record without the field counts as unacknowledged. These 99 and one acknowledged record
  // still leave room; the next one is the hundredth and fills the queue.
  for (int i = 0; i < 99; ++i) put_record(orvane::uuid::new_v4());
  put_record(orvane::uuid::new_v4(), {{"acknowledged", true}});
  EXPECT_TRUE(queue->reserve_slot(never, remove).ok());
  put_record(orvane::uuid::new_v4(), {{"acknowledged", "yes"}});  // only true counts
  EXPECT_EQ(queue->reserve_slot(never, remove).code(), "native_upload_queue_full");
}

// A lease must end with its process, even when that is killed and can't clean up. A second process
// is needed to show this.
TEST_F(TransferQueueTest, LeaseOfAnEndedProcessIsFreeAndALiveOneIsNot) {
  std::string id = orvane::uuid::new_v4();
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  // The child takes the lease and reports over the ready pipe, so the parent doesn't look too
  // early. It then blocks on the done pipe, to which nobody writes, and holds the lease until it
  // is killed.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lease = queue->task_lease(id);
    char c = lease.ok() && lease->has_value() ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto busy = queue->task_lease(id);
  ASSERT_TRUE(busy.ok()) << busy.code();
  // A lease held elsewhere is a successful call with an empty value, so being busy can be told
  // from a failure.
  EXPECT_FALSE(busy->has_value());
  EXPECT_EQ(*queue->transport_stopped(Json{{"id", id}}), false);
  ::kill(child, SIGKILL);
  // The kill only sends the signal. Waiting for the child makes sure it has ended before the lease
  // is looked at again.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(*queue->transport_stopped(Json{{"id", id}}), true);
  // The preceding check must not keep the lease it looked at, or this one would come back empty.
  auto mine = queue->task_lease(id);
  ASSERT_TRUE(mine.ok());
  EXPECT_TRUE(mine->has_value());
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

// Each step loads, adds one and saves. Without the lock two threads could load the same count and
// one addition would be lost; with it, 4 threads of 10 steps give exactly 40.
TEST_F(TransferQueueTest, LockedStepsSerialiseThreads) {
  std::string id = orvane::uuid::new_v4();
  Json record = {{"id", id}, {"count", 0}};
  ASSERT_TRUE(queue->save(record).ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto st = queue->locked_status([&]() -> orvane::Status {
          auto r = queue->load(id);
          // The error leaves through the callback's status, so locked_status hands it to the check
          // below.
          if (!r) return r.status();
          (*r)["count"] = num(*r, "count") + 1;
          return queue->save(*r);
        });
        EXPECT_TRUE(st.ok()) << st.code();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(num(*queue->load(id), "count"), 40u);
}

// The watch that stands in for a worker's repeated live check: any change of
// a watched file, whoever makes it, or any queue write of this process
// makes it report a change; a set up again watch is quiet until the next.
TEST_F(TransferQueueTest, ChangeWatchSeesEveryKindOfChange) {
  const fs::path dir = queue->dir();
  const std::string id = orvane::uuid::new_v4();
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  std::vector<Case> cases = {
      {"replaced by another process, same bytes",
       [&] {
         // The bytes stay the same and the rename puts a new file in place, so comparing content
         // would miss it. Writing around the queue's functions stands for another process.
         write_file(dir / "other.tmp", read_file(dir / (id + ".json")));
         fs::rename(dir / "other.tmp", dir / (id + ".json"));
       }},
      {"saved by this process", [&] {
         Json r = *queue->load(id);
         ASSERT_TRUE(queue->save(r).ok());
       }},
      {"another queue file written by this process",
       [&] { ASSERT_TRUE(atomic_json(root.string() + "/" + orvane::uuid::new_v4() + ".upload-pin.json",
                                     Json::object()).ok()); }},
      {"a watched file appears", [&] { write_file(dir / "scope.json", "{}"); }},
      {"a watched file goes", [&] { fs::remove(dir / "scope.json"); }},
  };
  // Written after the cases are built but before any of them runs, since their callbacks read this
  // record.
  put_record(id);
  // The order of the cases matters: the last one removes the scope file that the one before it
  // created.
  for (const auto& c : cases) {
    ChangeWatch watch;
    // A watch that isn't armed reports a change, so a caller then looks again and doesn't rely on
    // old data.
    EXPECT_FALSE(watch.unchanged()) << "not armed";
    watch.arm();
    watch.add((dir / (id + ".json")).string());
    // The scope file is absent in most cases when it is added, so its absence is part of what is
    // watched.
    watch.add((dir / "scope.json").string());
    EXPECT_TRUE(watch.unchanged()) << c.name;
    // Asked twice because the question itself must not use up or alter the state.
    EXPECT_TRUE(watch.unchanged()) << c.name;
    c.change();
    EXPECT_FALSE(watch.unchanged()) << c.name;
    watch.disarm();
    EXPECT_FALSE(watch.unchanged()) << c.name;
  }
}

TEST(TransferRunning, AFailedStartLeavesNoEntry) {
  Running running;
  // The code of the start callback is passed on unchanged, and the entry is gone, so a later kick
  // can try again.
  EXPECT_EQ(running.kick("/r", [] { return orvane::Status::Error("native_upload_storage_error"); }).code(),
            "native_upload_storage_error");
  EXPECT_FALSE(running.generation("/r").has_value());
  int starts = 0;
  auto start = [&] {
    ++starts;
    return orvane::Status::Ok();
  };
  ASSERT_TRUE(running.kick("/r", start).ok());
  // A worker is already entered, so this kick starts no second one and only raises the generation
  // from 0 to 1.
  ASSERT_TRUE(running.kick("/r", start).ok());
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(running.generation("/r"), 1u);
  // A worker finishing with the generation it began with learns that a kick came meanwhile and
  // keeps its entry. Finishing with the current one, 1, removes it.
  EXPECT_FALSE(running.finish("/r", 0));  // moved on: rescan
  EXPECT_TRUE(running.finish("/r", 1));
  EXPECT_FALSE(running.generation("/r").has_value());
}

TEST(TransferRunning, StopEndsAndJoinsTheWorkerAndStartsNoOther) {
  Running running;
  std::atomic<int> passes{0};
  auto held = std::make_shared<int>(0);  // owned by the worker's thread until it is gone
  // A worker that keeps finding work until the process ends.
  auto run = [&running, &passes, held](const std::string&) {
    while (!running.stopping()) {
      ++passes;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return orvane::Status::Ok();
  };
  // The thread is started from inside the kick, so a failed spawn would count as a failed start.
  ASSERT_TRUE(running.kick("/r", [&] { return running.spawn("/r", run) ? orvane::Status::Ok()
                                                                        : orvane::Status::Error("spawn"); })
                  .ok());
  while (passes == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The time is only an upper limit; the worker checks for the stop about every 5 milliseconds.
  running.stop(std::chrono::minutes(5));
  EXPECT_FALSE(running.generation("/r").has_value());
  // Joined: the thread and what it held are gone.
  EXPECT_EQ(held.use_count(), 2);  // `held` and the copy in `run`
  // After a stop a kick answers ok but starts nothing.
  int starts = 0;
  EXPECT_TRUE(running.kick("/other", [&] { return ++starts, orvane::Status::Ok(); }).ok());
  EXPECT_EQ(starts, 0);
  EXPECT_FALSE(running.generation("/other").has_value());
}

}  // namespace
