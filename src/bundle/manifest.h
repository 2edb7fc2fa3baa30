#pragma once
// The signed manifest of a web-bundle build, the completion record written after unpacking, and
// the Ed25519 signature check over the manifest's exact bytes.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace tevra::bundle {

struct Manifest {
  std::uint32_t schema = 1;
  std::string kind;
  std::string channel;
  std::string version;
  std::uint64_t build = 0;
  std::string git_sha;
  std::uint32_t min_native_api = 0;
  std::string zip_sha256;
  std::uint64_t zip_size = 0;
};

// All nine keys required with their types, schema 1 and kind "tevra-ota-bundle"; else none.
[[nodiscard]] std::optional<Manifest> parse_bundle_manifest(std::string_view text);

struct BundleFile {
  std::string path;
  std::uint64_t size = 0;
  bool operator==(const BundleFile&) const = default;
};

struct CompletionRecord {
  std::uint64_t build = 0;
  std::vector<BundleFile> files;
};

[[nodiscard]] std::string completion_record_json(const CompletionRecord& record);
[[nodiscard]] Result<CompletionRecord> parse_completion_record(std::string_view text);

using PublicKey = std::array<unsigned char, 32>;

// A configured verification key: the base64 text of the 32 key bytes, or a minisign public key
// (its key line, or the whole file with its comment line). Minisign's key id is not needed here.
[[nodiscard]] std::optional<PublicKey> parse_public_key(std::string_view text);

// `signature_text`: standard base64 (canonical padding) of a 64-byte Ed25519 signature of
// `message`, ASCII white space around it allowed; or a minisign signature file made with the
// same key (both its signature and its global signature must verify).
[[nodiscard]] bool verify_signature(const PublicKey& key, std::string_view message, std::string_view signature_text);

// Lower-case hexadecimal SHA-256.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

}  // namespace tevra::bundle
