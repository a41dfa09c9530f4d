// The update signing check: a Minisign signature over the archive, made with
// the key whose public half is in the built-in configuration.
//
// Both texts arrive as standard Base64 (canonical padding) of the Minisign
// files: the public key (a comment line, then the key line) and the
// signature (untrusted comment, signature line, trusted comment, global
// signature). The Ed25519 signature covers the BLAKE2b-512 hash of the
// archive ("ED", pre-hashed) or the archive itself ("Ed", legacy); the
// global signature covers the signature and the trusted comment.
#pragma once

#include <string>
#include <string_view>

#include "common/status.h"

namespace orvane::update_state {

inline constexpr char kArchiveSize[] = "update_archive_size";
inline constexpr char kSignatureInvalid[] = "update_signature_invalid";
inline constexpr char kConfigInvalid[] = "update_config_invalid";
// An archive holds 1 to this many bytes.
inline constexpr std::size_t kArchiveLimit = 268435456;

// Nothing, "update_archive_size" (empty or over the cap) or
// "update_signature_invalid".
Status verify(std::string_view archive, std::string_view signature_text,
              std::string_view public_key_text);

// The `pubkey` text under plugins -> updater of a configuration text: a JSON
// string shorter than 4,096 bytes (an empty one included), else
// "update_config_invalid".
Result<std::string> public_key_of(std::string_view config_text);

// The key of the built-in configuration, as public_key_of reads it. A build
// without the test hooks refuses the test signing key ("update_config_invalid").
Result<std::string> public_key();

// Lower-case hexadecimal SHA-256.
std::string digest(std::string_view bytes);

}  // namespace orvane::update_state
