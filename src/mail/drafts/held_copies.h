#pragma once
// What the store holds of drafts' copies on the server: the message rows a sync of the Drafts
// mailbox made of them. When a draft goes (discarded, sent, moved to another account) those rows
// go in the same transaction, so its conversation never shows a draft that is no longer one; and
// until the copy is deleted on the server, a sync leaves it out instead of bringing it back.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/mail_event.h"
#include "mail/store/mail_store.h"
#include "mail/sync/sync_types.h"

namespace tevra {

// One copy on the server as the store knew it: its mailbox's path and its UID there.
struct HeldCopy {
  std::string mailbox_path;
  std::int64_t uid = 0;
};

struct HeldCopies {
  std::set<std::string> threads;  // conversations that showed a copy
  std::vector<HeldCopy> copies;   // positive UIDs of the removed memberships in Drafts mailboxes
};

// On the writer, inside the caller's transaction. Every message of the account with this
// Message-ID that a Drafts mailbox holds is a copy of the draft: it leaves the Drafts mailboxes and
// the All Mail view (which shows the same message on Gmail); a message left in no mailbox is
// deleted; its threads are rebuilt. A message held under one of `keep_uids` in a Drafts mailbox is
// left alone (the copy of another draft that shares the Message-ID). Messages in other mailboxes
// (a sent copy, say) keep those memberships. An empty Message-ID matches nothing.
[[nodiscard]] StoreResult<HeldCopies> forget_held_copies(sqlite::Connection& conn, std::string_view account_id,
                                                         std::string_view message_id,
                                                         const std::set<std::int64_t>& keep_uids);

// threads_changed naming the conversations, then counts; nothing when there are none.
void announce_copies_gone(MailStore& store, MailEventBus& bus, const std::set<std::string>& threads);

// The copies a sync must leave out: the Message-IDs of pending server-copy deletions and of copies
// asked with no answer seen (see asked_copies.h) of the account that no draft of the account still
// carries, and the account's Drafts mailboxes.
struct DiscardedDraftCopies {
  std::set<std::string> message_ids;  // without angle brackets, as messages store them
  std::set<std::string> drafts_mailboxes;

  // True for a fetched message with one of those Message-IDs that would be filed in a Drafts
  // mailbox. `mailboxes` is asked only for such a Message-ID.
  [[nodiscard]] bool hides(const std::optional<std::string>& message_id,
                           const std::function<std::vector<std::string>()>& mailboxes) const;
};
// Reader. Cheap when nothing waits for deletion (one key-range scan).
[[nodiscard]] StoreResult<DiscardedDraftCopies> discarded_draft_copies(MailStore& store, std::string_view account_id);

// The sync's hook onto the above, set where the program is assembled.
[[nodiscard]] SyncDraftHooks sync_draft_hooks();

}  // namespace tevra
