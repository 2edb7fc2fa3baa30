#pragma once
// Reading the JSON records kept in the key-value store. Each record is read strictly, and every
// message about a stored value carries " at line L column C"; a table walk sets an unreadable value
// apart instead of failing on it, so one damaged row never hides the others.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kv_store/kv_store.h"
#include "util/json.h"
#include "util/json_read.h"
#include "util/result.h"

namespace tevra {

// A record reader's message about a parsed stored value, with the position of the value's end.
[[nodiscard]] std::string with_stored_position(std::string_view message, const Json& value);

// One stored value's text read with `reader` (Result<T>(const Json&)): the record, or the message
// of the JSON reader or of `reader`, with the position of the fault.
template <class T, class Reader>
[[nodiscard]] Result<T> read_stored_text(std::string_view text, Reader&& reader) {
  const Json value = TRY(parse_json(text));
  auto r = reader(value);
  if (!r) return fail(with_stored_position(r.error(), value));
  return std::move(*r);
}

// The one stderr line for a stored row that was passed over: "[area] <table> row "<id>" unreadable,
// skipped: <cause>". The id is quoted, so no stored key can forge a line.
void log_skipped_row(std::string_view area, std::string_view table, std::string_view id, std::string_view cause);

// Reads every value of `table` in key order with `reader`. A value that is not JSON or does not read
// is skipped with one `log_skipped_row` line under `area`; only a table that can't be read (the
// transaction, the table or the walk fails) fails the call. Each value is parsed, read and dropped in
// turn, so a large table never holds its parsed values all at once.
template <class T, class Reader>
[[nodiscard]] Result<std::vector<T>> read_stored_records(KvStore& store, std::string_view area, std::string_view table,
                                                         Reader&& reader) {
  std::vector<T> out;
  TRY(kv_store_visit_text(store, table, [&](std::string_view key, std::string_view text) -> Status {
    auto r = read_stored_text<T>(text, reader);
    if (r) out.push_back(std::move(*r));
    else log_skipped_row(area, table, key, r.error());
    return {};
  }));
  return out;
}

// One stored value read with `reader`; nullopt when the key is absent.
template <class T, class Reader>
[[nodiscard]] Result<std::optional<T>> read_stored_record(KvStore& store, std::string_view table, std::string_view key,
                                                          Reader&& reader) {
  auto value = kv_store_read_json(store, table, key);
  if (!value) return fail(value.error());  // the store answers in the reader's wording
  if (!*value) return std::optional<T>{};
  auto r = reader(**value);
  if (!r) return fail(with_stored_position(r.error(), **value));
  return std::optional<T>(std::move(*r));
}

// A copy of `value` with the members of every object in ascending byte order of their names.
[[nodiscard]] Json canonical_json(const Json& value);

}  // namespace tevra
