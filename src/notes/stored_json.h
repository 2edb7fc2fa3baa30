#pragma once
// Strict reading of the JSON records kept in the key-value store: a table walk fails on the first
// value that does not read, and every message about a stored value carries " at line L column C".
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kv_store/kv_store.h"
#include "util/json.h"
#include "util/result.h"

namespace tevra {

// A record reader's message about a parsed stored value, with the position of the value's end.
[[nodiscard]] std::string with_stored_position(std::string_view message, const Json& value);

// Every (key, value) of a table in ascending key order; fails with the message of the first value
// (in key order) that is not JSON, after the values before it have been handed to `visit`.
struct StoredRows {
  std::vector<std::pair<std::string, Json>> rows;  // the readable values before the first unreadable one
  std::optional<std::string> error_after;          // the first unreadable value's message
};
[[nodiscard]] Result<StoredRows> read_stored_rows(KvStore& store, std::string_view table);

// Reads every value of `table` with `reader` (Result<T>(const Json&)); the first failure ends the walk.
template <class T, class Reader>
[[nodiscard]] Result<std::vector<T>> read_stored_records(KvStore& store, std::string_view table, Reader&& reader) {
  auto rows = read_stored_rows(store, table);
  if (!rows) return std::unexpected(rows.error());
  std::vector<T> out;
  out.reserve(rows->rows.size());
  for (const auto& [key, value] : rows->rows) {
    auto r = reader(value);
    if (!r) return fail(with_stored_position(r.error(), value));
    out.push_back(std::move(*r));
  }
  if (rows->error_after) return fail(*rows->error_after);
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
