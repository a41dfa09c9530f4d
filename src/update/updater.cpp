/*
 * Carries a self-update from the configuration to the swapped bundle. build turns the
 * configuration into an Updater, check asks its endpoint for a release, download fetches and
 * verifies the archive, and install unpacks it beside the running bundle and exchanges the two.
 * Both requests share new_curl and perform, whose callbacks collect the answer in an Exchange.
 * install and remove_stale_staging take the same lock on the bundle's parent folder, so one does
 * not delete the staging folder of the other. The state shared between calls is the test hooks,
 * guarded by a mutex and an atomic flag.
 */
#include "update/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/file_io.h"
#include "common/unique_fd.h"
#include "common/uuid.h"
#include "update/bundle.h"
#include "update/signature.h"
#include "update/store.h"
#include "update/version.h"

namespace orvane::platform::updater {
namespace {

constexpr char kCheckFailed[] = "update_check_failed";
constexpr char kDownloadFailed[] = "update_download_failed";
// A release answer is a few short texts and a signature of at most 8 KiB;
// a larger body is not read to its end.
constexpr std::size_t kReleaseBodyLimit = 1 << 20;
// Applies to the archive request; check copies it into the Release, while its own request uses the
// updater's timeout_seconds.
constexpr long kDownloadTimeoutSeconds = 120;

// Read without the mutex, so the common case with hooks off costs no lock. The hooks themselves
// are read only through hooks().
std::atomic<bool> g_test_hooks{false};
std::mutex g_hooks_mutex;
TestHooks g_hooks;

// Returns a copy, so callers use the values without holding the lock while another thread may
// replace them.
TestHooks hooks() {
  std::lock_guard lock(g_hooks_mutex);
  return g_hooks;
}

std::string user_agent(const Updater& updater) { return "orvane-updater/" + updater.current_version; }

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that itself contains the pattern
  // cannot loop for ever.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The braces may arrive literally or percent-encoded in either letter case. The two loops try the
// nine pairs of opening and closing forms, so "%7B%7Btarget}}" is filled as well.
std::string fill_placeholders(std::string url, std::string_view target, std::string_view version) {
  for (std::string_view open : {"{{", "%7B%7B", "%7b%7b"}) {
    for (std::string_view close : {"}}", "%7D%7D", "%7d%7d"}) {
      replace_all(url, std::string(open) + "target" + std::string(close), target);
      replace_all(url, std::string(open) + "current_version" + std::string(close), version);
    }
  }
  return url;
}

// "127.0.0.1", alone or with a port: the whole host, not a name that only
// begins with it.
bool loopback_host(std::string_view host) {
  constexpr std::string_view kLoopback = "127.0.0.1";
  if (!host.starts_with(kLoopback)) return false;
  std::string_view port = host.substr(kLoopback.size());
  if (port.empty()) return true;
  if (port.size() < 2 || port.size() > 6 || port.front() != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Curl = std::unique_ptr<CURL, CurlDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Sets what both requests have in common. The caller must test the result for null, adds its own
// headers and then calls perform.
Curl new_curl(const Updater& updater, const std::string& url, long timeout_seconds) {
  static std::once_flag once;
  // Global initialisation must happen once before handles are used, and requests may start on
  // several threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Curl curl(curl_easy_init());
  if (!curl) return curl;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are not followed, so a 3xx answer ends the exchange and is refused by its status.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for timeouts, which does not go together with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, timeout_seconds);
  const std::string agent = user_agent(updater);
  // libcurl copies string options, so the local agent text, and the certificate path below, may go
  // out of scope after the call.
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  if (test_hooks_enabled()) {
    // The test server's own certificate, trusted only for 127.0.0.1.
    const std::string cert = hooks().trust_cert;
    if (!cert.empty() && loopback_host(updater.host))
      curl_easy_setopt(c, CURLOPT_CAINFO, cert.c_str());
  }
  return curl;
}

// Status of the last answer (after interim 1xx answers).
long status_of(CURL* c) {
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// The state of one request, filled by the two callbacks and read by perform and its caller. It
// must stay at its address until the transfer ends, because libcurl holds a plain pointer to it.
struct Exchange {
  CURL* curl = nullptr;
  std::string body;
  // Left at 0 it refuses the first body byte, so a caller must set it before perform.
  std::size_t limit = 0;
  // Empty when the header is absent or not a plain number; the piece handler then gets no total.
  std::optional<std::uint64_t> content_length;
  const PieceFn* piece = nullptr;
  // Set by on_body when it drops a transfer, for a bad status, a refusing piece handler or a full
  // buffer.
  bool refused = false;
};

// libcurl calls this once for each header line, including those of interim answers.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  // A status line begins a new answer, so a length announced by an earlier one must not carry
  // over.
  if (line.starts_with("HTTP/")) ex->content_length.reset();
  constexpr std::string_view kName = "content-length:";
  if (line.size() > kName.size()) {
    bool match = true;
    for (std::size_t i = 0; i < kName.size() && match; ++i) {
      // Header names are case-insensitive; the line is lowered character by character against the
      // lower-case name.
      match = std::tolower(static_cast<unsigned char>(line[i])) == kName[i];
    }
    if (match) {
      std::string_view value = line.substr(kName.size());
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                                value.back() == '\t')) {
        value.remove_suffix(1);
      }
      // Only a plain decimal number counts.
      std::uint64_t n = 0;
      // The largest 64-bit value has 20 digits, so longer text cannot be a usable length.
      bool plain = !value.empty() && value.size() <= 20;
      for (char ch : value) {
        // Tests for overflow before the multiplication. With n = 1844674407370955161 a next digit
        // 5 gives exactly UINT64_MAX and passes, while 6 lowers the bound to 1844674407370955160
        // and is refused.
        if (ch < '0' || ch > '9' || n > (UINT64_MAX - (ch - '0')) / 10) {
          plain = false;
          break;
        }
        n = n * 10 + static_cast<std::uint64_t>(ch - '0');
      }
      if (plain) {
        ex->content_length = n;
      } else {
        // A malformed later header also clears a good earlier value, so a doubtful length is
        // reported as unknown.
        ex->content_length.reset();
      }
    }
  }
  // A smaller return value would make libcurl abort the transfer.
  return size * count;
}

// Runs for each block as it arrives: first the status, then the caller's handler, then the buffer
// limit. Returning 0 for a block with content makes libcurl end the request with a write error.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  const long status = status_of(ex->curl);
  if (status < 200 || status > 299) {
    ex->refused = true;
    return 0;  // drops the request; no piece of an error answer is handed on
  }
  // The handler is asked before the block is stored, so it can refuse a transfer before the buffer
  // grows.
  if (ex->piece && !(*ex->piece)(n, ex->content_length)) {
    ex->refused = true;
    return 0;
  }
  if (ex->body.size() + n > ex->limit) {
    ex->refused = true;
    return 0;
  }
  ex->body.append(data, n);
  return n;
}

