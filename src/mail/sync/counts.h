#pragma once
// Unread counts of every list view and the mailbox list of an account, both read
// from the `thread_views` rows.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/store/mail_store.h"
#include "mail/store/mailbox_role.h"
#include "util/json.h"

namespace tevra {

// One of the user's actions still on its way to the server that has failed at least once: which it
// is, and why it waits.
struct WaitingOp {
  std::string op_id;
  std::string kind;
  std::optional<std::string> subject;  // of its first conversation
  std::int64_t attempts = 0;
  std::string last_error;
  std::int64_t not_before_ms = 0;  // its next try comes no sooner
};

// How many waiting actions the counts name, the oldest first; pending_ops counts them all.
inline constexpr std::int64_t kWaitingOpsNamed = 10;

struct MailCounts {
  std::map<std::string, std::int64_t> by_view_key;  // only keys above zero, byte order
  std::int64_t badge = 0;
  std::int64_t outbox = 0;
  std::int64_t pending_ops = 0;
  std::vector<WaitingOp> waiting_ops;
};

struct MailboxView {
  std::string id, account_id, name, path;
  MailboxRole role = MailboxRole::Custom;
  std::int64_t unread = 0;
  std::int64_t total = 0;
  std::optional<std::string> last_error;  // the server's last refusal of the folder; kept in memory, not stored
  bool try_pending = false;  // the user asked for it to be tried while it waits out its fault; not run yet
};

// The unread threads by mailbox and tab; tv_unread answers it alone.
inline constexpr std::string_view kUnreadCountsSql =
    "SELECT mailbox_id, tab, role, COUNT(*) FROM thread_views INDEXED BY tv_unread\n"
    "WHERE unread_count > 0 GROUP BY mailbox_id, tab";
// An account's mailboxes with their unread and total threads (?1 account id).
inline constexpr std::string_view kMailboxListSql =
    "SELECT mb.id, mb.account_id, mb.name, mb.path, mb.role,\n"
    "(SELECT COUNT(*) FROM thread_views tv WHERE tv.mailbox_id = mb.id AND tv.unread_count > 0),\n"
    "(SELECT COUNT(*) FROM thread_views tv WHERE tv.mailbox_id = mb.id)\n"
    "FROM mailboxes mb WHERE mb.account_id = ?1 ORDER BY mb.path";

// Takes the reader connection for the whole run; must not be called with it held.
[[nodiscard]] StoreResult<MailCounts> compute_counts(MailStore& store);
// {"byViewKey": {...}, "badge", "outbox", "pendingOps", "waitingOps": [{"opId", "kind", "subject",
// "attempts", "lastError", "notBeforeMs"}]}.
[[nodiscard]] Json serialize_mail_counts(const MailCounts& counts);

// The account's mailboxes ordered by path; an unknown stored role reads as custom.
[[nodiscard]] StoreResult<std::vector<MailboxView>> list_mailboxes(MailStore& store, std::string_view account_id);
// {"id", "accountId", "name", "path", "role", "unread", "total", "lastError"}; lastError is null
// when the folder works.
[[nodiscard]] Json mailbox_view_json(const MailboxView& view);

}  // namespace tevra
