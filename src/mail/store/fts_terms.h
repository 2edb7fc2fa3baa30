#pragma once
// The words of the full-text index that begin with a given prefix, read from
// the index's own term pages without touching any word's list of messages.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/store/error.h"

namespace tevra {

// Every distinct indexed word that begins with `prefix` (already in the
// index's folded form: lower case, no diacritics), in byte order. None when
// there are more than `max_terms` of them or when a page is not laid out as
// expected; the caller then lets the full-text engine expand the prefix.
// Words left behind by deleted messages may be listed; a word of a live row
// never is missed.
[[nodiscard]] StoreResult<std::optional<std::vector<std::string>>> fts_words_with_prefix(sqlite::Connection& conn,
                                                                                         std::string_view prefix,
                                                                                         std::size_t max_terms);

}  // namespace tevra
