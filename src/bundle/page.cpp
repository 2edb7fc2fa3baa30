#include "bundle/page.h"

#include <optional>
#include <string>

#include "bundle/resolver.h"
#include "util/text.h"

namespace tevra::bundle {

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A cut-short or non-hexadecimal escape, or bytes that aren't UTF-8, give nothing.
std::optional<std::string> percent_decode_strict(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int h = hex(s[i + 1]), l = hex(s[i + 2]);
    if (h < 0 || l < 0) return std::nullopt;
    out += static_cast<char>(h * 16 + l);
    i += 2;
  }
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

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
      std::string mime = context::bundle_mime_type(asset.bytes, asset.file.string());
      return ok(std::move(mime), std::move(asset.bytes), scheme);
    }
  }
  return not_found;
}

}  // namespace tevra::bundle
