/*
 * Builds a display name for the computer from the first usable source, then cleans and shortens
 * it.
 */
#include "di_runner/device.h"

#include <unicode/utf8.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "util/text.h"

namespace tevra {

namespace {

std::optional<std::string> valid_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string machine_name() {
  std::string raw;
  if (auto v = valid_env("COMPUTERNAME")) {
    raw = *v;
  } else if (auto h = valid_env("HOSTNAME")) {
    raw = *h;
  } else {
    // gethostname may leave a shortened name without a terminator; the last byte is kept out of
    // its reach and stays zero.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && is_valid_utf8(host)) raw = host;
  }
  const std::string_view trimmed = trim_unicode_whitespace(raw);
  std::string kept;
  const auto* s = reinterpret_cast<const uint8_t*>(trimmed.data());
  const auto n = static_cast<int32_t>(trimmed.size());
  int32_t i = 0;
  int count = 0;
  while (i < n && count < 60) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    // Dropped characters don't count towards the 60.
    if (c < 0 || is_control(static_cast<char32_t>(c))) continue;
    kept.append(trimmed.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    ++count;
  }
  // Trimmed again, since dropping a control character or cutting at 60 can leave white space at an
  // edge.
  std::string name(trim_unicode_whitespace(kept));
  return name.empty() ? "This computer" : name;
}

}  // namespace tevra
