// The update signature check against signatures made at test time, with the
// minisign tool as the second opinion on what a valid signature is.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "common/base64.h"
#include "minisign_signer.h"
#include "../test_support.h"
#include "update/updater.h"
#include "shell/config.h"
#include "update/signature.h"

namespace orvane::update_state {
namespace {

using test_support::MinisignKey;

// Signs data with keys made during the test and checks which signatures verify accepts, partly
// side by side with the minisign command. A signature has two layers: verify takes the whole
// signature file as Base64 text, while minisign reads the file itself. The encoded and decoded
// helpers move between the two, so a test can edit one line and wrap the file again. The remaining
// tests read the public key from configuration text and switch the process-wide test hooks that
// decide whether the test key is accepted.
std::string decoded(const std::string& b64) {
  auto bytes = base64::decode(b64, base64::Mode::Standard);
  return {bytes->begin(), bytes->end()};
}
std::string encoded(const std::string& text) { return MinisignKey::b64(text); }

// The temporary stream closes at the end of the statement, so the bytes are in the file before a
// command started afterwards reads it.
void write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Exit status of `minisign -V` on the data and signature file with the key.
int minisign_verifies(const test_support::TempDir& dir, const MinisignKey& key, const std::string& data,
                      const std::string& signature_file) {
  write(dir.path() / "data", data);
  write(dir.path() / "data.minisig", signature_file);
  std::string command = "minisign -q -V -P " + key.public_key_line() + " -m '" +
                        (dir.path() / "data").string() + "' -x '" + (dir.path() / "data.minisig").string() +
                        "' >/dev/null 2>&1";
  // This is the raw result of std::system, so callers may only compare it with 0. A missing
  // minisign tool also gives a nonzero value and fails the rows that expect a valid signature.
  return std::system(command.c_str());
}

TEST(UpdateSignature, AgreesWithMinisignOnGoodAndBadSignatures) {
  test_support::TempDir dir;
  MinisignKey key, other;
  const std::string archive = "archive bytes \x01\x02";
  struct Case {
    const char* name;
    std::string data;
    std::string signature_file;
    const MinisignKey* verify_with;
    bool valid;
  };
  std::string flipped = archive;
  // Changes one bit of the fourth byte, turning "h" into "i"; the length stays the same.
  flipped[3] ^= 0x01;
  std::string edited = key.sign_file(archive);
  // Only the trusted comment changes and the archive stays as signed, so the refusal has to come
  // from the signature that covers the comment.
  edited.replace(edited.find("timestamp:1"), 11, "timestamp:2");
  const Case cases[] = {
      {"pre-hashed ED", archive, key.sign_file(archive, true), &key, true},
      {"legacy Ed", archive, key.sign_file(archive, false), &key, true},
      {"flipped byte", flipped, key.sign_file(archive), &key, false},
      {"edited trusted comment", archive, edited, &key, false},
      {"other key", archive, key.sign_file(archive), &other, false},
      {"CRLF lines", archive, [&] {
         std::string s = key.sign_file(archive);
         // After the insertion the line feed sits at at + 1, so the search goes on from at + 2.
         // With a line feed at 5, the carriage return takes 5, the line feed moves to 6 and the
         // search resumes at 7; starting at 6 would find the same line feed forever.
         for (std::size_t at = s.find('\n'); at != std::string::npos; at = s.find('\n', at + 2)) s.insert(at, "\r");
         return s;
       }(), &key, true},
  };
  for (const Case& c : cases) {
    Status ours = verify(c.data, encoded(c.signature_file), c.verify_with->public_key_text());
    EXPECT_EQ(ours.ok(), c.valid) << c.name << ": " << ours.code();
    if (!c.valid) {
      // Every refusal in this table must give the same code, whatever was altered.
      EXPECT_EQ(ours.code(), kSignatureInvalid) << c.name;
    }
    EXPECT_EQ(minisign_verifies(dir, *c.verify_with, c.data, c.signature_file) == 0, c.valid) << c.name;
  }
}

TEST(UpdateSignature, RefusesMalformedTextsAndSizes) {
  MinisignKey key;
  const std::string archive = "data";
  const std::string sig = key.sign(archive);
  const std::string pub = key.public_key_text();
  // The untouched inputs pass, so each refusal below is due to the one piece it changes.
  EXPECT_TRUE(verify(archive, sig, pub).ok());
  // The signature is made for the empty data, yet the size is what gets reported.
  EXPECT_EQ(verify("", key.sign(""), pub).code(), kArchiveSize);
  EXPECT_EQ(verify(archive, "not base64!", pub).code(), kSignatureInvalid);
  EXPECT_EQ(verify(archive, sig.substr(0, sig.size() - 1), pub).code(), kSignatureInvalid);
  EXPECT_EQ(verify(archive, sig, "").code(), kSignatureInvalid);
  EXPECT_EQ(verify(archive, sig, pub + "=").code(), kSignatureInvalid);
  // A signature whose key id is not the key's, though made by the key.
  MinisignKey renamed = key;
  // Only the copy's id changes; pub still comes from the original key.
  renamed.set_key_id({1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(verify(archive, renamed.sign(archive), pub).code(), kSignatureInvalid);
  // The files' shapes: a missing trusted comment line, an unknown kind.
  std::string file = decoded(sig);
  std::string no_trusted = file;
  // The 17 characters are the length of "trusted comment: ". The line itself stays, so the number
  // of lines does not change.
  no_trusted.replace(no_trusted.find("trusted comment: "), 17, "comment: ");
  EXPECT_EQ(verify(archive, encoded(no_trusted), pub).code(), kSignatureInvalid);
  std::string not_utf8 = file;
  not_utf8.insert(not_utf8.find("signature from"), "\xff");
  EXPECT_EQ(verify(archive, encoded(not_utf8), pub).code(), kSignatureInvalid);
}

TEST(UpdateSignature, PublicKeyFromConfigurationText) {
  struct Case {
    const char* text;
    const char* expected;  // nullptr: "update_config_invalid"
  };
  // The table keeps only pointers into these two kinds of text, so the long one needs a named
  // string that lives through the loop. A key of 4096 characters is refused, one of 4095 accepted.
  const std::string long_key = R"({"plugins":{"updater":{"pubkey":")" + std::string(4096, 'A') + R"("}}})";
  const std::string just_short = R"({"plugins":{"updater":{"pubkey":")" + std::string(4095, 'A') + R"("}}})";
  const Case cases[] = {
      {R"({"plugins":{"updater":{"pubkey":"abc"}}})", "abc"},
      {R"({"plugins":{"updater":{"pubkey":""}}})", ""},
      {R"({"plugins":{"updater":{"pubkey":5}}})", nullptr},
      {R"({"plugins":{"updater":{}}})", nullptr},
      {R"({"plugins":{}})", nullptr},
      {"not json", nullptr},
      {long_key.c_str(), nullptr},
  };
  for (const Case& c : cases) {
    auto key = public_key_of(c.text);
    // An empty expected text is not nullptr: an empty key counts as read successfully here.
    if (c.expected) {
      ASSERT_TRUE(key.ok()) << c.text;
      EXPECT_EQ(*key, c.expected);
    } else {
      EXPECT_EQ(key.code(), kConfigInvalid) << c.text;
    }
  }
  EXPECT_EQ(public_key_of(just_short)->size(), 4095u);
  // The digest is SHA-256 written as lower-case hexadecimal.
  EXPECT_EQ(digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace orvane::update_state

namespace orvane::update_state {
namespace {

TEST(UpdateSignature, OnlyTestBuildsAcceptTheTestKey) {
  // The default build setting puts the test key into the configuration.
  auto configured = public_key_of(shell::builtin_config_text());
  ASSERT_TRUE(configured.ok());
  ASSERT_EQ(*configured, platform::updater::test_public_key());
  platform::updater::set_test_hooks(false);
  // The configuration still holds the same key; with the hooks off, public_key refuses it.
  EXPECT_EQ(public_key().code(), kConfigInvalid);
  platform::updater::set_test_hooks(true);
  EXPECT_EQ(public_key().value(), *configured);
  // The setting outlives this test, so it is switched off again for those that run later in the
  // process.
  platform::updater::set_test_hooks(false);
}

}  // namespace
}  // namespace orvane::update_state
