/*
 * Maps a request path to one built-in asset and wraps it in a response. The path is decoded,
 * stripped of one slash at each end and checked before any lookup. A path with no asset is then
 * either a missing file, answered with 404, or a client-side route, answered with index.html; its
 * extension decides which.
 */
#include "context/page_serving.h"

#include <algorithm>
#include <optional>

#include "util/text.h"

namespace tevra::context {
namespace {

// Entries must be lowercase: extension_of lowercases what it finds, and the comparison is exact.
constexpr std::string_view kServedExtensions[] = {
    "js",  "mjs", "cjs", "css",  "map",  "json", "webmanifest", "html", "htm",  "txt", "xml",
    "ico", "png", "jpg", "jpeg", "gif",  "webp", "avif",        "svg",  "woff", "woff2", "ttf",
    "otf", "eot", "wasm", "mp3", "mp4",  "webm", "wav",         "ogg",  "pdf",  "md"};

bool path_is_clean(std::string_view p) {
  // The explicit length 3 keeps the NUL in the set of refused characters; without it the literal
  // would end there.
  if (p.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  std::size_t i = 0;
  // Running up to i == size lets a trailing slash produce a last, empty segment, so "a/" is
  // refused.
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    auto seg = p.substr(i, j - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return true;
}

std::optional<std::string> extension_of(std::string_view p) {
  auto slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  auto dot = name.rfind('.');
  // A leading dot starts a name, not an extension: ".env" has none, while "LOGO.PNG" gives "png".
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
  return ext;
}

// The binary search relies on the entries being sorted by key in byte order. It calls the
// comparator with entry and key in either order, hence the two branches.
bool known_key(const BuiltinAssets& assets, std::string_view path) {
  const std::string key = "/" + std::string(path);
  return std::binary_search(assets.entries.begin(), assets.entries.end(), key,
                            [](const auto& a, const auto& b) {
                              if constexpr (std::is_same_v<std::decay_t<decltype(a)>, AssetEntry>) {
                                return a.key < std::string_view(b);
                              } else {
                                return std::string_view(a) < b.key;
                              }
                            });
}

}  // namespace

bool is_served_extension(std::string_view ext) {
  return std::find(std::begin(kServedExtensions), std::end(kServedExtensions), ext) != std::end(kServedExtensions);
}

PageResponse serve_page_request(const BuiltinAssets& assets, std::string_view uri_path, std::string_view scheme) {
  PageResponse not_found;
  // Decoding comes before the checks, so that an encoded ".." or "/" is judged as the character it
  // stands for.
  auto decoded = percent_decode_strict(uri_path);
  if (!decoded) return not_found;
  std::string_view p = *decoded;
  if (p.starts_with('/')) p.remove_prefix(1);
  if (p.ends_with('/')) p.remove_suffix(1);
  std::string path = p.empty() ? std::string("index.html") : std::string(p);
  if (!p.empty() && !path_is_clean(path)) return not_found;

  // No downloaded build is served yet, so every path resolves against the built-in keys: a
  // missing file with a listed extension is 404, any other missing path is a client-side route.
  if (!known_key(assets, path)) {
    // "app.js" is a missing file and gives 404; "settings" and "docs/v1.2" have no listed
    // extension and get the entry page.
    auto ext = extension_of(path);
    if (ext && is_served_extension(*ext)) return not_found;
    // Replacing the path also makes the content type that of index.html, since the lookup derives
    // it from the path it is given.
    path = "index.html";
    if (!known_key(assets, path)) return not_found;
  }
  auto asset = lookup_builtin_asset(assets, path);
  if (!asset) return not_found;

  PageResponse r;
  r.status = 200;
  r.headers.emplace_back("Content-Type", asset->mime_type);
  std::string allow_origin;
  if (scheme == "http") {
    allow_origin = "http://tevra.localhost";
  } else if (scheme == "https") {
    allow_origin = "https://tevra.localhost";
  } else {
    // The same text as kOwnOrigin in command_access.h.
    allow_origin = "tevra://localhost";
  }
  r.headers.emplace_back("Access-Control-Allow-Origin", std::move(allow_origin));
  r.body = std::move(asset->bytes);
  return r;
}

}  // namespace tevra::context
