/*
 * Decides whether a stored image may be exported and under what file name. validate reads the
 * record through the store, compares it with the opened file, and passes the first bytes to
 * format. The extension format detects then goes to name, so the offered name follows the content
 * and not the old extension.
 */
#include "media/image_export.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/file_io.h"
#include "common/scalars.h"

namespace orvane::image_export {

namespace {

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_forbidden(char32_t c) {
  return c == U'/' || c == U'\\' || c == U'<' || c == U'>' || c == U':' || c == U'"' ||
         c == U'|' || c == U'?' || c == U'*';
}

// With front false, leading dots and spaces stay; name uses that for the second pass, when only
// the end has been cut.
std::u32string_view trim_dots_and_spaces(std::u32string_view s, bool front) {
  if (front) {
    while (!s.empty() && (s.front() == U'.' || s.front() == U' ')) s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == U'.' || s.back() == U' ')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Each size test comes before its substr, so a short or empty head matches nothing instead of
// throwing.
std::optional<Format> format(std::string_view head) {
  if (head.size() >= 8 && head.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) {
    return Format{"image/png", "png"};
  }
  if (head.size() >= 3 && head.substr(0, 3) == "\xff\xd8\xff") return Format{"image/jpeg", "jpg"};
  if (head.size() >= 6 && (head.substr(0, 6) == "GIF87a" || head.substr(0, 6) == "GIF89a")) {
    return Format{"image/gif", "gif"};
  }
  if (head.size() >= 12 && head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "WEBP") {
    return Format{"image/webp", "webp"};
  }
  return std::nullopt;
}

// "..my:photo.v2.jpeg" with "png" loses ":", then the leading dots, then ".jpeg", and gives
// "myphoto.v2.png". Leading dots go before the search for the last dot, so ".png" becomes
// "png.png" and not an empty stem.
std::string name(std::string_view display_name, std::string_view extension) {
  std::u32string kept;
  for (char32_t c : scalars::decode(display_name)) {
    if (!is_control(c) && !is_forbidden(c)) kept.push_back(c);
  }
  std::u32string_view stem = trim_dots_and_spaces(scalars::trim_white_space(kept), true);
  if (const auto dot = stem.rfind(U'.'); dot != std::u32string_view::npos) {
    stem = stem.substr(0, dot);
  }
  if (stem.size() > kMaxStemChars) stem = stem.substr(0, kMaxStemChars);
  // Cutting the extension or the length can leave a new trailing dot or space: "a ..jpg" is "a ."
  // here and ends as "a".
  stem = trim_dots_and_spaces(scalars::trim_white_space(stem), false);
  std::string out = stem.empty() ? std::string(kDefaultStem) : scalars::encode(stem);
  out += '.';
  out += extension;
  return out;
}

Result<media_store::MediaFile> validate(media_store::MediaStore& store, std::string_view handle) {
  using R = Result<media_store::MediaFile>;
  // stat also protects a cache file's handle from pruning, so the file outlasts this check.
  auto file = store.stat(handle);
  if (!file) return file;
  if (!file->complete || file->cache_purpose != media_store::CachePurpose::Download) {
    return R::Error("image_save_invalid_source");
  }
  if (file->byte_length < 1 || file->byte_length > kMaxImageBytes) {
    return R::Error("image_save_invalid_size");
  }
  auto path = store.path(handle, "bin");
  if (!path) return path.status();
  int raw;
  do {
    raw = ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return R::Error("image_save_source_unavailable");
  UniqueFd fd(raw);
  auto st = file_io::status(fd.get());
  if (!st) return R::Error("image_save_source_unavailable");
  // The record's length was checked above; the file on disk must agree with it.
  if (static_cast<std::uint64_t>(st->st_size) != file->byte_length) {
    return R::Error("image_save_invalid_size");
  }
  char head[12];
  ssize_t n;
  do {
    n = ::read(fd.get(), head, sizeof head);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return R::Error("image_save_source_unavailable");
  auto detected = format(std::string_view(head, static_cast<std::size_t>(n)));
  if (!detected || detected->mime != file->mime) return R::Error("image_save_invalid_format");
  file->name = name(file->name, detected->extension);
  return file;
}

}  // namespace orvane::image_export
