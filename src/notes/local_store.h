#pragma once
// The page's own namespaced values in "notes_meta", kept as canonical JSON (members sorted).
#include <string_view>

#include "kv_store/kv_store.h"
#include "util/json.h"
#include "util/result.h"

namespace tevra {

// The stored value, or null when nothing is stored.
[[nodiscard]] Result<Json> local_store_get(KvStore& store, std::string_view ns, std::string_view key);
[[nodiscard]] Status local_store_set(KvStore& store, std::string_view ns, std::string_view key, const Json& value);
[[nodiscard]] Status local_store_remove(KvStore& store, std::string_view ns, std::string_view key);

}  // namespace tevra
