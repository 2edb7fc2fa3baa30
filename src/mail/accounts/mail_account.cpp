#include "mail/accounts/mail_account.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "util/text.h"

namespace tevra {

std::string normalize_address(std::string_view address) {
  if (!is_valid_utf8(address)) {
    std::string out(address);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  auto trimmed = trim_unicode_whitespace(address);
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<int32_t>(trimmed.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace tevra
