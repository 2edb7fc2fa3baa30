// The update-signing key and the minisign check of a download, with keys made by the test.
#include <gtest/gtest.h>

#include <sodium.h>

#include "context/updater/signature.h"
#include "peers/bundle_fake.h"

namespace tevra::updater {
namespace {

// sodium counts a terminating NUL in the encoded length, so the buffer is one longer than the
// text: 3 bytes need 5 places and give 4 characters.
std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// A minisign key file is a comment line followed by the base64 key line. The id in the comment is
// the key id bytes 1 to 8 written from last to first.
std::string key_file(const test::SigningKey& key) {
  return "untrusted comment: minisign public key 0807060504030201\n" + key.minisign_public_line() + "\n";
}

// The signature's second line with one byte of the key id changed.
std::string with_other_key_id(const std::string& sig_text) {
  // Finds the base64 line between the first and second newline. Everything around it is copied
  // back as it was, so the signature text differs in this line alone.
  auto first = sig_text.find('\n') + 1;
  auto end = sig_text.find('\n', first);
  std::string line = sig_text.substr(first, end - first);
  // A decoded minisign signature is 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the
  // signature.
  unsigned char raw[74];
  size_t len = 0;
  sodium_base642bin(raw, sizeof raw, line.data(), line.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
  // Index 2 is the first byte of the key id. An earlier index would change the algorithm mark and
  // lead to a different refusal.
  raw[2] ^= 0xff;
  return sig_text.substr(0, first) + b64(std::string_view(reinterpret_cast<char*>(raw), len)) + sig_text.substr(end);
}

// The key may be configured as the whole file in base64, as the file's text, or as its key line
// alone, and the three give the same key and id. Blank text counts as no key at all, which has its
// own error.
TEST(UpdateSignature, KeyIsReadInItsConfiguredForms) {
  const auto key = test::SigningKey::generate();
  for (const std::string& form : {b64(key_file(key)), key_file(key), key.minisign_public_line()}) {
    auto parsed = parse_update_key(form);
    ASSERT_TRUE(parsed) << form << ": " << parsed.error();
    EXPECT_EQ(parsed->key, key.public_key);
    EXPECT_EQ(parsed->key_id, (std::array<unsigned char, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  }
  EXPECT_EQ(parse_update_key("").error(), "no update signing key is configured");
  EXPECT_EQ(parse_update_key("  \n").error(), "no update signing key is configured");
  // A bare Ed25519 key (the bundle key's form) has no minisign key id.
  EXPECT_EQ(parse_update_key(b64(std::string(32, 'k'))).error(), "the update signing key is not a minisign public key");
  EXPECT_EQ(parse_update_key("not base64!").error(), "the update signing key is not a minisign public key");
}

TEST(UpdateSignature, AcceptsOnlyTheKeysMinisignSignatureOfTheseBytes) {
  const auto key = test::SigningKey::generate();
  const auto other = test::SigningKey::generate();
  const auto parsed = *parse_update_key(b64(key_file(key)));
  const std::string bytes = "#!/bin/sh\necho 2.0.0\n";
  // The second argument switches between two signature forms, and verification accepts both. The
  // signature may also be passed as plain text or in base64.
  const std::string hashed = key.minisign(bytes, true, "timestamp:1 file:Tevra.AppImage");
  const std::string legacy = key.minisign(bytes, false);

  EXPECT_TRUE(verify_update_signature(parsed, bytes, b64(hashed)));
  EXPECT_TRUE(verify_update_signature(parsed, bytes, hashed));
  EXPECT_TRUE(verify_update_signature(parsed, bytes, b64(legacy)));

  std::string comment_changed = hashed;
  // Replaces 11 characters by 11, so only one digit changes. The signature over the download still
  // fits, but minisign also signs this comment, and the check has to fail on it.
  comment_changed.replace(comment_changed.find("timestamp:1"), 11, "timestamp:2");
  // A differing key id is reported as another key. A key that carries the same id gets past that
  // comparison and fails on the signature itself, which gives the other text. Input that cannot be
  // read as a minisign signature has a third one.
  const struct {
    const char* name;
    std::string bytes;
    std::string signature;
    const char* error;
  } cases[] = {
      {"another byte", bytes + "x", b64(hashed), "the signature does not match the download"},
      {"cut short", bytes.substr(0, 10), b64(hashed), "the signature does not match the download"},
      {"another key, same id", bytes, b64(other.minisign(bytes, true)), "the signature does not match the download"},
      {"trusted comment changed", bytes, b64(comment_changed), "the signature does not match the download"},
      {"another key id", bytes, b64(with_other_key_id(hashed)), "the signature was made with another key"},
      {"bare Ed25519 signature", bytes, key.sign(bytes), "the signature is not a minisign signature"},
      {"empty", bytes, "", "the signature is not a minisign signature"},
      {"comment only", bytes, b64("untrusted comment: x\n"), "the signature is not a minisign signature"},
  };
  for (const auto& c : cases) {
    auto r = verify_update_signature(parsed, c.bytes, c.signature);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace tevra::updater
