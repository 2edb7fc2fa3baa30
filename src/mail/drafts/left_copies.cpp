/*
 * Finds and deletes, over an IMAP session, server copies that no draft accounts for.
 * remove_gone_drafts_copies picks the asked-copy records that are due and whose draft is gone;
 * clear_left_copies searches the mailbox for each and deletes what it finds. A deletion that fails
 * without being refused becomes a pending record in kv, to be tried later. The `named` set keeps
 * UIDs that already belong to a draft or a pending deletion out of the search results.
 */
#include "mail/drafts/left_copies.h"

#include "mail/store/kv.h"

namespace tevra {

// Searches for the UID together with the Message-ID before deleting, so a UID that now names
// another message is left alone. Success therefore also means there was nothing to delete.
std::expected<void, ImapCommandError> delete_copy(const BlockingSession& session, const std::string& path,
                                                  std::int64_t uid, const std::string& message_id) {
  const std::string id = bare_message_id(message_id);
  // IMAP UIDs are nonzero 32-bit numbers. Without the upper bound the cast below would wrap, and
  // 4294967297 would be looked up as UID 1.
  if (uid <= 0 || uid > 4294967295LL || id.empty()) return {};
  // The folder is named by its path: the door's gate knows the account's mailbox by it.
  const FolderRef folder{{}, path};
  auto found = imap_find_uid_blocking(session, folder, FolderWork::draft_copy, id, static_cast<std::uint32_t>(uid));
  if (!found) return std::unexpected(found.error());
  if (!found->uid) return {};
  // Passes on the UIDVALIDITY the search saw, tying the delete to that same state of the mailbox.
  return imap_delete_uid_blocking(session, folder, FolderWork::draft_copy, uid, found->uid_validity);
}

std::vector<ServerDelete> remove_copies(const BlockingSession& session, std::string_view account_id,
                                        const std::string& path, const std::vector<std::int64_t>& uids,
                                        const std::string& message_id) {
  std::vector<ServerDelete> later;
  for (std::int64_t uid : uids) {
    auto removed = delete_copy(session, path, uid, message_id);
    // A refused deletion is dropped, any other failure is handed back for the caller to record.
    // The loop goes on to the remaining UIDs either way.
    if (!removed && removed.error().kind != ImapCommandError::kRefused)
      later.push_back(ServerDelete{std::string(account_id), path, uid, message_id});
  }
  return later;
}

StoreResult<std::set<std::int64_t>> named_copies(MailStore& store, std::string_view account_id,
                                                 const DraftScan& scan) {
  std::set<std::int64_t> out;
  for (const auto& d : scan.drafts)
    if (d.server_uid) out.insert(*d.server_uid);
  // server_uid is a column of the row, so it is known even when the document does not read.
  for (const auto& d : scan.unreadable)
    if (d.server_uid) out.insert(*d.server_uid);
  const std::string prefix = std::string(kv_keys::kDraftServerDelete) + std::string(account_id) + ":";
  // These copies already have a deletion record of their own and need not be found again as
  // strays.
  for (const auto& [rest, value] : TRY(kv_prefix_scan(store, prefix)))
    if (const auto pending = parse_server_delete(value); pending && pending->account_id == account_id)
      out.insert(pending->uid);
  return out;
}

std::expected<LeftCopies, ImapCommandError> look_for_left_copies(const BlockingSession& session,
                                                                 const FolderRef& folder,
                                                                 const std::string& message_id, bool adoptable,
                                                                 const std::set<std::int64_t>& named) {
  auto found = imap_find_uid_blocking(session, folder, FolderWork::draft_copy, bare_message_id(message_id));
  if (!found) return std::unexpected(found.error());
  LeftCopies left;
  // With UIDs 4, 7 and 9 found and 7 named, the strays are 4 and 9.
  for (std::uint32_t uid : found->uids)
    if (!named.contains(uid)) left.strays.push_back(uid);
  // The last UID listed becomes the draft's copy and leaves the strays, so it is not deleted with
  // them: from 4 and 9, 9 is adopted and 4 remains.
  if (adoptable && !left.strays.empty()) {
    left.adopted = left.strays.back();
    left.strays.pop_back();
  }
  return left;
}

StoreResult<void> clear_left_copies(MailStore& store, const BlockingSession& session, std::int64_t now_ms,
                                    const AskedCopies& asked, const std::set<std::int64_t>& named,
                                    const CopyRetryDelays& delays, CopyFailures& failures) {
  // Nothing is adopted because the draft is gone: every copy not named is a stray.
  auto looked = look_for_left_copies(session, {{}, asked.mailbox_path}, asked.message_id, false, named);
  if (!looked) {
    // Nothing was asked: the look comes with the next session, at no cost to the record's pace.
    if (looked.error().held || looked.error().unsent) return {};
    // The failure is reported under the record's key and the look noted with nothing found. The
    // call still succeeds, so the caller goes on to the next record.
    failures.emplace_back(asked_copies_key(asked.account_id, asked.message_id), looked.error().text);
    return note_copies_looked(store, asked.account_id, asked.message_id, 0, delays.now(now_ms), delays);
  }
  const std::vector<std::int64_t> strays(looked->strays.begin(), looked->strays.end());
  const auto later = remove_copies(session, asked.account_id, asked.mailbox_path, strays, asked.message_id);
  // Stored before the look is noted: if a write fails, the function returns early and the record
  // is not marked as looked at.
  for (const ServerDelete& pending : later)
    TRY(kv_put(store, server_delete_key(asked.account_id, pending.uid), serialize_server_delete(pending)));
  return note_copies_looked(store, asked.account_id, asked.message_id, looked->found(), delays.now(now_ms), delays);
}

StoreResult<void> remove_gone_drafts_copies(MailStore& store, const BlockingSession& session, std::int64_t now_ms,
                                            const DraftScan& scan, const std::vector<AskedCopies>& asks,
                                            const std::set<std::int64_t>& named, const CopyRetryDelays& delays,
                                            CopyFailures& failures) {
  std::set<std::string> carried;
  for (const auto& d : scan.drafts) carried.insert(bare_message_id(d.doc.message_id));
  // A draft that does not read may still carry the Message-ID: its copies are left alone.
  std::set<std::string> unreadable;
  // Matched by draft id, since the Message-ID sits in the document that does not read.
  for (const auto& d : scan.unreadable) unreadable.insert(d.id);
  for (const AskedCopies& asked : asks) {
    if (carried.contains(asked.message_id) || unreadable.contains(asked.draft_id)) continue;
    // A look due exactly now is made; only a later one waits.
    if (asked.look_due_ms > now_ms) continue;
    // Only a store error ends the walk here; a failed search has been put in `failures` or left
    // for the next session.
    TRY(clear_left_copies(store, session, now_ms, asked, named, delays, failures));
  }
  return {};
}

}  // namespace tevra
