/*
 * Reads minisign key and signature files and checks a download against them. file_text brings both
 * kinds of file to plain text, lines_of and base64 reach the binary records inside, and the record
 * sizes are checked before bytes are copied or compared. verify_update_signature needs the
 * UpdateKey that parse_update_key returns, and leaves the cryptographic check to
 * bundle::verify_signature.
 */
#include "context/updater/signature.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace tevra::updater {
namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::optional<std::string> base64(std::string_view text) {
  if (sodium_init() < 0) return std::nullopt;
  std::string out(text.size(), '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, sodium_base642bin stops at the first foreign character and still
  // succeeds, so the comparison with the end of the text is what refuses trailing characters.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// The views point into text, which must outlive them. "a\r\nb\n" gives "a" and "b": a final
// newline adds no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// A signature or key file given as base64 of its text: decoded; a text as it is.
std::string file_text(std::string_view given, std::string_view first_line_prefix) {
  given = trim(given);
  if (given.starts_with(first_line_prefix)) return std::string(given);
  // A bare key line is valid base64 too, but doesn't decode to the comment prefix, so it falls
  // through and is returned unchanged.
  if (auto decoded = base64(given); decoded && trim(*decoded).starts_with(first_line_prefix)) return *decoded;
  return std::string(given);
}

}  // namespace

Result<UpdateKey> parse_update_key(std::string_view configured) {
  if (trim(configured).empty()) return fail("no update signing key is configured");
  const std::string text = file_text(configured, "untrusted comment:");
  auto lines = lines_of(trim(text));
  // Taking the last line serves both a whole key file and a lone key line.
  std::string_view key_line = lines.empty() ? std::string_view() : trim(lines.back());
  auto bytes = base64(key_line);
  // "Ed", the 8-byte key id, the 32 key bytes.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return fail("the update signing key is not a minisign public key");
  }
  UpdateKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

Status verify_update_signature(const UpdateKey& key, std::string_view bytes, std::string_view signature) {
  const std::string text = file_text(signature, "untrusted comment:");
  if (!std::string_view(text).starts_with("untrusted comment:")) return fail("the signature is not a minisign signature");
  auto lines = lines_of(text);
  auto sig = lines.size() >= 2 ? base64(trim(lines[1])) : std::nullopt;
  // "Ed" or "ED" (signed hash), the 8-byte key id, the 64 signature bytes.
  if (!sig || sig->size() != 74 || (*sig)[0] != 'E' || ((*sig)[1] != 'd' && (*sig)[1] != 'D')) {
    return fail("the signature is not a minisign signature");
  }
  // Comparing ids first gives a clearer error for a wrong key; an equal id proves nothing until
  // the signature itself verifies.
  if (std::memcmp(key.key_id.data(), sig->data() + 2, key.key_id.size()) != 0) {
    return fail("the signature was made with another key");
  }
  if (!bundle::verify_signature(key.key, bytes, text)) return fail("the signature does not match the download");
  return {};
}

}  // namespace tevra::updater
