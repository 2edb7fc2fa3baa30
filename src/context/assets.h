#pragma once
// The built-in web assets: the web app's build compiled into the program, each file one Brotli
// stream, keyed by its path below the build folder ("/index.html"), sorted by key.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tevra::context {

struct AssetEntry {
  std::string_view key;  // "/" + path, case-sensitive
  const unsigned char* data;
  std::size_t size;
};

struct BuiltinAssets {
  std::span<const AssetEntry> entries;  // sorted by key (byte order)
};

// The table generated from the web build at build time.
[[nodiscard]] const BuiltinAssets& builtin_assets();

// "/" + the path's components: "\" separates like "/", empty and "." components drop, ".." stays.
[[nodiscard]] std::string normalize_asset_key(std::string_view path);

// The entry's bytes, decompressed; none when the key is absent or its stream does not decode.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> builtin_asset_get(const BuiltinAssets& assets,
                                                                         std::string_view key);

// Decompresses one Brotli stream; none when it does not decode.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const unsigned char> data);

struct Asset {
  std::vector<std::uint8_t> bytes;
  std::string mime_type;
};

// The path lookup with its fallbacks (path, path.html, path/index.html, index.html); the MIME
// type follows the requested path, not the key that answered.
[[nodiscard]] std::optional<Asset> lookup_builtin_asset(const BuiltinAssets& assets, std::string_view path);

// Every key without its leading "/" (the paths the built-in build has).
[[nodiscard]] std::vector<std::string> builtin_asset_paths(const BuiltinAssets& assets);

// The content type of a file: its leading bytes first (unless the name ends ".svg"), then its extension.
[[nodiscard]] std::string bundle_mime_type(std::span<const std::uint8_t> bytes, std::string_view path);

// Percent-decodes; byte sequences that are not UTF-8 become U+FFFD.
[[nodiscard]] std::string percent_decode_lossy(std::string_view text);

}  // namespace tevra::context