bool perform(CURL* c, Exchange& ex) {
  ex.curl = c;
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  CURLcode rc = curl_easy_perform(c);
  const long status = status_of(c);
  // The status is tested again because an answer without a body never reaches on_body, and libcurl
  // reports a 404 as a successful transfer by default.
  return rc == CURLE_OK && !ex.refused && status >= 200 && status <= 299;
}

// A missing member and one of another type give the same empty answer, so callers need one test.
std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

void enable_test_hooks(TestHooks test_hooks) {
  {
    std::lock_guard lock(g_hooks_mutex);
    g_hooks = std::move(test_hooks);
  }
  // The flag goes up after the hooks are stored; a thread that sees it set finds them complete.
  g_test_hooks = true;
}
// Changes the flag alone: hooks stored earlier stay and apply again when it is switched back on.
void set_test_hooks(bool on) { g_test_hooks = on; }
bool test_hooks_enabled() { return g_test_hooks; }
std::string_view test_public_key() { return ORVANE_TEST_UPDATER_PUBKEY; }
std::string_view target() { return ORVANE_UPDATE_TARGET; }

Result<Updater> build(std::string_view config_text, std::string_view target_name,
                      std::string_view public_key, std::string current_version) {
  using nlohmann::json;
  constexpr char kInvalid[] = "update_config_invalid";
  // Without exceptions a syntax error yields a discarded value, which is not an object and so is
  // refused by the next test.
  json doc = json::parse(config_text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return Result<Updater>::Error(kInvalid);
  const json* endpoints = nullptr;
  if (auto p = doc.find("plugins"); p != doc.end() && p->is_object()) {
    if (auto u = p->find("updater"); u != p->end() && u->is_object()) {
      if (auto e = u->find("endpoints"); e != u->end() && e->is_array()) endpoints = &*e;
    }
  }
  // Only the first endpoint is used; further entries are ignored.
  if (!endpoints || endpoints->empty() || !(*endpoints)[0].is_string()) {
    return Result<Updater>::Error(kInvalid);
  }
  Updater updater;
  updater.endpoint = (*endpoints)[0].get<std::string>();
  constexpr std::string_view kScheme = "https://";
  if (!updater.endpoint.starts_with(kScheme)) return Result<Updater>::Error(kInvalid);
  std::size_t host_end = updater.endpoint.find('/', kScheme.size());
  // The scheme takes 8 characters. With the host "h:8443" the next slash is at index 14 and the
  // host is the 6 characters from index 8. An endpoint without a path or with an empty host is
  // refused.
  if (host_end == std::string::npos || host_end == kScheme.size()) return Result<Updater>::Error(kInvalid);
  updater.host = updater.endpoint.substr(kScheme.size(), host_end - kScheme.size());
  if (test_hooks_enabled()) {
    if (const std::string host = hooks().update_host; !host.empty()) {
      updater.host = host;
      // Only the host changes; the path, with its placeholders, is kept from the configured
      // endpoint.
      updater.endpoint = std::string(kScheme) + host + updater.endpoint.substr(host_end);
    }
  }
  updater.target = std::string(target_name);
  updater.public_key = std::string(public_key);
  updater.current_version = std::move(current_version);
  return updater;
}

// An empty optional means there is nothing to install, and an error means the answer could not be
// had or understood. The Release holds the server's texts as sent; its signature is used later, by
// download.
Result<std::optional<Release>> check(const Updater& updater) {
  using nlohmann::json;
  using Answer = Result<std::optional<Release>>;
  const std::string url = fill_placeholders(updater.endpoint, updater.target, updater.current_version);
  Curl curl = new_curl(updater, url, updater.timeout_seconds);
  if (!curl) return Answer::Error(kCheckFailed);
  Slist headers(curl_slist_append(nullptr, "Accept: application/json"));
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  Exchange ex;
  ex.limit = kReleaseBodyLimit;
  if (!perform(curl.get(), ex)) return Answer::Error(kCheckFailed);
  // Tested before parsing, because an answer without content would fail as JSON.
  if (status_of(curl.get()) == 204) return std::optional<Release>();

  json doc = json::parse(ex.body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return Answer::Error(kCheckFailed);
  Release release;
  auto version = text_member(doc, "version");
  // Some answers carry the version under "name"; it counts only when "version" is missing or not a
  // text.
  if (!version) version = text_member(doc, "name");
  if (!version) return Answer::Error(kCheckFailed);
  release.version = *version;
  // Notes may be absent or null, but another type refuses the whole answer.
  if (auto notes = doc.find("notes"); notes != doc.end() && !notes->is_null()) {
    if (!notes->is_string()) return Answer::Error(kCheckFailed);
    release.notes = notes->get<std::string>();
  }
  const json* source = &doc;
  // Once "platforms" is present, the address and signature must come from this target's entry.
  // There is no fall-back to the top-level members, which could belong to another target.
  if (auto platforms = doc.find("platforms"); platforms != doc.end()) {
    if (!platforms->is_object()) return Answer::Error(kCheckFailed);
    auto entry = platforms->find(updater.target);
    if (entry == platforms->end() || !entry->is_object()) return Answer::Error(kCheckFailed);
    source = &*entry;
  }
  auto download_url = text_member(*source, "url");
  auto signature = text_member(*source, "signature");
  if (!download_url || !signature) return Answer::Error(kCheckFailed);
  release.url = *download_url;
  release.signature = *signature;
  release.timeout_seconds = kDownloadTimeoutSeconds;
  // Not newer than what runs is no release; a malformed version is left to
  // the caller, which refuses it by name.
  if (update_state::version(release.version) && update_state::version(updater.current_version) &&
      !update_state::newer_version(release.version, updater.current_version)) {
    return std::optional<Release>();
  }
  return std::optional<Release>(std::move(release));
}

// Collects the archive in memory and returns it only after the signature over the whole body has
// been checked. The piece handler sees sizes of unverified data. A bad signature is reported with
// the same code as a network failure.
Result<std::string> download(const Updater& updater, const Release& release, const PieceFn& piece) {
  Curl curl = new_curl(updater, release.url, release.timeout_seconds);
  if (!curl) return Result<std::string>::Error(kDownloadFailed);
  Slist headers(curl_slist_append(nullptr, "Accept: application/octet-stream"));
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  Exchange ex;
  ex.piece = &piece;
  // The caller's piece handler caps the size; this bound only keeps a
  // handler that never refuses from growing the buffer without end.
  ex.limit = update_state::kArchiveLimit + 1;
  if (!perform(curl.get(), ex)) return Result<std::string>::Error(kDownloadFailed);
  // An empty body is handed on as it is: the caller refuses it by its size.
  if (!ex.body.empty() && !update_state::verify(ex.body, release.signature, updater.public_key)) {
    return Result<std::string>::Error(kDownloadFailed);
  }
  return std::move(ex.body);
}

// Built from the updater's host, so it follows a test host as well. Version 1.2.3 and target T
// give the path "/downloads/Orvane-1.2.3-T.app.tar.gz".
std::string expected_archive_url(const Updater& updater, std::string_view version) {
  return "https://" + updater.host + "/downloads/Orvane-" + std::string(version) + "-" + updater.target +
         ".app.tar.gz";
}

}  // namespace orvane::platform::updater

namespace orvane::platform::updater {
namespace {

#if defined(__x86_64__)
// Chosen when the program is compiled, so native_elf compares with the CPU this build is for;
// another CPU stops the build below.
constexpr Elf64_Half kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr Elf64_Half kMachine = EM_AARCH64;
#else
#error "the update check needs this CPU's ELF machine number"
#endif

constexpr char kInstallFailed[] = "update_install_failed";

// Reader and writer are the same C type but need different free functions, hence two deleters.
// They also cover the many early returns of unpack.
struct ArchiveDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

// The names of a relative archive path; nullopt for an absolute path or one
// with a ".." component.
std::optional<std::vector<std::string>> relative_names(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string> names;
  std::size_t pos = 0;
  // The bound includes the end of the text, so the last part is taken too. "./a//b/" yields ".",
  // "a", "", "b" and "", of which "a" and "b" are kept.
  while (pos <= path.size()) {
    std::size_t end = std::min(path.find('/', pos), path.size());
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    names.emplace_back(part);
  }
  // A path such as "./" names nothing below the staging folder, and unpack refuses an archive that
  // carries it as an entry.
  if (names.empty()) return std::nullopt;
  return names;
}

// An ELF executable for the CPU this program runs on.
bool native_elf(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  UniqueFd owner(fd);
  Elf64_Ehdr header{};
  // A file shorter than one ELF header is refused here, so the fields below are completely filled.
  if (::read(fd, &header, sizeof header) != static_cast<ssize_t>(sizeof header)) return false;
  // Position-independent executables have the type ET_DYN, so both types are accepted.
  return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == ELFCLASS64 &&
         header.e_ident[EI_DATA] == ELFDATA2LSB && header.e_machine == kMachine &&
         (header.e_type == ET_EXEC || header.e_type == ET_DYN);
}

// Checks and writes one entry at a time. A refusal can therefore leave part of the bundle in
// staging, which install removes.
Status unpack(std::string_view bytes, const std::string& staging) {
  std::unique_ptr<struct archive, ArchiveDeleter> in(archive_read_new());
  std::unique_ptr<struct archive, WriterDeleter> out(archive_write_disk_new());
  if (!in || !out) return Status::Error(kInstallFailed);
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Entries are written under the staging folder's absolute (canonical)
  // path, built here from names checked above: relative, no "..".
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_NO_OVERWRITE);
  // libarchive reads straight from this memory, so bytes must stay valid until the loop ends.
  if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return Status::Error(kInstallFailed);
  }
  std::size_t count = 0;
  std::uint64_t total = 0;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return Status::Error(kInstallFailed);
    // Counts entries of every kind before looking at them, so a huge number of empty ones is
    // stopped too.
    if (++count > update_state::kMaxEntries) return Status::Error(kInstallFailed);
    const char* name = archive_entry_pathname(entry);
    auto names = name ? relative_names(name) : std::nullopt;
    if (!names) return Status::Error(kInstallFailed);
    const mode_t type = archive_entry_filetype(entry);
    // Leaves regular files, folders and symbolic links; hard links, devices and FIFOs have no
    // place in a bundle.
    if (archive_entry_hardlink(entry) || (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)) {
      return Status::Error(kInstallFailed);
    }
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || *target == '\0' || *target == '/') return Status::Error(kInstallFailed);
      // Followed from the link's own folder, the target stays inside.
      long depth = static_cast<long>(names->size()) - 1;
      std::string_view rest = target;
      while (!rest.empty()) {
        std::size_t end = std::min(rest.find('/'), rest.size());
        std::string_view part = rest.substr(0, end);
        rest = end < rest.size() ? rest.substr(end + 1) : std::string_view();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
          if (depth-- == 0) return Status::Error(kInstallFailed);
        } else {
          ++depth;
        }
      }
    }
    if (type == AE_IFREG) {
      if (archive_entry_size(entry) < 0) return Status::Error(kInstallFailed);
      total += static_cast<std::uint64_t>(archive_entry_size(entry));
      // Adds up the declared sizes and refuses before this entry is created, so the limit holds
      // for the whole archive and not per file.
      if (total > update_state::kMaxBundleBytes) return Status::Error(kInstallFailed);
    }
    std::string path = staging;
    for (const std::string& n : *names) path += "/" + n;
    // The entry gets the path rebuilt from the checked names, so the archive's own spelling of it
    // is not used for writing.
    archive_entry_set_pathname(entry, path.c_str());
    archive_entry_set_uid(entry, ::getuid());
    archive_entry_set_gid(entry, ::getgid());
    // Keeps the read, write and execute bits and drops set-user-ID, set-group-ID and sticky.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) return Status::Error(kInstallFailed);
    if (type == AE_IFREG) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      std::uint64_t written = 0;
      while ((rc = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
        written += size;
        // The size limit above relied on the declared size, so the data may not exceed it.
        if (written > static_cast<std::uint64_t>(archive_entry_size(entry))) return Status::Error(kInstallFailed);
        if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
          return Status::Error(kInstallFailed);
        }
      }
      // The loop also ends on a warning or an error; only the end-of-data code means the file is
      // complete.
      if (rc != ARCHIVE_EOF) return Status::Error(kInstallFailed);
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return Status::Error(kInstallFailed);
  }
  // libarchive puts off some work, such as final folder permissions, until the close, so its
  // result counts like that of a write.
  if (archive_write_close(out.get()) != ARCHIVE_OK) return Status::Error(kInstallFailed);
  return Status::Ok();
}

