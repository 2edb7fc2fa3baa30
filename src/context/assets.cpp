/*
 * Finds the built-in asset for a requested path and unpacks it. lookup_builtin_asset decodes the
 * path, tries several candidate names and turns each into a key, which builtin_asset_get looks up
 * and decompresses with Brotli. This rests on two rules for the table: entries are sorted by key,
 * and keys have the leading slash that normalize_asset_key gives.
 */
#include "context/assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace tevra::context {

// Splits at both kinds of slash and drops empty and "." parts, so "a\.//b" becomes "/a/b". A ".."
// part is kept as it is, and a path with no parts gives "/".
std::string normalize_asset_key(std::string_view path) {
  std::string key;
  std::size_t i = 0;
  // The end position is allowed: there the part is empty and adds nothing, and i then moves past
  // the end.
  while (i <= path.size()) {
    std::size_t j = path.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") {
      key += '/';
      key.append(part);
    }
    i = j + 1;
  }
  return key.empty() ? "/" : key;
}

// Returns nothing for corrupt or cut-off data, and for empty data too, since the decoder then
// still wants input.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const unsigned char> data) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(data.size());
  std::uint8_t window[4096];
  std::size_t offset = 0;
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  while (true) {
    std::size_t chunk = std::min<std::size_t>(4096, data.size() - offset);
    const std::uint8_t* next_in = data.data() + offset;
    std::size_t avail_in = chunk;
    // One slice of input can yield more than the 4096-byte window holds, so the window is emptied
    // into out until the decoder stops asking for room.
    do {
      std::uint8_t* next_out = window;
      std::size_t avail_out = sizeof window;
      r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      out.insert(out.end(), window, next_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // Advances only by the bytes the decoder took; avail_in holds what it left over.
    offset += chunk - avail_in;
    if (r != BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT || offset >= data.size()) break;
  }
  BrotliDecoderDestroyInstance(st);
  // Input that ran out before the stream's end leaves the result at NEEDS_MORE_INPUT, so partial
  // output is not returned.
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::optional<std::vector<std::uint8_t>> builtin_asset_get(const BuiltinAssets& assets, std::string_view key) {
  auto it = std::lower_bound(assets.entries.begin(), assets.entries.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  // The search gives the first key not less than the wanted one, which may be a different key,
  // hence the equality test.
  if (it == assets.entries.end() || it->key != key) return std::nullopt;
  return brotli_decompress({it->data, it->size});
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_sequence(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Reads the first byte unchecked, so s must not be empty; the loop in percent_decode_lossy
  // ensures that.
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t n;
  // Bounds for the second byte, narrowed after some lead bytes: E0 and F0 would otherwise allow
  // overlong forms, ED surrogates, and F4 values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) { n = 3; lo = 0xA0; }
  else if (c == 0xED) { n = 3; hi = 0x9F; }
  else if (c >= 0xE1 && c <= 0xEF) n = 3;
  else if (c == 0xF0) { n = 4; lo = 0x90; }
  else if (c == 0xF4) { n = 4; hi = 0x8F; }
  else if (c >= 0xF1 && c <= 0xF3) n = 4;
  else return 0;
  if (s.size() < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

std::string percent_decode_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must be present: "%41" gives 4 * 16 + 1 = 65, an "A", while a trailing "%4"
    // stays as written.
    if (text[i] == '%' && i + 2 < text.size()) {
      int h = hex_value(text[i + 1]), l = hex_value(text[i + 2]);
      if (h >= 0 && l >= 0) {
        bytes += static_cast<char>(h * 16 + l);
        // Together with the loop's own step this skips the whole escape. Decoded bytes are not
        // read again, so "%2541" becomes "%41" and no more.
        i += 2;
        continue;
      }
    }
    bytes += text[i];
  }
  std::string out;
  out.reserve(bytes.size());
  std::string_view rest = bytes;
  while (!rest.empty()) {
    std::size_t n = utf8_sequence(rest);
    if (n == 0) {
      // Writes U+FFFD and skips just one byte, so a cut-off sequence such as E2 82 gives two
      // replacement characters.
      out += "\xEF\xBF\xBD";
      rest.remove_prefix(1);
    } else {
      out.append(rest.substr(0, n));
      rest.remove_prefix(n);
    }
  }
  return out;
}

std::optional<Asset> lookup_builtin_asset(const BuiltinAssets& assets, std::string_view path) {
  // Takes off one slash only: "/docs/" is looked up as "docs", and "/" becomes empty and so the
  // start page.
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string p = percent_decode_lossy(path);
  if (p.empty()) {
    p = "index.html";
  } else if (p.front() == '/') {
    p.erase(0, 1);
  }
  // Order decides which asset wins: "/about" tries about, about.html, about/index.html and at last
  // the main index.html, which therefore answers unknown paths.
  for (const std::string& candidate : {p, p + ".html", p + "/index.html", std::string("index.html")}) {
    if (auto bytes = builtin_asset_get(assets, normalize_asset_key(candidate))) {
      // The type is worked out from the requested path, not the candidate that matched, and before
      // the bytes are moved away below.
      std::string mime = bundle_mime_type(*bytes, p);
      return Asset{std::move(*bytes), std::move(mime)};
    }
  }
  return std::nullopt;
}

std::vector<std::string> builtin_asset_paths(const BuiltinAssets& assets) {
  std::vector<std::string> out;
  out.reserve(assets.entries.size());
  // Drops the leading slash; a key must not be empty, or substr could leave nothing to drop and an
  // empty one yields no path.
  for (const auto& e : assets.entries) out.emplace_back(e.key.substr(1));
  return out;
}

}  // namespace tevra::context
