/*
 * Takes a draft's server copies out of the local store and keeps a later sync from bringing them
 * back. forget_held_copies edits the rows on the caller's connection and returns the UIDs it
 * removed, which drafts_table.cpp turns into pending server deletions. discarded_draft_copies
 * reads those records back, and sync_draft_hooks wraps its result in a predicate for the sync.
 */
#include "mail/drafts/held_copies.h"

#include <map>
#include <memory>

#include "mail/drafts/asked_copies.h"
#include "mail/drafts/draft_doc.h"
#include "mail/drafts/drafts_table.h"
#include "mail/store/kv.h"
#include "mail/store/thread_views.h"
#include "mail/sync/counts.h"
#include "mail/sync/cursor_store.h"
#include "mail/sync/headers_parse.h"

namespace tevra {

namespace {

// One message gathered from several joined rows. `kept` is only ever set, so a single spared
// membership protects the whole message.
struct CopyRow {
  std::string thread;
  bool kept = false;
  std::vector<HeldCopy> memberships;
};

}  // namespace

StoreResult<HeldCopies> forget_held_copies(sqlite::Connection& conn, std::string_view account_id,
                                           std::string_view message_id, const std::set<std::int64_t>& keep_uids) {
  HeldCopies out;
  const std::string id = normalize_message_id(message_id);
  if (id.empty()) return out;

  // Keyed by the message's row id because the join gives one row per membership: a message under
  // UIDs 7 and 9 becomes one entry with two memberships. The reading ends before the first delete,
  // so the query never walks rows that are being removed.
  std::map<std::int64_t, CopyRow> rows;
  {
    auto st = TRY(conn.cached(
        "SELECT m.id, m.thread_id, mm.uid, mb.path FROM messages m\n"
        "JOIN message_mailboxes mm ON mm.message_id = m.id JOIN mailboxes mb ON mb.id = mm.mailbox_id\n"
        "WHERE m.account_id = ?1 AND m.message_id = ?2 AND mb.role = 'drafts'"));
    st.bind(1, account_id).bind(2, id);
    while (TRY(st.step())) {
      CopyRow& row = rows[TRY(st.get_int64(0))];
      row.thread = TRY(st.get_text(1));
      const std::int64_t uid = TRY(st.get_int64(2));
      // With keep_uids {9}, a message held under 7 and 9 stays whole, and 7 is not reported
      // either.
      if (keep_uids.contains(uid)) row.kept = true;
      // Negative UIDs are the program's own placeholders: nothing of them is on the server.
      if (uid > 0) row.memberships.push_back({TRY(st.get_text(3)), uid});
    }
  }
  for (auto& [message, row] : rows) {
    if (row.kept) continue;
    // Memberships in an 'all' mailbox go too, but the query above never collected them, so no
    // server deletion is recorded for them.
    auto del = TRY(conn.cached(
        "DELETE FROM message_mailboxes WHERE message_id = ?1 AND mailbox_id IN\n"
        "(SELECT id FROM mailboxes WHERE account_id = ?2 AND role IN ('drafts', 'all'))"));
    TRY(del.bind(1, message).bind(2, account_id).run());
    // Must follow the membership delete: until then the message still sits in a mailbox and is no
    // orphan.
    TRY(delete_orphan_message(conn, message));
    // Added even when the message had only placeholder UIDs, so `threads` can be filled while
    // `copies` is empty.
    out.threads.insert(row.thread);
    for (auto& copy : row.memberships) out.copies.push_back(std::move(copy));
  }
  TRY(rebuild_thread_views(conn, out.threads));
  return out;
}

void announce_copies_gone(MailStore& store, MailEventBus& bus, const std::set<std::string>& threads) {
  if (threads.empty()) return;
  bus.send(ThreadsChangedEvent{{}, {threads.begin(), threads.end()}});
  // When the counts cannot be computed their event is left out; the threads event has already
  // gone.
  if (auto counts = compute_counts(store)) bus.send(CountsEvent{serialize_mail_counts(*counts)});
}

// The Message-ID is compared as given, so it must come in the normalized form the set holds. One
// Drafts mailbox among several is enough to hide the message.
bool DiscardedDraftCopies::hides(const std::optional<std::string>& message_id,
                                 const std::function<std::vector<std::string>()>& mailboxes) const {
  if (!message_id || !message_ids.contains(*message_id)) return false;
  for (const auto& m : mailboxes())
    if (drafts_mailboxes.contains(m)) return true;
  return false;
}

StoreResult<DiscardedDraftCopies> discarded_draft_copies(MailStore& store, std::string_view account_id) {
  DiscardedDraftCopies out;
  const std::string prefix = std::string(kv_keys::kDraftServerDelete) + std::string(account_id) + ":";
  for (const auto& [key, value] : TRY(kv_prefix_scan(store, prefix))) {
    const auto pending = parse_server_delete(value);
    // The key's account part could also begin another account's id: the record names its own.
    if (pending && pending->account_id == account_id && pending->message_id)
      out.message_ids.insert(normalize_message_id(*pending->message_id));
  }
  // Copies asked with no answer seen may land after their draft went: they are left out as well.
  for (const AskedCopies& asked : TRY(scan_asked_copies(store, account_id)).records)
    out.message_ids.insert(normalize_message_id(asked.message_id));
  // A record whose Message-ID normalizes to nothing must not hide messages that carry an empty
  // one.
  out.message_ids.erase("");
  // drafts_mailboxes stays empty here, which is enough: hides tests the Message-ID first.
  if (out.message_ids.empty()) return out;
  // A draft still carrying the Message-ID (one saved again, its older copy waiting to go) keeps
  // its current copy in view.
  for (const auto& draft : TRY(scan_drafts(store, DraftFilter::AccountOrAll, account_id)).drafts)
    out.message_ids.erase(normalize_message_id(draft.doc.message_id));
  auto conn = store.read();
  auto st = TRY(conn->cached("SELECT id FROM mailboxes WHERE account_id = ?1 AND role = 'drafts'"));
  st.bind(1, account_id);
  while (TRY(st.step())) out.drafts_mailboxes.insert(TRY(st.get_text(0)));
  return out;
}

SyncDraftHooks sync_draft_hooks() {
  SyncDraftHooks hooks;
  hooks.hidden_copies = [](MailStore& store, const std::string& account_id) -> StoreResult<HiddenDraftCopies> {
    // A snapshot, shared by the predicate and its copies for as long as they live. A draft
    // discarded afterwards is hidden only once hidden_copies is called again.
    auto copies = std::make_shared<const DiscardedDraftCopies>(TRY(discarded_draft_copies(store, account_id)));
    return HiddenDraftCopies([copies](const std::optional<std::string>& message_id,
                                      const std::function<std::vector<std::string>()>& mailboxes) {
      return copies->hides(message_id, mailboxes);
    });
  };
  return hooks;
}

}  // namespace tevra
