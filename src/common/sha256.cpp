/*
 * Hashes a whole buffer in one call, or a stream through a context that the constructor sets up,
 * update feeds and finish closes. Where the stream is cut into pieces does not affect the digest.
 * A failing OpenSSL digest call, or a final length other than 32 bytes, ends in an exception.
 */
#include "common/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace orvane {

Sha256Digest sha256(std::string_view data) {
  Sha256Digest out{};
  unsigned int length = 0;
  // One-shot EVP digest; it fails only when OpenSSL itself is broken.
  if (EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != out.size()) {
    throw std::runtime_error("EVP_Digest(SHA-256) failed");
  }
  return out;
}

std::string to_hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High nibble first, so 0xAF becomes "af".
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0f]);
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  const Sha256Digest digest = sha256(data);
  return to_hex(digest.data(), digest.size());
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("EVP_DigestInit(SHA-256) failed");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) {
    throw std::runtime_error("EVP_DigestUpdate(SHA-256) failed");
  }
}

// Finalizing ends the context's use: nothing here initializes it again, so one object gives one
// digest and takes no update afterwards.
Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &length) != 1 || length != out.size()) {
    throw std::runtime_error("EVP_DigestFinal(SHA-256) failed");
  }
  return out;
}

}  // namespace orvane
