/*
 * Turns one request path into a response: the path is percent-decoded, loses one slash at each end
 * and goes to resolve_page_asset, whose kind then picks the answer. Site files arrive already
 * read, while built-in assets are looked up here under the path the resolver chose. Headers are
 * added in ok alone, so the other answers carry none.
 */
#include "bundle/page.h"

#include <optional>
#include <string>

#include "bundle/resolver.h"
#include "util/text.h"

namespace tevra::bundle {

namespace {

std::string allow_origin(std::string_view scheme) {
  if (scheme == "http") return "http://tevra.localhost";
  if (scheme == "https") return "https://tevra.localhost";
  return "tevra://localhost";
}

context::PageResponse ok(std::string mime, std::vector<std::uint8_t> body, std::string_view scheme) {
  context::PageResponse r;
  r.status = 200;
  r.headers.emplace_back("Content-Type", std::move(mime));
  r.headers.emplace_back("Access-Control-Allow-Origin", allow_origin(scheme));
  r.body = std::move(body);
  return r;
}

}  // namespace

context::PageResponse serve_bundle_request(BundleHost& host, const context::BuiltinAssets& assets,
                                           std::string_view uri_path, std::string_view scheme) {
  context::PageResponse not_found;
  auto decoded = percent_decode_strict(uri_path);
  if (!decoded) return not_found;
  std::string_view p = *decoded;
  // "/" ends up empty and becomes "index.html". Only one slash goes from each end, so "//a" leaves
  // "/a", whose empty first segment the resolver rejects.
  if (p.starts_with('/')) p.remove_prefix(1);
  if (p.ends_with('/')) p.remove_suffix(1);
  const std::string path = p.empty() ? std::string("index.html") : std::string(p);
  PageAsset asset = resolve_page_asset(host, path);
  switch (asset.kind) {
    case PageAsset::Kind::NotFound: return not_found;
    case PageAsset::Kind::ReadFailed: {
      context::PageResponse failed;
      failed.status = 500;
      return failed;
    }
    case PageAsset::Kind::BuiltIn: {
      auto builtin = context::lookup_builtin_asset(assets, asset.builtin_path);
      if (!builtin) return not_found;
      return ok(std::move(builtin->mime_type), std::move(builtin->bytes), scheme);
    }
    case PageAsset::Kind::File: {
      // The type is worked out before the bytes are moved into the response.
      std::string mime = context::bundle_mime_type(asset.bytes, asset.file.string());
      return ok(std::move(mime), std::move(asset.bytes), scheme);
    }
  }
  return not_found;
}

}  // namespace tevra::bundle
