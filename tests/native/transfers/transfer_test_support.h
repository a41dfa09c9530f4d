// Support for the transfer queue tests: the fake sync server as a child
// process (tests/fake-server/cli.mjs on 127.0.0.1), chunk media files in a
// real media store, and condition waits.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "media/media_store.h"

namespace orvane::transfer_test {

using Json = nlohmann::json;

inline constexpr char kToken[] = "fake-transfer-token";
inline constexpr char kVault[] = "ovv1.AAAAAAAAAAAAAAAAAAAAAAAA";
inline constexpr std::uint64_t kChunk = 8'388'608;

// The fake server as a child process; knobs and the log go through stdin.
class FakeServer {
 public:
  FakeServer() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::string cli = std::string(ORVANE_SOURCE_DIR) + "/tests/fake-server/cli.mjs";
      ::execlp("node", "node", cli.c_str(), "--token", kToken, nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
    url_ = line();
    if (url_.rfind("http://127.0.0.1:", 0) != 0) throw std::runtime_error("fake server did not start: " + url_);
  }
  ~FakeServer() {
    if (to_) std::fclose(to_);
    if (from_) std::fclose(from_);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  const std::string& url() const { return url_; }
  std::string destination() const { return url_ + "/api/transfers"; }
  Json command(const Json& c) {
    std::string text = c.dump() + "\n";
    std::fputs(text.c_str(), to_);
    std::fflush(to_);
    return Json::parse(line());
  }
  void knobs(const Json& k) { command(Json{{"knobs", k}}); }
  Json log() { return command(Json{{"log", true}})["log"]; }
  // Requests of the log with this method whose path starts with `prefix`.
  std::vector<Json> requests(const std::string& method, const std::string& prefix) {
    std::vector<Json> out;
    for (auto& e : log()) {
      if (e["method"] == method && e["path"].get<std::string>().rfind(prefix, 0) == 0) out.push_back(e);
    }
    return out;
  }

 private:
  std::string line() {
    std::string s;
    int c;
    while ((c = std::fgetc(from_)) != EOF && c != '\n') s.push_back(static_cast<char>(c));
    return s;
  }
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  std::string url_;
};

inline std::string random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// A sealed-looking chunk envelope of a plaintext length.
inline std::string envelope(std::uint64_t plain, std::uint32_t seed) {
  return "OVT1" + random_bytes(plain + 28, seed);
}

// Stores `bytes` as a complete chunk media file; answers its handle.
inline std::string store_chunk(media_store::MediaStore& store, const std::string& bytes) {
  auto file = store.create_with_purpose("chunk", "application/octet-stream", bytes.size(),
                                        media_store::CachePurpose::Chunk);
  if (!file) throw std::runtime_error("create: " + file.code());
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    std::string_view piece = std::string_view(bytes).substr(at, kChunk);
    auto b64 = base64::encode({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()},
                              base64::Mode::Standard);
    auto written = store.write(file->handle, at, b64);
    if (!written) throw std::runtime_error("write: " + written.code());
  }
  auto done = store.finish(file->handle);
  if (!done) throw std::runtime_error("finish: " + done.code());
  return file->handle;
}

inline std::string metadata(char fill = 'A') { return std::string("ovtm1.") + std::string(16, fill) + ".bWV0YQ"; }

// Waits for `ready` (checked every 20 ms); the cap only keeps a broken run
// from hanging forever.
inline bool wait_until(const std::function<bool()>& ready) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace orvane::transfer_test
