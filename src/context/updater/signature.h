#pragma once
// The update-signing key and the minisign check of a downloaded update against it.
#include <array>
#include <string_view>

#include "bundle/manifest.h"
#include "util/result.h"

namespace tevra::updater {

struct UpdateKey {
  std::array<unsigned char, 8> key_id{};
  bundle::PublicKey key{};
};

// The configured key: base64 of a minisign public-key file, the file's text, or its key line.
[[nodiscard]] Result<UpdateKey> parse_update_key(std::string_view configured);

// `signature`: the minisign signature file of `bytes`, in base64 or as its text. It must be made
// by this key (same key id), and both its signature and its global signature must verify.
[[nodiscard]] Status verify_update_signature(const UpdateKey& key, std::string_view bytes, std::string_view signature);

}  // namespace tevra::updater
