/*
 * Reads, writes and deletes text values by key in one SQLite table, and checks whether an account
 * id exists. Routines that take a store lock its reader or writer for the whole call; those that
 * take a connection run under a lock the caller already holds. Prefix reads and the age-based
 * delete turn the prefix into a key range, while the plain prefix delete compares leading bytes.
 * SQLite failures leave through TRY as the error of the result.
 */
#include "mail/store/kv.h"

namespace tevra {

namespace {
// The smallest text above every key that begins with the prefix, or none when
// no such bound exists (a prefix of 0xFF bytes only).
std::optional<std::string> range_bound(std::string_view prefix) {
  std::string bound(prefix);
  while (!bound.empty() && static_cast<unsigned char>(bound.back()) == 0xFF) bound.pop_back();
  if (bound.empty()) return std::nullopt;
  // Cannot wrap, as trailing 0xFF bytes are gone by now: "ab" gives "ac", and "a" followed by 0xFF
  // gives "b".
  bound.back() = static_cast<char>(static_cast<unsigned char>(bound.back()) + 1);
  return bound;
}
}  // namespace

StoreResult<std::optional<std::string>> kv_get(MailStore& store, std::string_view key) {
  auto conn = store.read();
  auto st = TRY(conn->cached("SELECT value FROM kv WHERE key = ?1"));
  st.bind(1, key);
  // No row is a normal answer and differs from a stored empty text, which comes back as a present
  // but empty string.
  if (!TRY(st.step())) return std::optional<std::string>{};
  return std::optional<std::string>(st.text(0));
}

StoreResult<void> kv_put(MailStore& store, std::string_view key, std::string_view value) {
  auto conn = store.write();
  auto st = TRY(conn->cached(
      "INSERT INTO kv (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
  st.bind(1, key).bind(2, value);
  TRY(st.run());
  return {};
}

StoreResult<void> kv_delete(MailStore& store, std::string_view key) {
  auto conn = store.write();
  auto st = TRY(conn->cached("DELETE FROM kv WHERE key = ?1"));
  st.bind(1, key);
  TRY(st.run());
  return {};
}

StoreResult<void> kv_delete_prefix(MailStore& store, std::string_view prefix) {
  auto conn = store.write();
  // substr/length count characters, so compare bytes through CAST AS BLOB: a
  // prefix ending inside a multi-byte sequence still matches byte for byte.
  auto st = TRY(conn->cached(
      "DELETE FROM kv WHERE substr(CAST(key AS BLOB), 1, length(CAST(?1 AS BLOB))) = CAST(?1 AS BLOB)"));
  st.bind(1, prefix);
  TRY(st.run());
  return {};
}

StoreResult<bool> account_exists(MailStore& store, std::string_view account_id) {
  auto conn = store.read();
  auto st = TRY(conn->cached("SELECT 1 FROM accounts WHERE id = ?1"));
  st.bind(1, account_id);
  return TRY(st.step());
}

StoreResult<std::vector<std::pair<std::string, std::string>>> kv_range(sqlite::Connection& conn,
                                                                       std::string_view prefix) {
  std::vector<std::pair<std::string, std::string>> out;
  // Without this an empty prefix would select the whole table; kv_delete_prefix, by contrast,
  // accepts one.
  if (prefix.empty()) return out;
  // Keys compare as bytes under the default collation: the range holds
  // exactly the keys that begin with the prefix.
  const auto bound = range_bound(prefix);
  auto st = TRY(conn.cached(bound ? "SELECT key, value FROM kv WHERE key >= ?1 AND key < ?2"
                                  : "SELECT key, value FROM kv WHERE key >= ?1"));
  st.bind(1, prefix);
  if (bound) st.bind(2, *bound);
  while (TRY(st.step())) {
    std::string key = st.text(0);
    // Also guards the substr below, which throws when the key is shorter than the prefix.
    if (key.compare(0, prefix.size(), prefix) != 0) continue;
    out.emplace_back(key.substr(prefix.size()), st.text(1));
  }
  return out;
}


StoreResult<void> kv_delete_prefix_older_than(sqlite::Connection& conn, std::string_view prefix,
                                              std::int64_t cutoff_ms) {
  if (prefix.empty()) return {};
  const auto bound = range_bound(prefix);
  // json_extract fails on malformed text, hence the json_valid test. A value without "at" yields
  // NULL, the comparison is then not true, and the entry stays.
  auto st = TRY(conn.cached(
      bound ? "DELETE FROM kv WHERE key >= ?1 AND key < ?2 AND json_valid(value) AND json_extract(value, '$.at') < ?3"
            : "DELETE FROM kv WHERE key >= ?1 AND json_valid(value) AND json_extract(value, '$.at') < ?3"));
  st.bind(1, prefix);
  if (bound) st.bind(2, *bound);
  // The cutoff keeps number 3 even in the statement that has no ?2.
  st.bind(3, cutoff_ms);
  TRY(st.run());
  return {};
}

StoreResult<std::vector<std::pair<std::string, std::string>>> kv_prefix_scan(MailStore& store,
                                                                             std::string_view prefix) {
  auto conn = store.read();
  // The rows are copied out before the lock ends, so a caller such as follow_ups can lock the
  // reader again while walking them.
  return kv_range(*conn, prefix);
}

}  // namespace tevra