// The bundle's path inside staging and its listing, which sync_bundle walks to flush the content.
struct Unpacked {
  std::string app;
  update_state::Snapshot snapshot;
};

// The one top folder of the unpacked archive, checked as a bundle of this
// program at `version`.
Result<Unpacked> unpacked_bundle(const std::string& staging, std::string_view version,
                                 std::string_view identifier) {
  std::vector<std::string> tops;
  if (DIR* listing = ::opendir(staging.c_str())) {
    while (struct dirent* item = ::readdir(listing)) {
      std::string name = item->d_name;
      if (name != "." && name != "..") tops.push_back(std::move(name));
    }
    ::closedir(listing);
  }
  // A folder that cannot be listed leaves tops empty and is refused here. The length test rejects
  // a folder named just ".app".
  if (tops.size() != 1 || tops[0].size() <= 4 || !tops[0].ends_with(".app")) {
    return Result<Unpacked>::Error(kInstallFailed);
  }
  const std::string app = staging + "/" + tops[0];
  struct stat st {};
  // lstat does not follow links, so a symbolic link named like a bundle is refused.
  if (::lstat(app.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Result<Unpacked>::Error(kInstallFailed);
  auto snapshot = update_state::bundle_snapshot_inner(app, false);
  if (!snapshot) return Result<Unpacked>::Error(kInstallFailed);
  auto plist = update_state::safe_file(app + "/Contents/Info.plist");
  if (!plist) return Result<Unpacked>::Error(kInstallFailed);
  const std::string executable = update_state::plist_value(*plist, "CFBundleExecutable");
  // Ties the content to what the caller asked for: a correctly signed archive of another version
  // or program is refused. The executable must be a single name, because it is appended to the
  // path of the MacOS folder.
  if (update_state::plist_value(*plist, "CFBundleIdentifier") != identifier ||
      update_state::plist_value(*plist, "CFBundleShortVersionString") != version || executable.empty() ||
      executable.find('/') != std::string::npos || executable == "." || executable == ".." ||
      !native_elf(app + "/Contents/MacOS/" + executable)) {
    return Result<Unpacked>::Error(kInstallFailed);
  }
  return Unpacked{app, std::move(*snapshot)};
}

bool sync_path(const std::string& path, int flags) {
  // The flags let a caller add O_DIRECTORY, which makes the open fail when the path is not a
  // folder.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | flags);
  if (fd < 0) return false;
  UniqueFd owner(fd);
  return file_io::full_sync(fd) == 0;
}

// Every file and folder of the unpacked bundle on stable storage, each
// folder after its contents (a link is kept by its folder's entries), then
// the top folder and the staging folder: a power cut after the swap must
// not leave a bundle of empty files.
bool sync_bundle(const std::string& staging, const Unpacked& unpacked) {
  // Walking the snapshot backwards reaches a folder's contents before the folder itself, which
  // relies on the snapshot listing the folder first.
  for (auto it = unpacked.snapshot.rbegin(); it != unpacked.snapshot.rend(); ++it) {
    const std::string path = unpacked.app + "/" + it->path;
    if (it->kind == "file" && !sync_path(path, 0)) return false;
    if (it->kind == "directory" && !sync_path(path, O_DIRECTORY)) return false;
  }
  return sync_path(unpacked.app, O_DIRECTORY) && sync_path(staging, O_DIRECTORY);
}

// Used both to name a staging folder and to find old ones; a changed prefix would leave earlier
// folders unrecognised.
constexpr std::string_view kStagingPrefix = ".orvane-install-";

// Removes the staging folders that an install cut short left in the folder
// `parent` (open as `parent_fd`, whose lock the caller holds): folders of
// this user named exactly ".orvane-install-" and a UUID, never through a
// link, and nothing else.
void remove_stale_staging_locked(int parent_fd, const std::string& parent) {
  std::vector<std::string> stale;
  // closedir closes the descriptor it was given, so the listing gets a duplicate and parent_fd
  // stays open. The duplicate shares the read position, which is why the listing is rewound before
  // use.
  int listing_fd = ::dup(parent_fd);
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (!listing) {
    ::close(listing_fd);
    return;
  }
  ::rewinddir(listing);
  while (struct dirent* item = ::readdir(listing)) {
    std::string_view name = item->d_name;
    if (!name.starts_with(kStagingPrefix) ||
        !uuid::is_canonical_v4(name.substr(kStagingPrefix.size())))
      continue;
    auto folder = file_io::open_directory_at(parent_fd, name);
    if (!folder) continue;
    // The owner is read from the opened folder and not from its name, so a link or another user's
    // folder is passed over.
    auto st = file_io::status(folder->get());
    if (st && S_ISDIR(st->st_mode) && st->st_uid == ::geteuid()) stale.emplace_back(name);
  }
  ::closedir(listing);
  // Removal starts after the listing is closed, so the folder does not change while it is being
  // read.
  for (const std::string& name : stale) update_state::remove_own_tree(parent + "/" + name);
}

}  // namespace

void remove_stale_staging(const std::string& app_path) {
  const std::size_t slash = app_path.find_last_of('/');
  // A path without a slash has no known parent, and a bundle directly in the root folder is not
  // handled.
  if (slash == std::string::npos || slash == 0) return;
  const std::string parent = app_path.substr(0, slash);
  int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  UniqueFd parent_fd(fd);
  // An install or another clean-up at work: theirs to finish.
  if (file_io::lock_exclusive(parent_fd.get(), false) != 0) return;
  remove_stale_staging_locked(parent_fd.get(), parent);
}

// Takes the lock, clears old staging folders, unpacks, checks, flushes and swaps, in that order.
// The bundle at app_path is untouched until the swap, so a refusal before it leaves the running
// version as it was. The archive's signature is not checked here; the caller must pass verified
// bytes.
Status install(std::string_view archive, const std::string& app_path, std::string_view version,
               std::string_view identifier) {
  const std::size_t slash = app_path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return Status::Error(kInstallFailed);
  const std::string parent = app_path.substr(0, slash);
  int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Status::Error(kInstallFailed);
  UniqueFd parent_fd(fd);
  // Held until the staging folder is gone again, so that a clean-up in
  // another process never takes it for one left behind.
  if (file_io::lock_exclusive(parent_fd.get(), true) != 0) return Status::Error(kInstallFailed);
  remove_stale_staging_locked(parent_fd.get(), parent);
  // Staging lies in the bundle's own parent folder because a rename cannot cross file systems.
  const std::string staging = parent + "/" + std::string(kStagingPrefix) + uuid::new_v4();
  if (::mkdir(staging.c_str(), 0700) != 0) return Status::Error(kInstallFailed);
  // From here on failures are kept in done instead of returned, so the removal of the staging
  // folder at the end is reached.
  Status done = unpack(archive, staging);
  std::optional<Unpacked> unpacked;
  if (done) {
    auto app = unpacked_bundle(staging, version, identifier);
    if (app) {
      unpacked = std::move(*app);
    } else {
      done = app.status();
    }
  }
  // The flush must come before the swap; otherwise a power cut could leave the new name in place
  // with content that was not yet stored.
  if (done && !sync_bundle(staging, *unpacked)) done = Status::Error(kInstallFailed);
  // Exchanges the two names in one step, so app_path is at no moment missing. It needs a bundle
  // already at app_path, and afterwards the old one lies under the staging path.
  if (done && file_io::rename_exchange(AT_FDCWD, unpacked->app, AT_FDCWD, app_path) != 0) {
    done = Status::Error(kInstallFailed);
  }
  // The swap itself on stable storage; the bundle in place is the new one
  // either way.
  if (done) (void)file_io::full_sync(parent_fd.get());
  // After the swap the staging folder holds the old bundle (kept as the
  // backup); before it, a refused unpack. Either way it goes.
  update_state::remove_own_tree(staging);
  return done;
}

}  // namespace orvane::platform::updater
