/*
 * Lowercases through ICU's UTF-16 string and encodes the result back, so its byte length may
 * differ from the input's.
 */
#include "util/text_case.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace tevra {

std::string to_lower_unicode(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace tevra
