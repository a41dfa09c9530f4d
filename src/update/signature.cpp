/*
 * Checks an archive against a Minisign signature and finds the public key for it in the built-in
 * configuration. Key and signature both arrive as base64 around a whole Minisign text file, so
 * each is decoded twice: once for the file, once for the lines inside it. `verify` then compares
 * key ids, checks the signature over the archive, and last the one over the trusted comment.
 * Failures after the archive size check share one error code.
 */
#include "update/signature.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/sha256.h"
#include "common/utf8.h"
#include "update/updater.h"
#include "shell/config.h"

namespace orvane::update_state {
namespace {

constexpr std::size_t kKeyIdBytes = 8;
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

struct PublicKey {
  unsigned char key_id[kKeyIdBytes];
  unsigned char key[crypto_sign_PUBLICKEYBYTES];
};

struct Signature {
  // True when the signature covers a hash of the archive instead of its bytes.
  bool prehashed = false;
  unsigned char key_id[kKeyIdBytes];
  unsigned char signature[crypto_sign_BYTES];
  std::string trusted_comment;
  unsigned char global_signature[crypto_sign_BYTES];
};

// The lines of a Minisign file: split at line feeds, a carriage return
// before one dropped, empty lines at the end ignored.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    // Without a line feed `end` is `npos`, and `substr` takes the whole rest. The views point into
    // `text`, which must outlive them.
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Returns the decoded bytes, not the view, because the view would dangle once they are freed.
std::optional<std::vector<std::uint8_t>> decode_text(std::string_view base64_text) {
  auto bytes = base64::decode(base64_text, base64::Mode::Standard);
  if (!bytes) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!utf8::valid(text)) return std::nullopt;
  return bytes;
}

std::optional<PublicKey> parse_public_key(std::string_view text) {
  std::vector<std::string_view> lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return std::nullopt;
  auto raw = base64::decode(lines[1], base64::Mode::Standard);
  // Two algorithm letters, 8 bytes of key id and 32 of key make 42. The exact size is checked
  // before the indexing and copies below, which rely on it.
  if (!raw || raw->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES) return std::nullopt;
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return std::nullopt;
  PublicKey key;
  std::memcpy(key.key_id, raw->data() + 2, kKeyIdBytes);
  std::memcpy(key.key, raw->data() + 2 + kKeyIdBytes, sizeof key.key);
  return key;
}

std::optional<Signature> parse_signature(std::string_view text) {
  std::vector<std::string_view> lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return std::nullopt;
  }
  auto raw = base64::decode(lines[1], base64::Mode::Standard);
  auto global = base64::decode(lines[3], base64::Mode::Standard);
  if (!raw || raw->size() != 2 + kKeyIdBytes + crypto_sign_BYTES) return std::nullopt;
  if (!global || global->size() != crypto_sign_BYTES) return std::nullopt;
  Signature sig;
  if ((*raw)[0] != 'E') return std::nullopt;
  // "ED" marks a signature over the hash, "Ed" one over the archive itself; other letters are
  // refused.
  if ((*raw)[1] == 'D') {
    sig.prehashed = true;
  } else if ((*raw)[1] != 'd') {
    return std::nullopt;
  }
  std::memcpy(sig.key_id, raw->data() + 2, kKeyIdBytes);
  std::memcpy(sig.signature, raw->data() + 2 + kKeyIdBytes, crypto_sign_BYTES);
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(sig.global_signature, global->data(), crypto_sign_BYTES);
  return sig;
}

}  // namespace

Status verify(std::string_view archive, std::string_view signature_text,
              std::string_view public_key_text) {
  if (archive.empty() || archive.size() > kArchiveLimit) return Status::Error(kArchiveSize);
  // `sodium_init` returns 1 when the library is already set up, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return Status::Error(kSignatureInvalid);
  auto key_file = decode_text(public_key_text);
  auto sig_file = decode_text(signature_text);
  if (!key_file || !sig_file) return Status::Error(kSignatureInvalid);
  auto key = parse_public_key({reinterpret_cast<const char*>(key_file->data()), key_file->size()});
  auto sig = parse_signature({reinterpret_cast<const char*>(sig_file->data()), sig_file->size()});
  if (!key || !sig) return Status::Error(kSignatureInvalid);
  // The id only tells whether the signature names this key; the proof is in the checks below.
  if (std::memcmp(key->key_id, sig->key_id, kKeyIdBytes) != 0) return Status::Error(kSignatureInvalid);

  const auto* message = reinterpret_cast<const unsigned char*>(archive.data());
  int bad;
  if (sig->prehashed) {
    // The prehashed form uses BLAKE2b at its full 64 bytes; another length would give a different
    // hash and the check would fail.
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, message, archive.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(sig->signature, hash, sizeof hash, key->key);
  } else {
    bad = crypto_sign_verify_detached(sig->signature, message, archive.size(), key->key);
  }
  if (bad != 0) return Status::Error(kSignatureInvalid);

  // The second signature covers the 64 bytes of the first followed by the comment without its
  // prefix, so a 10-byte comment gives 74 signed bytes. This ties the comment to this very
  // signature.
  std::vector<unsigned char> global(sig->signature, sig->signature + crypto_sign_BYTES);
  global.insert(global.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
  if (crypto_sign_verify_detached(sig->global_signature, global.data(), global.size(), key->key) != 0) {
    return Status::Error(kSignatureInvalid);
  }
  return Status::Ok();
}

Result<std::string> public_key_of(std::string_view config_text) {
  using nlohmann::json;
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // fails the next test.
  json doc = json::parse(config_text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return Result<std::string>::Error(kConfigInvalid);
  auto plugins = doc.find("plugins");
  if (plugins == doc.end() || !plugins->is_object()) return Result<std::string>::Error(kConfigInvalid);
  auto updater = plugins->find("updater");
  if (updater == plugins->end() || !updater->is_object()) return Result<std::string>::Error(kConfigInvalid);
  auto pubkey = updater->find("pubkey");
  if (pubkey == updater->end() || !pubkey->is_string()) return Result<std::string>::Error(kConfigInvalid);
  std::string key = pubkey->get<std::string>();
  // The longest key text accepted is 4095 bytes.
  if (key.size() >= 4096) return Result<std::string>::Error(kConfigInvalid);
  return key;
}

Result<std::string> public_key() {
  Result<std::string> key = public_key_of(shell::builtin_config_text());
  // The test key counts as invalid configuration unless the test hooks are on. An error from
  // `public_key_of` skips the comparison and is returned unchanged.
  if (key && !platform::updater::test_hooks_enabled() && *key == platform::updater::test_public_key()) {
    return Result<std::string>::Error(kConfigInvalid);
  }
  return key;
}

std::string digest(std::string_view bytes) { return sha256_hex(bytes); }

}  // namespace orvane::update_state
