#include "mail/drafts/server_copies.h"

#include <mutex>
#include <set>

#include "mail/drafts/drafts_table.h"
#include "mail/send/mime_build.h"
#include "mail/store/kv.h"
#include "util/log.h"

namespace tevra {

namespace {

std::string bare_message_id(std::string_view id) {
  while (!id.empty() && (id.front() == ' ' || id.front() == '<')) id.remove_prefix(1);
  while (!id.empty() && (id.back() == ' ' || id.back() == '>')) id.remove_suffix(1);
  return std::string(id);
}

// Deletes the UID only while it still names the message with that Message-ID, checked in the
// same selection: UIDs are reused when the mailbox is recreated under a new UIDVALIDITY. A copy
// that is no longer there counts as deleted.
std::expected<void, ImapCommandError> delete_copy(const BlockingSession& session, const std::string& path,
                                                  std::int64_t uid, const std::string& message_id) {
  const std::string id = bare_message_id(message_id);
  // Without an id nothing proves which message the UID names: it is left alone.
  if (uid <= 0 || uid > 4294967295LL || id.empty()) return {};
  // The folder is named by its path: the door's gate knows the account's mailbox by it.
  const FolderRef folder{{}, path};
  auto found = imap_find_uid_blocking(session, folder, FolderWork::draft_copy, id, static_cast<std::uint32_t>(uid));
  if (!found) return std::unexpected(found.error());
  if (!found->uid) return {};
  return imap_delete_uid_blocking(session, folder, FolderWork::draft_copy, uid, found->uid_validity);
}

StoreResult<void> clear_key(MailStore& store, const std::string& key) { return kv_delete(store, key); }

// The draft's row alone: its document (and what the user typed since) is not touched.
StoreResult<void> note_copy_refused(MailStore& store, const std::string& draft_id, std::int64_t refusals,
                                    const std::string& error, std::int64_t retry_at_ms) {
  auto conn = store.write();
  auto st = TRY(conn->cached("UPDATE drafts SET copy_attempts = ?2, copy_error = ?3, copy_due_ms = ?4 WHERE id = ?1"));
  st.bind(1, draft_id).bind(2, refusals).bind(3, error).bind(4, retry_at_ms);
  TRY(st.run());
  return {};
}

// True the first time this run meets this version of an unreadable draft (passes repeat often).
bool first_report(const UnreadableDraft& bad) {
  static std::mutex mutex;
  static std::set<std::pair<std::string, std::int64_t>> reported;
  std::lock_guard lock(mutex);
  return reported.emplace(bad.id, bad.updated_at_ms).second;
}

}  // namespace

StoreResult<DraftSyncReport> sync_drafts_to_server(MailStore& store, std::string_view account_id,
                                                   const BlockingSession& session, std::int64_t now_ms,
                                                   MailEventBus* bus, const CopyRetryDelays& delays) {
  DraftSyncReport report;

  // Pending deletions.
  std::vector<std::pair<std::string, std::string>> pending;
  {
    auto conn = store.write();
    auto st = TRY(conn->cached("SELECT key, value FROM kv WHERE substr(key, 1, length(?1)) = ?1"));
    st.bind(1, kv_keys::kDraftServerDelete);
    while (TRY(st.step())) pending.emplace_back(st.text(0), st.text(1));
    st.reset();
  }
  for (const auto& [key, value] : pending) {
    const auto record = parse_server_delete(value);
    if (!record || !record->message_id) {
      // Unreadable, or without the Message-ID that proves which message the UID names.
      TRY(clear_key(store, key));
      continue;
    }
    if (record->account_id != account_id) continue;
    auto deleted = delete_copy(session, record->mailbox_path, record->uid, *record->message_id);
    if (deleted || deleted.error().kind == ImapCommandError::kRefused) {
      TRY(clear_key(store, key));
      ++report.deletions_cleared;
    } else {
      report.failures.emplace_back(key, deleted.error().text);
    }
  }

  // Drafts saved since their last upload. One that does not read is left out and reported
  // once: it must not hold back the other drafts nor the sending after this pass.
  const auto scan = TRY(scan_drafts(store, DraftFilter::AccountOrAll, account_id));
  for (const auto& bad : scan.unreadable) {
    report.failures.emplace_back(bad.id, bad.error);
    if (first_report(bad)) log_line("mail", "draft " + bad.id + " is unreadable, not copied to the server: " + bad.error);
  }
  for (const auto& draft : scan.drafts) {
    if (draft.queued || draft.updated_at_ms > now_ms - kDraftUploadQuietMs) continue;
    // A refused copy waits its turn, whatever was typed since.
    if (draft.copy_refused && draft.copy_refused->retry_at_ms > now_ms) continue;
    const std::string version = std::to_string(draft.updated_at_ms);
    if (TRY(kv_get(store, draft_uploaded_key(draft.id))) == std::optional<std::string>(version)) continue;
    const auto mailbox = TRY(find_role_mailbox(store, account_id, MailboxRole::Drafts));
    if (!mailbox) continue;
    const auto& [mailbox_id, path] = *mailbox;

    auto mime = send::build_mime_message(draft.doc, false, store.folder);
    if (!mime) {
      report.failures.emplace_back(draft.id, mime.error());
      continue;
    }
    const FolderRef folder{mailbox_id, path};
    auto appended = imap_append_blocking(session, folder, FolderWork::draft_copy, {"\\Draft", "\\Seen"}, *mime);
    if (!appended) {
      report.failures.emplace_back(draft.id, appended.error().text);
      // The folder waits out a fault: nothing was sent, so nothing was refused. The copy goes once
      // the folder's gate lets it, with no delay of its own on top.
      if (appended.error().held) continue;
      const std::int64_t refusals = (draft.copy_refused ? draft.copy_refused->refusals : 0) + 1;
      log_line("mail", "draft " + draft.id + ": its server copy was refused (" + std::to_string(refusals) +
                           " in a row): " + appended.error().text);
      TRY(note_copy_refused(store, draft.id, refusals, appended.error().text, now_ms + delays.after(refusals)));
      report.refused.push_back(draft.id);
      continue;
    }
    std::optional<std::int64_t> uid;
    if (*appended) {
      uid = **appended;
    } else if (auto found = imap_find_uid_blocking(session, folder, FolderWork::draft_copy,
                                                   bare_message_id(draft.doc.message_id));
               found && found->uid) {
      uid = *found->uid;
    }

    std::optional<ServerDelete> older_later;  // the older copy, when it could not go now
    if (draft.server_uid && draft.server_uid != uid) {
      auto removed = delete_copy(session, path, *draft.server_uid, draft.doc.message_id);
      if (!removed && removed.error().kind != ImapCommandError::kRefused)
        older_later = ServerDelete{std::string(account_id), path, *draft.server_uid, draft.doc.message_id};
    }

    // The new copy, the marker of the version it holds and the older copy's pending deletion go
    // together: a copy recorded without its marker would be uploaded again, one with a stale marker
    // never, and a failed write leaves the older copy named by the draft for the next pass.
    const auto recorded = [&]() -> StoreResult<bool> {
      auto conn = store.write();
      auto tx = TRY(sqlite::Transaction::begin(*conn));
      if (older_later) {
        auto put = TRY(conn->cached(
            "INSERT INTO kv (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
        put.bind(1, server_delete_key(account_id, older_later->uid)).bind(2, serialize_server_delete(*older_later));
        TRY(put.run());
      }
      auto st = TRY(conn->cached(
          "UPDATE drafts SET server_uid = ?2, server_mailbox_id = ?3,\n"
          "copy_attempts = 0, copy_error = NULL, copy_due_ms = NULL WHERE id = ?1"));
      st.bind(1, draft.id).bind(2, uid).bind(3, mailbox_id);
      TRY(st.run());
      const bool still_there = conn->changes() > 0;
      if (still_there) {
        auto marker = TRY(conn->cached(
            "INSERT INTO kv (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
        marker.bind(1, draft_uploaded_key(draft.id)).bind(2, version);
        TRY(marker.run());
      }
      TRY(tx.commit());
      return still_there;
    }();
    if (!recorded) {
      // Nothing names the new copy: it goes again (best effort), so the server is not left holding
      // a copy that no draft knows of; the next pass uploads the draft once more.
      if (uid) (void)delete_copy(session, path, *uid, draft.doc.message_id);
      return std::unexpected(recorded.error());
    }
    if (!*recorded) {
      // Discarded while it was being copied: the copy goes too, now or by a later pass.
      if (uid) {
        auto removed = delete_copy(session, path, *uid, draft.doc.message_id);
        if (!removed && removed.error().kind != ImapCommandError::kRefused) {
          const ServerDelete later{std::string(account_id), path, *uid, draft.doc.message_id};
          TRY(kv_put(store, server_delete_key(account_id, *uid), serialize_server_delete(later)));
        }
      }
      continue;
    }
    report.uploaded.push_back(draft.id);
    report.changed.emplace_back(draft.id, uid);
  }

  if (bus) {
    for (const auto& [draft_id, uid] : report.changed) bus->send(DraftChangedEvent{draft_id, uid});
    // The page reads the refusal again from the draft.
    for (const auto& draft_id : report.refused) bus->send(DraftChangedEvent{draft_id, std::nullopt});
  }
  return report;
}

}  // namespace tevra
