/*
 * Keeps two key-value markers per thread in step with the operation about to run. The kind is
 * sorted once: a clearing kind deletes both markers of each thread, "unsnooze" turns the reply
 * marker into a return reason, and other kinds return before touching the database. The first
 * failing statement ends the loop, leaving the rollback to the caller's transaction.
 */
#include "mail/threads/snooze_reply.h"

#include <array>

#include "mail/store/kv.h"

namespace tevra {

namespace {

bool clears_markers(std::string_view kind) {
  static constexpr std::array<std::string_view, 6> kKinds = {"done", "move", "delete", "snooze", "spam", "block_sender"};
  for (auto k : kKinds)
    if (k == kind) return true;
  return false;
}

StoreResult<bool> exists(sqlite::Connection& conn, std::string_view sql, std::string_view key) {
  auto st = TRY(conn.cached(sql));
  st.bind(1, key);
  if (!TRY(st.step())) return false;
  return st.int64(0) != 0;
}

}  // namespace

StoreResult<void> track_snooze_reply(sqlite::Connection& conn, std::string_view kind,
                                     std::span<const std::string> thread_ids) {
  const bool clear = clears_markers(kind);
  if (!clear && kind != "unsnooze") return {};
  for (const auto& id : thread_ids) {
    const std::string returned = std::string(kv_keys::kReturned) + id;
    const std::string reply = std::string(kv_keys::kSnoozeReply) + id;
    if (clear) {
      auto st = TRY(conn.cached("DELETE FROM kv WHERE key IN (?1, ?2)"));
      st.bind_all(returned, reply);
      TRY(st.run());
      continue;
    }
    // Works only while snoozed_until_ms is still set, hence before the operation itself. A thread
    // that isn't snoozed keeps its old return reason.
    if (TRY(exists(conn, "SELECT EXISTS(SELECT 1 FROM threads WHERE id = ?1 AND snoozed_until_ms IS NOT NULL)", id))) {
      const bool replied = TRY(exists(conn, "SELECT EXISTS(SELECT 1 FROM kv WHERE key = ?1)", reply));
      auto put = TRY(conn.cached(
          "INSERT INTO kv (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
      put.bind_all(returned, std::string(replied ? "reply" : "snooze"));
      TRY(put.run());
    }
    // Must follow the lookup above, which reads this marker.
    auto drop = TRY(conn.cached("DELETE FROM kv WHERE key = ?1"));
    drop.bind(1, reply);
    TRY(drop.run());
  }
  return {};
}

}  // namespace tevra
