// Minisign keys and signatures made at test time with libsodium, in the
// file forms the minisign tool reads and writes.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.h"

namespace orvane::test_support {

class MinisignKey {
 public:
  MinisignKey() {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    crypto_sign_keypair(pk_.data(), sk_.data());
    randombytes_buf(key_id_.data(), key_id_.size());
  }

  // "untrusted comment: ...\n<Base64 of Ed, key id, key>\n"
  std::string public_key_file() const {
    std::vector<std::uint8_t> raw{'E', 'd'};
    raw.insert(raw.end(), key_id_.begin(), key_id_.end());
    raw.insert(raw.end(), pk_.begin(), pk_.end());
    return "untrusted comment: minisign public key\n" + b64(raw) + "\n";
  }
  std::string public_key_line() const {
    std::string file = public_key_file();
    return file.substr(file.find('\n') + 1, 56);
  }
  // The form the built-in configuration and the releases carry.
  std::string public_key_text() const { return b64(public_key_file()); }

  // A signature file; `prehashed` signs the BLAKE2b-512 hash ("ED"), else
  // the data itself ("Ed").
  std::string sign_file(std::string_view data, bool prehashed = true,
                        std::string_view trusted_comment = "timestamp:1 file:archive") const {
    std::vector<std::uint8_t> message(data.begin(), data.end());
    if (prehashed) {
      message.resize(crypto_generichash_BYTES_MAX);
      crypto_generichash(message.data(), message.size(), reinterpret_cast<const unsigned char*>(data.data()),
                         data.size(), nullptr, 0);
    }
    std::array<std::uint8_t, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk_.data());
    std::vector<std::uint8_t> raw{'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
    raw.insert(raw.end(), key_id_.begin(), key_id_.end());
    raw.insert(raw.end(), sig.begin(), sig.end());
    std::vector<std::uint8_t> global_message(sig.begin(), sig.end());
    global_message.insert(global_message.end(), trusted_comment.begin(), trusted_comment.end());
    std::array<std::uint8_t, crypto_sign_BYTES> global{};
    crypto_sign_detached(global.data(), nullptr, global_message.data(), global_message.size(), sk_.data());
    return "untrusted comment: signature from test key\n" + b64(raw) + "\ntrusted comment: " +
           std::string(trusted_comment) + "\n" + b64({global.begin(), global.end()}) + "\n";
  }
  std::string sign(std::string_view data, bool prehashed = true,
                   std::string_view trusted_comment = "timestamp:1 file:archive") const {
    return b64(sign_file(data, prehashed, trusted_comment));
  }
  // The same key with another id (a signature of one is refused by the other).
  void set_key_id(std::array<std::uint8_t, 8> id) { key_id_ = id; }

  static std::string b64(std::string_view text) {
    return base64::encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                          base64::Mode::Standard);
  }
  static std::string b64(const std::vector<std::uint8_t>& bytes) {
    return base64::encode(bytes, base64::Mode::Standard);
  }

 private:
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk_{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk_{};
  std::array<std::uint8_t, 8> key_id_{};
};

}  // namespace orvane::test_support
