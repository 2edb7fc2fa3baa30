#include "mail/sync/op_repair.h"

namespace tevra {

namespace {

template <class T>
StoreResult<T> db_fail(const sqlite::Error& e) {
  return std::unexpected(MailStoreError(e));
}

}  // namespace

StoreResult<std::optional<RepairMailbox>> load_repair_mailbox(sqlite::Connection& conn, std::string_view mailbox_id) {
  auto st = conn.cached("SELECT id, path, role, uidvalidity FROM mailboxes WHERE id = ?1");
  if (!st) return db_fail<std::optional<RepairMailbox>>(st.error());
  st->bind(1, mailbox_id);
  auto row = st->step();
  if (!row) return db_fail<std::optional<RepairMailbox>>(row.error());
  if (!*row) return std::optional<RepairMailbox>{};
  return std::optional<RepairMailbox>(RepairMailbox{st->text(0), st->text(1), st->text(2), st->opt_int64(3)});
}

namespace {

// The highest positive UID of the local message in the mailbox.
StoreResult<std::optional<std::int64_t>> uid_by_message(sqlite::Connection& conn, std::string_view mailbox_id,
                                                         std::string_view account_id, std::int64_t msg) {
  auto st = conn.cached(
      "SELECT mm.uid FROM message_mailboxes mm JOIN messages m ON m.id = mm.message_id\n"
      "WHERE mm.mailbox_id = ?1 AND mm.uid > 0 AND m.account_id = ?2 AND m.id = ?3\n"
      "ORDER BY mm.uid DESC LIMIT 1");
  if (!st) return db_fail<std::optional<std::int64_t>>(st.error());
  st->bind(1, mailbox_id).bind(2, account_id).bind(3, msg);
  auto row = st->step();
  if (!row) return db_fail<std::optional<std::int64_t>>(row.error());
  if (!*row) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>(st->int64(0));
}

// UIDs (at most two) of messages in the mailbox with that Message-ID. From the
// Message-ID's few messages: the plus keeps the planner off the mailbox's own
// key, which walks every message the mailbox holds.
StoreResult<std::vector<std::int64_t>> uids_by_rfc(sqlite::Connection& conn, std::string_view mailbox_id,
                                                   std::string_view account_id, std::string_view rfc) {
  auto st = conn.cached(
      "SELECT DISTINCT mm.uid FROM message_mailboxes mm\n"
      "JOIN messages m ON m.id = mm.message_id\n"
      "WHERE +mm.mailbox_id = ?1 AND mm.uid > 0 AND m.account_id = ?2\n"
      "AND m.message_id = ?3 LIMIT 2");
  if (!st) return db_fail<std::vector<std::int64_t>>(st.error());
  st->bind(1, mailbox_id).bind(2, account_id).bind(3, rfc);
  std::vector<std::int64_t> out;
  for (;;) {
    auto row = st->step();
    if (!row) return db_fail<std::vector<std::int64_t>>(row.error());
    if (!*row) return out;
    out.push_back(st->int64(0));
  }
}

}  // namespace

StoreResult<UidResolution> resolve_target_uid(sqlite::Connection& conn, std::string_view account_id,
                                              const RepairStep& step) {
  auto loaded = load_repair_mailbox(conn, step.mailbox_id);
  if (!loaded || !*loaded) return UidResolution{UidFailed{"folder " + step.path + " no longer exists"}};
  const RepairMailbox& mailbox = **loaded;
  const bool rebuilt = step.uidvalidity && mailbox.uidvalidity != step.uidvalidity;
  std::vector<std::int64_t> uids;
  for (const RepairTarget& target : step.targets) {
    if (target.uid && !rebuilt) {
      uids.push_back(*target.uid);
      continue;
    }
    auto found = uid_by_message(conn, step.mailbox_id, account_id, target.msg);
    if (!found) return std::unexpected(found.error());
    if (!*found && target.rfc) {
      auto by_rfc = uids_by_rfc(conn, step.mailbox_id, account_id, *target.rfc);
      if (!by_rfc) return std::unexpected(by_rfc.error());
      if (by_rfc->size() > 1)
        return UidResolution{UidFailed{"more than one message in " + step.path + " has the same Message-ID"}};
      if (by_rfc->size() == 1) *found = by_rfc->front();
    }
    if (!*found) {
      if (target.uid)
        return UidResolution{UidFailed{step.path + " was rebuilt on the server and the message is no longer there"}};
      return UidResolution{UidWaiting{"waiting for the server copy in " + step.path}};
    }
    uids.push_back(**found);
  }
  return UidResolution{UidResolved{mailbox, std::move(uids)}};
}

}  // namespace tevra
