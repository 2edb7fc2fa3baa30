#include "mail/mime/safe_name.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "util/text.h"

namespace tevra::mime {

namespace {

// Marks that reorder what follows them (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069): a
// name like "invoice" U+202E "fdp.exe" would show as "invoiceexe.pdf" and hide what it is.
bool is_direction_control(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL) != 0; }

// Invalid sequences replaced, controls and direction marks dropped, so the rest of the rules read
// whole characters and the name shows as what it is.
std::string printable_text(std::string_view name) {
  const std::string text = utf8_lossy(name);
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < n) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    if (is_control(static_cast<char32_t>(c)) || is_direction_control(c)) continue;
    out.append(text, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
  }
  return out;
}

std::string_view without_leading_dots(std::string_view name) {
  while (true) {
    name = trim_unicode_whitespace(name);
    if (name.empty() || name.front() != '.') return name;
    while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  }
}

std::string cut_to_limit(std::string_view name) {
  if (name.size() <= kMaxAttachmentNameBytes) return std::string(name);
  std::string_view extension;
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos && name.size() - dot <= 32)
    extension = name.substr(dot);
  std::string out(utf8_prefix(name.substr(0, name.size() - extension.size()),
                              kMaxAttachmentNameBytes - extension.size()));
  out += extension;
  return out;
}

}  // namespace

std::string safe_attachment_name(std::string_view name, std::string_view fallback) {
  const std::string text = printable_text(name);
  std::string_view base = text;
  if (const auto separator = base.find_last_of("/\\"); separator != std::string_view::npos)
    base.remove_prefix(separator + 1);
  base = without_leading_dots(base);
  if (base.empty()) return std::string(fallback);
  return cut_to_limit(base);
}

std::string default_attachment_name(std::string_view mime) {
  const auto slash = mime.rfind('/');
  return "attachment." + std::string(slash == std::string_view::npos ? mime : mime.substr(slash + 1));
}

}  // namespace tevra::mime
