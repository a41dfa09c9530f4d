// Shared pieces of the Markdown store tests: a temporary home with a
// Documents folder and an application data folder, the headless app built
// by the start-up recipe on them, and small file helpers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/uuid.h"
#include "configure.h"
#include "shell/headless_app.h"

namespace orvane::markdown_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Owns one fresh directory for as long as the object lives. Copying is deleted because two owners
// would each remove the same tree.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a mutable string
    // and holds the real name afterwards.
    std::string pattern = (fs::temp_directory_path() / "orvane-md-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    // Resolves symlinks, so path() stays free of them even where the system temporary directory is
    // reached through one.
    path_ = fs::canonical(pattern);
  }
  ~TempFolder() {
    std::error_code ec;
    // Folders a test locked down are opened up again so they can be removed.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // The mode changes before increment() tries to enter the directory. Symlinks are skipped
      // because chmod follows them and could alter a target outside this tree.
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    fs::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that cannot be opened reads as an empty string, just like an empty file.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Uses lstat, so a symlink reports its own mode. The mask drops the file type: 0100600 becomes
// 0600. A failed lookup gives 0, the same as a file with no permissions.
inline mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Not recursive; a folder that cannot be opened gives an empty set.
inline std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

// The keys of a JSON object text in the order they are written.
inline std::vector<std::string> keys_of(const std::string& text) {
  std::vector<std::string> keys;
  // Plain Json sorts its keys; ordered_json keeps {"b":1,"a":2} as b, a.
  auto parsed = nlohmann::ordered_json::parse(text);
  for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
  return keys;
}

inline bool uuid_v4(const std::string& text) { return uuid::is_canonical_v4(text); }

// Throws with the start-up code, so a test never goes on with a null app.
inline std::unique_ptr<shell::HeadlessApp> make_app(const shell::AppPaths& paths) {
  auto made = headless_app(paths);
  if (!made) throw std::runtime_error("start-up failed: " + made.code());
  return std::move(*made);
}

class MarkdownStoreTest : public ::testing::Test {
 protected:
  MarkdownStoreTest() {
    fs::create_directories(tmp.path() / "home" / "Documents");
    shell::AppPaths paths;
    paths.data_dir = (tmp.path() / "data").string();
    paths.home_dir = (tmp.path() / "home").string();
    paths.documents_dir = (tmp.path() / "home" / "Documents").string();
    app = make_app(paths);
  }

  fs::path store_dir() const { return tmp.path() / "data" / "markdown"; }
  fs::path documents() const { return tmp.path() / "home" / "Documents"; }

  Result<Json> call(const std::string& command, Json request) {
    return app->call(command, Json{{"request", std::move(request)}});
  }
  Result<Json> config(const std::string& action) { return call("native_markdown_config", {{"action", action}}); }
  Result<Json> write(const std::string& root, const std::string& path, const std::string& body,
                     std::optional<std::string> expected_hash) {
    Json request{{"rootId", root}, {"path", path}, {"body", body}};
    // The key is sent even without a hash, as an explicit null.
    request["expectedHash"] = expected_hash ? Json(*expected_hash) : Json(nullptr);
    return call("native_markdown_write", std::move(request));
  }
  // Binds Documents/Orvane; the root id.
  std::string bind_default() {
    auto status = config("use-default");
    // A failed expectation does not stop the test; the caller then gets an empty root id.
    EXPECT_TRUE(status.ok()) << status.code();
    return status ? (*status)["rootId"].get<std::string>() : "";
  }

  // Declared before app so that it is destroyed after it: the folders outlive the app that uses
  // them.
  TempFolder tmp;
  std::unique_ptr<shell::HeadlessApp> app;
};

}  // namespace orvane::markdown_test
