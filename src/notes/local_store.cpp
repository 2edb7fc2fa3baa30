/*
 * Passes the page's values through canonical_json both when storing and when reading, so older
 * unsorted values also come back sorted.
 */
#include "notes/local_store.h"

#include "notes/stored_json.h"

namespace tevra {

Result<Json> local_store_get(KvStore& store, std::string_view ns, std::string_view key) {
  auto value = read_local_store_value(store, ns, key);
  if (!value) return fail(value.error());
  // A missing key and a stored null therefore look the same to the caller.
  if (!*value) return Json(nullptr);
  return canonical_json(**value);
}

Status local_store_set(KvStore& store, std::string_view ns, std::string_view key, const Json& value) {
  return kv_store_write_json(store, "notes_meta", local_store_key(ns, key), canonical_json(value));
}

Status local_store_remove(KvStore& store, std::string_view ns, std::string_view key) {
  return remove_local_store_value(store, ns, key);
}

}  // namespace tevra
